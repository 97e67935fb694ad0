"""`top_distinct`/`bottom_distinct` selections: deduplicate in an inner query, take the first k in an outer one.

The rewritten shape is `where(top_distinct(k, <sort keys>), <other filters>).select(distinct(<expressions>))`, or the
same with `bottom_distinct`, where:
- the filter is not grouped with `.per(...)` and the query has no grouping of its own;
- it has at least one sort key, and every sort key is a bare property reference that is also one of the distinct
  expressions, reached through the same concept reference;
- the one projection is a non-empty `distinct(...)` none of whose expressions contains an aggregate.
The inner query keeps every other filter, whatever concepts it reads: the rows those concepts add repeat values that
the deduplication removes, so the first k distinct values are the query's. Any other query holding such a filter is
refused: the engine knows no such limit kinds.
"""

from __future__ import annotations

from typing import Any

_KIND_TRANSLATION = {"top_distinct": "top", "bottom_distinct": "bottom"}


def split_topk_distinct_limit_query(query: Any) -> Any:
    """The outer query cutting the deduplicated rows to k, or None to decline."""
    from .expression_nodes import DistinctExpression
    from .query import Query
    from .query_topk_aggregate_split import _register_inner_concept
    from .query_topk_distinct_split import (
        _inner_columns, _matching_item, _outer_projections, _split_candidate,
    )
    from .std.aggregates import SortKey, TopExpression

    candidate = _split_candidate(query, "_topk_distinct_limit_rewritten", tuple(_KIND_TRANSLATION), _every_filter)
    if candidate is None:
        return None
    top, items = candidate
    targets = []
    for key in top.sort_keys:
        position = _matching_item(key, items)
        if position is None:
            return None
        targets.append((position, getattr(key, "direction", None) or "DESC"))

    columns, inner_projections = _inner_columns(items, "vesk_topk_distinct_limit_col_")
    model = query.model
    inner = Query(model, [condition for condition in query.filters if condition is not top])
    inner.projections = [DistinctExpression(inner_projections)]
    _, reference, ctes = _register_inner_concept(model, inner, inner_projections, "topk_distinct_limit_")
    outer_projections = _outer_projections(query, top, items, columns, reference)
    sort_keys = [SortKey(getattr(reference, columns[position]), direction) for position, direction in targets]
    outer = Query(model, [TopExpression(top.limit, sort_keys, kind=_KIND_TRANSLATION[top.kind])])
    outer.projections = outer_projections
    outer._graph_ctes = ctes
    outer._topk_distinct_limit_rewritten = True
    return outer


def _every_filter(filter_ids: list, output_ids: set) -> bool:
    return True


def raise_if_unrewritten_topk_distinct_limit(query: Any) -> None:
    """Refuse a query that still holds a `top_distinct` or `bottom_distinct` filter."""
    from .std.aggregates import TopExpression

    for condition in getattr(query, "filters", None) or []:
        if isinstance(condition, TopExpression) and condition.kind in _KIND_TRANSLATION:
            kind = condition.kind
            raise ValueError(
                f"{kind}(...) requires select(distinct(...)) with a single, non-aggregate distinct() projection "
                f"whose expressions include every {kind}(...) sort key -- this query didn't match that shape. See "
                "query_topk_distinct_limit_split's own docstring for the exact requirements."
            )
