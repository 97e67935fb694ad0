"""The value variables a query's unification must leave as written: those it cannot replace at every occurrence.

The unification puts a variable's canonical node in place of each of its occurrences and drops the equalities that
become trivially true. That is only sound when it reaches every occurrence. It does not enter a call that binds the
variable to a column of its own rows -- a graph algorithm's `g.degree()(a, k)`, a link's value `cost(a, b, k)` or
`a.cost(b, k)`, an indexed member's `score(a, 2020, k)` -- nor a node kind it does not rewrite (`distinct(...)`,
windows, path nodes). Replacing `k` elsewhere would leave such a node reading a variable that nothing relates any
more, and `k == 3` or `k == a.size`, which tested the call's value, would be gone. Such a variable stays as it is, with
every equality on it, for the engine to join.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .ast_fields import class_names
from .prepass_walk import PrepassWalker, is_query, is_union, operand_state

__all__ = ["held_variables", "is_graph_algorithm_call"]

# The fields of an aggregate the unification rewrites; any other (its window, `_over`) is kept as it is.
_REWRITTEN_AGGREGATE_FIELDS = ("arg", "_filters", "_per")


def held_variables(q: Any) -> set:
    """The names of the value variables of ``q``'s projections, grouping and filters that stand in a node the
    unification keeps as it is. Nested queries are not entered: they are unified on their own."""
    walk = _HeldVariables()
    grouping = q.__dict__.get("grouping")
    for part in (q.projections, q.filters, grouping if grouping is not None else ()):
        for node in part:
            walk.visit(node)
    return walk.names


def is_graph_algorithm_call(node: Any) -> bool:
    """Whether ``node`` calls a graph algorithm's relationship, whose rows the engine computes."""
    return is_exactly(node, "RelationshipCall") and "GraphAlgorithmRelationship" in class_names(node.rel)


class _HeldVariables(PrepassWalker):
    """Follows the nodes the unification rewrites; collects every variable below one it keeps as it is."""

    def __init__(self) -> None:
        self.names: set = set()

    def visit_value(self, node: Any) -> None:
        if isinstance(node, (list, tuple)):
            for item in node:
                self.visit(item)

    def visit_primitive_reference(self, node: Any) -> None:
        """A variable where the unification reaches it."""

    def visit_property_reference(self, node: Any) -> None:
        """A member read holds no variable."""

    def visit_expression(self, node: Any) -> None:
        state = operand_state(node)
        self.visit(state.get("left"))
        self.visit(state.get("right"))

    def visit_wrapper(self, node: Any) -> None:
        self.visit(node.expr)

    visit_negated = visit_presence = visit_aliased = visit_wrapper

    def visit_function_call(self, node: Any) -> None:
        self.visit(list(node.args))

    def visit_case_chain(self, node: Any) -> None:
        self.visit(list(node.arms))

    def visit_aggregate(self, node: Any) -> None:
        for name, value in node.__dict__.items():
            if name in _REWRITTEN_AGGREGATE_FIELDS:
                self.visit(value)
            else:
                self._collect_below(value)

    def visit_property_reference_call(self, node: Any) -> None:
        self.visit(node.prop_ref)
        if isinstance(node.target, (list, tuple)):
            # A link's call with its value (`a.cost(b, k)`): its ends and value are written together, unrewritten.
            self._collect_below(node.target)
        else:
            self.visit(node.target)

    def visit_node(self, node: Any) -> None:
        """Every other kind -- relationship and graph calls included -- is kept as it is, with all it holds."""
        self._collect_below(node)

    def _collect_below(self, root: Any) -> None:
        """Adds every variable in ``root`` and below it, nested queries apart."""
        pending, seen = [root], set()
        while len(pending) > 0:
            value = pending.pop()
            if id(value) in seen or is_query(value) or is_union(value):
                continue
            seen.add(id(value))
            if is_exactly(value, "PrimitiveReference"):
                self.names.add(value.var_name)
            elif isinstance(value, (list, tuple)):
                pending.extend(value)
            elif isinstance(value, dict):
                pending.extend(value.values())
            else:
                pending.extend(operand_state(value).values())
