"""The constraint builders that comparisons cannot express: implication, all-different and SOS1/SOS2."""

from typing import Any

from ...expression_nodes import Expression, FunctionCallExpression


def implies(left: Any, right: Any) -> Expression:
    """Whenever `left` (an equality such as x == 1) holds, `right` (a comparison) must hold."""
    return Expression(left, "implies", right)


def all_different(*args: Any) -> Any:
    """The values of the last argument are pairwise different; earlier arguments travel in `_over`."""
    from ...aggregate_expression import AggregateExpression

    node = AggregateExpression("ALL_DIFFERENT", args[-1] if args else None)
    if len(args) >= 2:
        node._over = list(args[:-1])
    return node


def special_ordered_set_type_1(var_ref: Any) -> FunctionCallExpression:
    """At most one instance of the decision variable `var_ref` is non-zero."""
    return FunctionCallExpression("sos1", [var_ref])


def special_ordered_set_type_2(var_ref: Any) -> FunctionCallExpression:
    """At most two instances are non-zero, and two only when neighbours in key order."""
    return FunctionCallExpression("sos2", [var_ref])
