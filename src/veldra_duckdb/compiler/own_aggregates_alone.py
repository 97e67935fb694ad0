"""A query that selects only aggregates over rows of their own without keys (`where(e.salary > 0)
.select(count(p2).where(p2.cost > 1))`): each reads none of the query's rows, so the query answers one row, their
values, as an aggregate of the query's rows does.

The pass drops the filters of the compiler's private copy, which its projections do not read; a query whose filters
wait for a parameter keeps them, since the statement must still take it.
"""

from __future__ import annotations

from typing import Any

from .prepass_walk import is_query


def answer_own_aggregates_alone(q: Any) -> None:
    """Drop the filters of ``q`` when it selects aggregates over rows of their own without keys alone."""
    from ..expression_nodes import AliasedExpression, DistinctExpression
    from ..node_search import is_parameter, tree_contains
    from .ast_serializer_query_grouping import collect_all_aggs
    from .group_comparisons import _mixes_rows, over_rows_of_their_own

    if not is_query(q) or len(q.__dict__.get("grouping") or ()) > 0 or q.__dict__.get("_is_rollup"):
        return
    if len(q.filters) == 0 or len(q.projections) == 0:
        return
    if any(tree_contains(entry, is_parameter) for entry in q.filters):
        return
    for projection in q.projections:
        item = projection.expr if isinstance(projection, AliasedExpression) else projection
        if isinstance(item, DistinctExpression) or _mixes_rows(item):
            return
        aggregates = collect_all_aggs([item], [])
        if len(aggregates) == 0:
            return
        if not all(len(aggregate._per) == 0 and over_rows_of_their_own(aggregate, q) for aggregate in aggregates):
            return
    q.filters = []
