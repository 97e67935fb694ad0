"""Distinct values of the top or bottom k rows: cut the row window in an inner query, deduplicate in an outer one.

Compiled as one statement the hidden sort-key column would enter the DISTINCT list. The outer query orders its
distinct rows again only when every sort key is one of the distinct values.
"""

from __future__ import annotations

from typing import Any

from .expression_nodes import AliasedExpression, DistinctExpression
from .member_reference import PropertyReference
from .query_topk_aggregate_split import _collect_aggregates


def _same_property(a: Any, b: Any) -> bool:
    """Whether both are bare property references to one member reached through the same alias."""
    from .compiler.utils import get_alias

    if not isinstance(a, PropertyReference) or not isinstance(b, PropertyReference):
        return False
    if get_alias(a.concept_ref) != get_alias(b.concept_ref):
        return False
    return a.name == b.name


def _raw(item: Any) -> Any:
    return item.expr if isinstance(item, AliasedExpression) else item


def _distinct_shape(query: Any, top: Any, admits_filters: Any) -> Any:
    """The distinct items when the query has the split's shape: no aggregate among them, and filters that
    ``admits_filters`` takes, given the filters' variable sets and the output variables (identities)."""
    from .compiler.utils import extract_variables
    from .query_topk_aggregate_split import _sort_expression

    if top is None or len(top.sort_keys) == 0:
        return None
    if len(query.projections) != 1 or not isinstance(query.projections[0], DistinctExpression):
        return None
    items = list(query.projections[0].exprs)
    if len(items) == 0:
        return None
    for item in items:
        found: list = []
        _collect_aggregates(item, found)
        if len(found) > 0:
            return None
    outputs: set = set()
    for item in items:
        extract_variables(item, outputs)
    for key in top.sort_keys:
        extract_variables(_sort_expression(key), outputs)
    output_ids = {id(variable) for variable in outputs}
    filter_ids = []
    for condition in query.filters:
        if condition is top:
            continue
        variables: set = set()
        extract_variables(condition, variables)
        filter_ids.append({id(variable) for variable in variables})
    return items if admits_filters(filter_ids, output_ids) else None


def _filters_related_to_outputs(filter_ids: list, output_ids: set) -> bool:
    """Every filter reads only output variables and variables that filters relate to them.

    The inner query keeps every filter, so a concept that a filter ties to the output variables narrows the row
    window as it does in the query itself; a concept tied to nothing would only multiply the rows.
    """
    related = set(output_ids)
    grew = True
    while grew:
        grew = False
        for ids in filter_ids:
            if len(ids & related) > 0 and not ids <= related:
                related |= ids
                grew = True
    return all(ids <= related for ids in filter_ids)


def _matching_item(key: Any, items: list) -> Any:
    """The position of the first distinct item that is the sort key's property, or None."""
    from .query_topk_aggregate_split import _sort_expression

    expression = _sort_expression(key)
    for position, item in enumerate(items):
        if _same_property(expression, _raw(item)) or _same_expression(expression, _raw(item)):
            return position
    return None


def _same_expression(a: Any, b: Any) -> bool:
    """Whether two values are one expression: the same node, or trees the engine reads as the same text."""
    from .compiler.ast_serializer import serialize_node
    from .concept import Concept
    from .concept_helpers import ConceptReference

    if a is b:
        return True
    if isinstance(a, (Concept, ConceptReference, str, int, float, bool)) or a is None:
        return False
    try:
        return serialize_node(a) == serialize_node(b)
    except Exception:
        return False


def _split_candidate(query: Any, rewritten_flag: str, kinds: tuple, admits_filters: Any) -> Any:
    """The top filter (of one of `kinds`) and the distinct items of an ungrouped query that has the split's shape and
    is not marked with `rewritten_flag` yet; None otherwise."""
    from .query_topk_aggregate_split import _first_top_filter

    if getattr(query, rewritten_flag, False) is True:
        return None
    grouping = getattr(query, "grouping", None)
    if grouping is not None and len(grouping) > 0:
        return None
    top = _first_top_filter(query, kinds)
    items = _distinct_shape(query, top, admits_filters)
    return None if items is None else (top, items)


def _inner_columns(items: list, prefix: str) -> tuple:
    """The inner query's column names (`prefix` and the item's position) and its projections of the bare items."""
    columns = [f"{prefix}{position}" for position in range(len(items))]
    return columns, [AliasedExpression(_raw(item), column) for item, column in zip(items, columns)]


def _outer_projections(query: Any, top: Any, items: list, columns: list, reference: Any) -> list:
    """The inner query's columns read back through `reference`, each named as the same `distinct(...)` of ``query``
    without its ``top`` filter names it: under the alias the item carried, else under the engine's name for it."""
    from .result_names import compiled_column_names

    names = None
    if any(not isinstance(item, AliasedExpression) for item in items):
        filters = [condition for condition in query.filters if condition is not top]
        names = compiled_column_names(query.model, filters, [DistinctExpression(list(items))])
    if names is not None and len(names) != len(items):
        names = None
    projections = []
    for position, (item, column) in enumerate(zip(items, columns)):
        column_reference = getattr(reference, column)
        if isinstance(item, AliasedExpression):
            column_reference = AliasedExpression(column_reference, item.alias_name)
        elif names is not None:
            column_reference = AliasedExpression(column_reference, names[position])
        projections.append(column_reference)
    return projections


def split_topk_distinct_query(query: Any) -> Any:
    """The outer query deduplicating the top-k window, or None to decline."""
    from .query import Query
    from .query_topk_aggregate_split import _register_inner_concept
    from .std.aggregates import SortKey, TopExpression

    candidate = _split_candidate(query, "_topk_distinct_rewritten", ("top", "bottom"), _filters_related_to_outputs)
    if candidate is None:
        return None
    top, items = candidate

    columns, inner_projections = _inner_columns(items, "vesk_topk_distinct_col_")
    model = query.model
    inner = Query(model, list(query.filters))
    inner.projections = inner_projections
    _, reference, ctes = _register_inner_concept(model, inner, inner_projections, "topk_distinct_")
    outer_projections = _outer_projections(query, top, items, columns, reference)

    order: list = []
    for key in top.sort_keys:
        position = _matching_item(key, items)
        if position is None:
            order = []
            break
        order.append(SortKey(getattr(reference, columns[position]), getattr(key, "direction", None) or "DESC"))

    outer = Query(model, [TopExpression(None, order, kind=top.kind)] if len(order) > 0 else [])
    outer.projections = [DistinctExpression(outer_projections)]
    outer._graph_ctes = ctes
    outer._topk_distinct_rewritten = True
    return outer
