"""The query serializer: `serialize_query` writes a `Query` as the query node (9) or a `UnionQuery` as the
set-operation node (17) of the text AST that the engine compiles.

A query node holds six parts in a fixed order: projections (10), filters (11), grouping (12), FROM (13), CTEs (15)
and, for a query-level top-k, options (16). Before writing, the working lists are prepared (entity creations in
filters become identity comparisons, the semantic optimizers run), the grouping is inferred, scalar aggregates are
marked, the FROM list is built and a Cartesian product is refused. The caller's query and nodes are never changed,
and the same query always gives the same text: it is also the plan-cache key.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from . import ast_serializer
from .ast_fields import class_names, own_field
from .ast_serializer import escape, serialize_node, sql_string_literal
from .ast_serializer_windows import sort_key_parts
from .ast_var_set import _dedup_key, _OrderedVarSet

__all__ = ["serialize_query", "_apply_presence_semantics", "_OrderedVarSet", "_dedup_key"]


def _apply_presence_semantics(expr: Any) -> Any:
    """The expression a filter position means: bare concepts and non-Boolean members become presence tests, and
    the check of a Boolean member (`e.ok()`) the test that it is TRUE, through `&`, `|` and negations. New nodes are
    built; ``expr`` itself is never changed."""
    from ..concept import Concept, ConceptReference
    from ..expression import Expression, NegatedExpression, PresenceExpression, PropertyReference
    from .ast_serializer_members import is_truth_check, truth_check_condition

    if isinstance(expr, (Concept, ConceptReference)):
        return PresenceExpression(expr)
    if is_truth_check(expr):
        return truth_check_condition(expr)
    if isinstance(expr, PropertyReference):
        return expr if _is_boolean_member(expr.__dict__.get("prop_obj")) else PresenceExpression(expr)
    if isinstance(expr, Expression) and isinstance(expr.op, str) and expr.op in ("&", "|"):
        left = _apply_presence_semantics(expr.left)
        return Expression(left, expr.op, _apply_presence_semantics(expr.right))
    if isinstance(expr, NegatedExpression):
        return NegatedExpression(_apply_presence_semantics(expr.expr), strict_sql=expr.strict_sql)
    return expr


def _is_boolean_member(member: Any) -> bool:
    if member is None:
        return False
    target_type = getattr(member, "target_type", None)
    if target_type is None:
        return False
    if isinstance(target_type, str):
        return target_type.lower() == "boolean"
    name = getattr(target_type, "name", None)
    return isinstance(name, str) and name == "Boolean"


def serialize_query(query: Any) -> str:
    """The text AST of a `Query` or `UnionQuery`.

    Raises ValueError for a rollup combined with an aggregate's own `.per(...)`, a row count over no concept and a
    Cartesian product; errors of `serialize_node` propagate. The scalar-aggregate set of the expression serializer
    is the caller's again on every exit.
    """
    if "UnionQuery" in class_names(query):
        return _serialize_set_operation(query)
    from .ast_serializer_query_from import build_from_list
    from .ast_serializer_query_grouping import collect_all_aggs, find_leaked_grouping_pairs, infer_grouping
    from .ast_serializer_query_grouping import refuse_own_aggregates_reading_ungrouped_rows
    from .ast_serializer_query_relatedness import check_relatedness
    from .window_over_aggregate_grain import refuse_windows_over_finer_aggregates

    filters = [_entity_creation_as_identity_test(item) for item in query.filters]
    projections = list(query.projections)
    filters, projections = _run_semantic_optimizers(filters, projections, query.model)
    all_aggs = collect_all_aggs(projections, filters)
    leaked = find_leaked_grouping_pairs(projections, filters, all_aggs)
    grouping = infer_grouping(query, projections, filters, leaked)
    refuse_own_aggregates_reading_ungrouped_rows(grouping.grouping, projections, filters)
    refuse_windows_over_finer_aggregates(projections, filters, grouping.grouping)
    from_list = build_from_list(filters, projections, all_aggs)
    check_relatedness(
        query, filters, projections, from_list.concepts_list, from_list.has_false_filter,
        from_list.rpq_bound_concepts, all_aggs,
    )

    marks = ast_serializer._CURRENT_SCALAR_AGG_IDS.set(grouping.scalar_agg_ids)
    try:
        proj_str = "[10,,," + "".join(serialize_node(item) for item in projections) + "]"
        filter_str = "[11,,," + "".join(serialize_node(_apply_presence_semantics(item)) for item in filters) + "]"
        group_str = (
            "[12," + ("rollup" if grouping.is_rollup else "") + ",,"
            + "".join(serialize_node(item) for item in grouping.grouping) + "]"
        )
        concept_str = "[13,,," + "".join(serialize_node(item) for item in from_list.concepts_list) + "]"
        cte_nodes = "".join(
            "[5," + escape(name) + "," + escape(sql) + "]" for name, sql in (own_field(query, "_graph_ctes") or {}).items()
        )
        cte_str = "[15,,," + cte_nodes + "]"
        opt_str = _options_node(filters)
    finally:
        ast_serializer._CURRENT_SCALAR_AGG_IDS.reset(marks)
    return "[9,,," + proj_str + filter_str + group_str + concept_str + cte_str + opt_str + "]"


def _serialize_set_operation(union: Any) -> str:
    proj_nodes = "".join(serialize_node(item) for item in union.projections)
    proj_str = "[10,,," + proj_nodes + "]" if proj_nodes != "" else ""
    members = "".join(serialize_query(member) for member in union.queries)
    set_op = own_field(union, "set_op")
    if set_op is None:
        set_op = "UNION"
    return "[17,," + escape(set_op) + "," + proj_str + members + "]"


def _entity_creation_as_identity_test(item: Any) -> Any:
    """A `Concept.new(...)` filter compares the concept's identity fields (its own, or those it inherits) with the
    values given for them, through a reference named like the concept."""
    from ..concept import ConceptReference, EntityCreation
    from ..expression import Expression

    if not isinstance(item, EntityCreation):
        return item
    concept = item.__dict__["_concept"]
    identity = list(concept.get_identity_scheme()) or ["id"]
    given = item.__dict__["_properties"]
    reference = ConceptReference(concept, concept._concept_name)
    test = None
    for field in identity:
        comparison = Expression(getattr(reference, field), "==", given.get(field))
        test = comparison if test is None else Expression(test, "&", comparison)
    return test


def _run_semantic_optimizers(filters: list, projections: list, model: Any) -> tuple[list, list]:
    """The partitioning rewrite, then the inverse-relationship rewrite."""
    from ..optimizer.inverse import optimize_inverse_relationships
    from ..optimizer.partition import optimize_semantic_partitioning

    filters, _contradiction = optimize_semantic_partitioning(filters, projections, model)
    filters, projections = optimize_inverse_relationships(filters, projections)
    return list(filters), list(projections)


def _options_node(filters: list) -> str:
    """The option node of a query-level top-k filter (limit, kind, sort keys), or "" when there is none."""
    top = next((item for item in filters if is_exactly(item, "TopExpression")), None)
    if top is None or len(own_field(top, "grouping") or ()) > 0:
        return ""
    nodes = ""
    limit = top.limit
    if limit is not None:
        if is_exactly(limit, "Parameter"):
            limit = sql_string_literal("__VESK_PARAM_" + limit.name + "__")
        nodes += "[5,limit," + str(limit) + "]"
    nodes += "[5,limit_kind," + str(own_field(top, "kind", "top")) + "]"
    for key in top.sort_keys:
        expr, direction = sort_key_parts(key, "DESC")
        nodes += "[6,sort_key_" + str(direction) + ",," + serialize_node(expr) + "]"
    return "[16,,," + nodes + "]" if nodes != "" else ""
