"""`top_distinct`/`bottom_distinct` selections: deduplicate in an inner query, take the first k in an outer one.

The rewritten shape is `where(top_distinct(k, <sort keys>), <other filters>).select(distinct(<expressions>))`, or the
same with `bottom_distinct`, where:
- the filter is not grouped with `.per(...)` and the query has no grouping of its own;
- it has at least one sort key, and every sort key is a bare property reference that is also one of the distinct
  expressions, reached through the same concept reference;
- the one projection is a non-empty `distinct(...)` none of whose expressions contains an aggregate;
- every other filter reads only variables that the distinct expressions or the sort keys read.
Any other query holding such a filter is refused: the engine knows no such limit kinds.
"""

from __future__ import annotations

from typing import Any

_KIND_TRANSLATION = {"top_distinct": "top", "bottom_distinct": "bottom"}


def split_topk_distinct_limit_query(query: Any) -> Any:
    """The outer query cutting the deduplicated rows to k, or None to decline."""
    from .expression_nodes import AliasedExpression, DistinctExpression
    from .query import Query
    from .query_topk_aggregate_split import _first_top_filter, _register_inner_concept
    from .query_topk_distinct_split import _distinct_shape, _matching_item, _raw
    from .std.aggregates import SortKey, TopExpression

    if getattr(query, "_topk_distinct_limit_rewritten", False) is True:
        return None
    grouping = getattr(query, "grouping", None)
    if grouping is not None and len(grouping) > 0:
        return None
    top = _first_top_filter(query, tuple(_KIND_TRANSLATION))
    items = _distinct_shape(query, top)
    if items is None:
        return None
    targets = []
    for key in top.sort_keys:
        position = _matching_item(key, items)
        if position is None:
            return None
        targets.append((position, getattr(key, "direction", None) or "DESC"))

    columns = [f"vesk_topk_distinct_limit_col_{position}" for position in range(len(items))]
    inner_projections = [AliasedExpression(_raw(item), column) for item, column in zip(items, columns)]
    model = query.model
    inner = Query(model, [condition for condition in query.filters if condition is not top])
    inner.projections = [DistinctExpression(inner_projections)]
    _, reference, ctes = _register_inner_concept(model, inner, inner_projections, "topk_distinct_limit_")

    outer_projections = []
    for item, column in zip(items, columns):
        column_reference = getattr(reference, column)
        if isinstance(item, AliasedExpression):
            column_reference = AliasedExpression(column_reference, item.alias_name)
        outer_projections.append(column_reference)
    sort_keys = [SortKey(getattr(reference, columns[position]), direction) for position, direction in targets]
    outer = Query(model, [TopExpression(top.limit, sort_keys, kind=_KIND_TRANSLATION[top.kind])])
    outer.projections = outer_projections
    outer._graph_ctes = ctes
    outer._topk_distinct_limit_rewritten = True
    return outer


def raise_if_unrewritten_topk_distinct_limit(query: Any) -> None:
    """Refuse a query that still holds a `top_distinct` or `bottom_distinct` filter."""
    from .std.aggregates import TopExpression

    for condition in getattr(query, "filters", None) or []:
        if isinstance(condition, TopExpression) and condition.kind in _KIND_TRANSLATION:
            kind = condition.kind
            raise ValueError(
                f"{kind}(...) requires select(distinct(...)) with a single, non-aggregate distinct() projection "
                f"whose expressions include every {kind}(...) sort key, and no other filter referencing a concept "
                "not represented in that projection or its sort keys -- this query didn't match that shape. See "
                "query_topk_distinct_limit_split's own docstring for the exact requirements."
            )
