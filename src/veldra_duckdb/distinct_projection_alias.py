"""A name given to a distinct selection names its one value: `select(distinct(c.dept).alias("dept"))` is
`select(distinct(c.dept.alias("dept")))`. A distinct of several values holds several columns, which one name cannot
name: it is refused in words that name the form that answers."""

from __future__ import annotations

from typing import Any

_SEVERAL_VALUES_MESSAGE = (
    "vesk: .alias({name!r}) names one column, and distinct(...) here selects {count} values -- alias each value "
    "inside it instead: select(distinct(a.alias(\"x\"), b.alias(\"y\")))."
)


def named_distinct_values(projection: Any) -> Any:
    """``projection`` with an alias around a one-value `distinct(...)` moved onto its value; other projections are
    returned as they are. Raises ValueError for an alias around a distinct of several values."""
    from .expression_nodes import AliasedExpression, DistinctExpression

    if not isinstance(projection, AliasedExpression) or not isinstance(projection.expr, DistinctExpression):
        return projection
    values = list(projection.expr.exprs)
    if len(values) != 1:
        raise ValueError(_SEVERAL_VALUES_MESSAGE.format(name=projection.alias_name, count=len(values)))
    value = values[0]
    if isinstance(value, AliasedExpression):
        value = value.expr
    return DistinctExpression([AliasedExpression(value, projection.alias_name)])
