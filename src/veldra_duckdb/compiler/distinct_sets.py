"""`distinct(u[i])` inside a filter: the set of distinct values of an embedded query's column.

`where(s.key == distinct(u[0]))` keeps the rows whose key is among the values of column 0 of `u`, each row once
however often its value occurs there, wherever the test stands (beside other filters, under `|` or `not_`, in the
filters of an aggregate the query selects). The pass
writes the equality as membership in a query of the column's present values (`key IN (SELECT ...)`, a
semi-join): joined to the set, a row that passes by another side of an OR would repeat once per value. A distinct
node in any other place is replaced by column 0 of a new embedded query that selects `distinct(u[i])`, a
duplicate-free relation the engine joins. Any other `distinct(...)` in a filter is refused here with a message that
says what to write, before the engine sees it; the argument of an aggregate (`count(distinct(p.name)).per(c) > 1`)
is that aggregate's own and stays.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from .prepass_walk import is_query, is_union

_OPERAND_FIELDS = ("left", "right", "expr", "arg", "args", "_filters")

DISTINCT_IN_FILTER_MESSAGE = (
    "distinct(...) inside a filter takes exactly one column of an embedded query, as in "
    "where(s.key == distinct(u[0])) with u = union(...); to count distinct values write count(distinct(x)), "
    "and to select them write select(distinct(x))."
)


def distinct_sets_in_filters(q: Any) -> None:
    """Replace each `distinct(u[i])` in the filters of ``q`` (and of its members) by a column of a distinct query."""
    if is_union(q):
        for member in q.queries:
            distinct_sets_in_filters(member)
        return
    q.filters = [_rewritten(entry, set()) for entry in q.filters]
    seen: set = set()
    for projection in q.projections:
        _rewrite_aggregate_filters(projection, seen)


def _rewrite_aggregate_filters(node: Any, seen: set) -> None:
    """The filters of each aggregate a selected expression holds (`count(p).per(c).where(p.key == distinct(u[0]))`)
    are filters too; a selected `distinct(x)` itself is a projection and stays."""
    state = getattr(node, "__dict__", None)
    if type(state) is not dict or id(node) in seen or is_query(node) or is_union(node) or not _is_expression(node):
        return
    seen.add(id(node))
    for name in _OPERAND_FIELDS:
        value = state.get(name)
        if name == "_filters" and isinstance(value, list):
            state[name] = [_rewritten(item, set()) for item in value]
            continue
        for item in value if isinstance(value, (list, tuple)) else (value,):
            if item is not None:
                _rewrite_aggregate_filters(item, seen)


def _rewritten(node: Any, seen: set) -> Any:
    if is_exactly(node, "DistinctExpression"):
        return _distinct_column(node)
    membership = _membership(node, seen)
    if membership is not None:
        return membership
    if is_query(node):
        distinct_sets_in_filters(node)
        return node
    state = getattr(node, "__dict__", None)
    if type(state) is not dict or id(node) in seen or is_union(node) or not _is_expression(node):
        return node
    seen.add(id(node))
    for name in _OPERAND_FIELDS:
        value = state.get(name)
        if name == "arg" and is_exactly(node, "AggregateExpression", "WindowAggExpression") and \
                is_exactly(value, "DistinctExpression"):
            continue  # count(distinct(x)): the aggregate's own distinct values, not a set of an embedded query
        if isinstance(value, list):
            state[name] = [_rewritten(item, seen) for item in value]
        elif isinstance(value, tuple):
            state[name] = tuple(_rewritten(item, seen) for item in value)
        elif value is not None:
            state[name] = _rewritten(value, seen)
    return node


def _is_expression(node: Any) -> bool:
    from ..expression import BaseExpression
    from .prepass_walk import operand_state

    return isinstance(node, BaseExpression) and len(operand_state(node)) > 0


def _membership(node: Any, seen: set) -> Any:
    """`key == distinct(u[i])`, on either side, as `key in <the present values of u[i]>`; None for any other node."""
    from ..expression import Expression

    if not is_exactly(node, "Expression") or node.op not in ("=", "=="):
        return None
    for key, values in ((node.left, node.right), (node.right, node.left)):
        if is_exactly(values, "DistinctExpression") and not is_exactly(key, "DistinctExpression"):
            return Expression(_rewritten(key, seen), "in", column_values(_union_column(values)))
    return None


def _union_column(node: Any) -> Any:
    from ..union_query import UnionColumnReference

    exprs = tuple(node.exprs)
    if len(exprs) != 1 or not isinstance(exprs[0], UnionColumnReference):
        raise ValueError(DISTINCT_IN_FILTER_MESSAGE)
    return exprs[0]


def column_values(column: Any, projection: Any = None) -> Any:
    """The query of the present values of a union column (``projection`` of them, the column itself by default): a
    set a key is tested against holds values, and NOT IN over a set with a NULL holds for no row."""
    from ..expression import PresenceExpression
    from ..query import Query

    return Query(column.union_query.model, [PresenceExpression(column)]).select(
        column if projection is None else projection)


def _distinct_column(node: Any) -> Any:
    from ..union_query import UnionColumnReference, UnionQuery

    column = _union_column(node)
    # Its one member selects distinct values already: no second pass over them to drop repeats.
    return UnionColumnReference(UnionQuery([column_values(column, type(node)((column,)))], "UNION ALL"), 0)
