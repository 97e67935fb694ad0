"""The rows of the top groups: a top-k that orders groups by an aggregate (`top(1, desc(sum(e.salary).per(d)))`) in a
query that selects values of the rows those groups do not determine (`e.id`).

The top-k chooses groups, and the query's rows are the rows of the chosen groups: an inner query keeps the keys of
the top k groups (the same query, selecting the keys), and an outer query, the same filters without the top-k,
keeps the rows whose keys are among them and selects what the user selected. Aggregates selected beside the rows
read only the rows of the chosen groups, as beside any filter.
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly

def split_top_groups_rows_query(query: Any) -> Any:
    """The outer query over the rows of the top groups, or None to decline."""
    from .expression_nodes import AliasedExpression
    from .query import Query
    from .query_topk_aggregate_split import _register_inner_concept

    shape = _top_groups_shape(query)
    if shape is None:
        return None
    others, identities = shape
    model = query.model
    inner = Query(model, list(query.filters))
    inner.projections = [AliasedExpression(identity, f"vesk_group_{at}") for at, identity in enumerate(identities)]
    inner._graph_ctes = dict(getattr(query, "_graph_ctes", None) or {})
    _, chosen, ctes = _register_inner_concept(model, inner, inner.projections, "topgroups_")
    outer = Query(model, others + [identity == getattr(chosen, f"vesk_group_{at}")
                                   for at, identity in enumerate(identities)])
    outer.projections = list(query.projections)
    outer._graph_ctes = ctes
    return outer


def keeps_rows_of_top_groups(query: Any) -> bool:
    """Whether ``query`` has the shape this split answers: the rows of the groups a top-k over an aggregate keeps."""
    return _top_groups_shape(query) is not None


def _top_groups_shape(query: Any) -> Any:
    """(the filters beside the top-k, the identities of its group keys) for a query of this split's shape, else
    None."""
    from .query_topk_aggregate_split import _identity_column

    grouping = getattr(query, "grouping", None)
    if (grouping is not None and len(grouping) > 0) or getattr(query, "_is_rollup", False) is True:
        return None
    tops = [condition for condition in query.filters if is_exactly(condition, "TopExpression")]
    if len(tops) != 1:
        return None
    top = tops[0]
    if top.kind not in ("top", "bottom") or top.limit is None or len(top.grouping) > 0 or len(top.sort_keys) == 0:
        return None
    keys = _group_keys(top)
    if keys is None or not _reads_rows_beside(query, keys):
        return None
    others = [condition for condition in query.filters if condition is not top]
    if any(_ranks_or_aggregates(condition) for condition in others):
        return None
    identities = [_identity_column(key) for key in keys]
    if any(identity is None for identity in identities):
        return None
    return others, identities


def _group_keys(top: Any) -> Any:
    """The entities whose groups the top-k's sort keys order: the `.per(...)` keys its aggregates share, each a
    concept or a reference; None when a key is an aggregate without keys, with conditions of its own, or grouped
    otherwise, or a sort key reads a value the groups do not determine."""
    from .compiler.ast_var_set import _OrderedVarSet
    from .compiler.utils import extract_variables_outside
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .query_topk_aggregate_split import _collect_aggregates, _sort_expression

    expressions = [_sort_expression(key) for key in top.sort_keys]
    aggregates: list = []
    for expression in expressions:
        _collect_aggregates(expression, aggregates)
    if len(aggregates) == 0:
        return None
    keys = None
    for aggregate in aggregates:
        per = list(aggregate._per)
        if len(per) == 0 or len(aggregate._filters) > 0:
            return None
        if not all(isinstance(key, (Concept, ConceptReference)) for key in per):
            return None
        if keys is None:
            keys = per
        elif [id(key) for key in keys] != [id(key) for key in per]:
            return None
    outside = _OrderedVarSet()
    extract_variables_outside(expressions, aggregates, outside)
    grouped = _OrderedVarSet()
    grouped.update(keys)
    if any(variable not in grouped for variable in outside):
        return None
    return keys


def _reads_rows_beside(query: Any, keys: list) -> bool:
    """Whether a projection reads, outside its aggregates, an entity other than the group keys: a value of the rows
    that the groups do not determine (one that selects only keys and aggregates keeps one row per group)."""
    from .compiler.ast_var_set import _OrderedVarSet
    from .compiler.utils import extract_variables_outside
    from .query_topk_aggregate_split import _collect_aggregates

    aggregates: list = []
    for projection in query.projections:
        _collect_aggregates(projection, aggregates)
    outside = _OrderedVarSet()
    extract_variables_outside(list(query.projections), aggregates, outside)
    grouped = _OrderedVarSet()
    grouped.update(keys)
    return any(variable not in grouped for variable in outside)


def _ranks_or_aggregates(condition: Any) -> bool:
    """Whether a filter beside the top-k groups or ranks the rows itself (a query this split leaves as written)."""
    from .compiler.utils import is_aggregate_or_window_shaped
    from .node_search import tree_contains

    return tree_contains(condition, is_aggregate_or_window_shaped)
