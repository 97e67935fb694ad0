"""Aggregates over the top or bottom k rows: select the rows in an inner query, aggregate them in an outer one.

Also the two pieces the top-k splits share: collecting the aggregates of an expression tree, and registering an
inner query as a CTE-backed concept whose columns the outer query reads.
"""

from __future__ import annotations

from typing import Any


def _attribute(node: Any, name: str) -> Any:
    try:
        return getattr(node, name)
    except AttributeError:
        return None


def _has_attribute(node: Any, name: str) -> bool:
    try:
        getattr(node, name)
    except AttributeError:
        return False
    return True


def _collect_aggregates(node: Any, found: list) -> None:
    """Append every aggregate reachable in ``node`` (not looking inside an aggregate) to ``found``, depth first."""
    from .aggregate_expression import AggregateExpression
    from .concept import Concept
    from .concept_helpers import ConceptReference

    if isinstance(node, AggregateExpression):
        found.append(node)
        return
    if node is None or isinstance(node, (Concept, ConceptReference, str, int, float, bool)):
        return
    expr = _attribute(node, "expr")
    if expr is not None:
        _collect_aggregates(expr, found)
    for item in _attribute(node, "exprs") or []:
        _collect_aggregates(item, found)
    for member in ("left", "right", "arg"):
        value = _attribute(node, member)
        if value is not None:
            _collect_aggregates(value, found)
    for element in _attribute(node, "args") or []:
        if isinstance(element, list):
            for item in element:
                _collect_aggregates(item, found)
        else:
            _collect_aggregates(element, found)


def _register_inner_concept(model: Any, inner_query: Any, inner_projections: list, prefix: str) -> tuple:
    """Register the inner query as a CTE-backed concept; returns (name, reference, outer CTE mapping)."""
    from .compiler.catalog_sync import register_cte_concept
    from .concept import Concept
    from .property import Property

    was_dirty = getattr(model, "_schema_dirty", True)
    model.ref_counter += 1
    name = f"{prefix}{model.ref_counter}"
    concept = Concept(model, name, table_name=name, sync=False)
    concept._is_cte_backed = True
    columns: dict = {}
    for projection in inner_projections:
        column = projection.alias_name
        prop = Property(model, "{Concept:" + name + "} has " + column, column_name=column, sync=False)
        prop.name = column
        concept.properties[column] = prop
        columns[column] = prop
    ctes = dict(getattr(inner_query, "_graph_ctes", None) or {})
    ctes[name] = inner_query.to_sql()
    register_cte_concept(model, concept, columns)
    model._schema_dirty = was_dirty
    return name, concept.ref(), ctes


def _identity_column(entity: Any) -> Any:
    """The member that identifies a concept's entities, or None when its identity spans several columns."""
    from .concept_helpers import ConceptReference

    concept = entity.concept if isinstance(entity, ConceptReference) else entity
    identify_by = getattr(concept, "identify_by", None)
    names = list(identify_by) if identify_by is not None and len(identify_by) > 0 else ["id"]
    return getattr(entity, names[0]) if len(names) == 1 else None


def _sort_expression(key: Any) -> Any:
    """A sort key's expression: its `expr` when it has one, else the key itself."""
    from .concept import Concept
    from .concept_helpers import ConceptReference

    if isinstance(key, (Concept, ConceptReference)):
        return key
    expr = _attribute(key, "expr")
    return key if expr is None else expr


def _first_top_filter(query: Any, kinds: tuple) -> Any:
    from .std.aggregates import TopExpression

    for condition in query.filters:
        if isinstance(condition, TopExpression) and len(condition.grouping) == 0 and condition.kind in kinds:
            return condition
    return None


def _rewrite_aggregates(node: Any, replacements: dict) -> Any:
    """A copy of ``node`` whose aggregates take their replacement arguments; other nodes are shared."""
    from .aggregate_expression import AggregateExpression
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .expression import BaseExpression
    from .expression_nodes import AliasedExpression, FunctionCallExpression

    if isinstance(node, AggregateExpression):
        rebuilt = AggregateExpression(node.func, replacements[id(node)])
        if getattr(node, "_sep", None) is not None:
            rebuilt._sep = node._sep
        return rebuilt
    if isinstance(node, AliasedExpression):
        return AliasedExpression(_rewrite_aggregates(node.expr, replacements), node.alias_name)
    if not isinstance(node, BaseExpression) or isinstance(node, (Concept, ConceptReference)):
        return node
    if all(_has_attribute(node, member) for member in ("left", "right", "op")):
        return type(node)(
            _rewrite_aggregates(node.left, replacements), node.op, _rewrite_aggregates(node.right, replacements)
        )
    if isinstance(node, FunctionCallExpression):
        return type(node)(
            node.func_name,
            [arg if isinstance(arg, list) else _rewrite_aggregates(arg, replacements) for arg in node.args],
        )
    return node


def split_topk_aggregate_query(query: Any) -> Any:
    """The outer query aggregating the inner query's top-k rows, or None to decline."""
    from .compiler.utils import extract_variables
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .expression_nodes import AliasedExpression, DistinctExpression
    from .query import Query

    grouping = getattr(query, "grouping", None)
    if grouping is not None and len(grouping) > 0:
        return None
    top = _first_top_filter(query, ("top", "bottom"))
    if top is None or len(top.sort_keys) == 0:
        return None
    distinct = len(query.projections) == 1 and isinstance(query.projections[0], DistinctExpression)
    items = list(query.projections[0].exprs) if distinct else list(query.projections)
    if len(items) == 0:
        return None
    aggregates: list = []
    for item in items:
        found: list = []
        _collect_aggregates(item.expr if isinstance(item, AliasedExpression) else item, found)
        if len(found) == 0:
            return None
        aggregates.extend(found)
    if any(len(node._per) > 0 or len(node._filters) > 0 for node in aggregates):
        return None

    inner_projections: list = []
    alias_by_id: dict = {}

    def alias_for(expr: Any, owner: Any = None) -> str:
        key = id(expr if owner is None else owner)
        if key not in alias_by_id:
            alias = f"vesk_topk_col_{len(inner_projections)}"
            inner_projections.append(AliasedExpression(expr, alias))
            alias_by_id[key] = alias
        return alias_by_id[key]

    star, distinct_args, entities = [], [], []
    for node in aggregates:
        if isinstance(node.arg, DistinctExpression):
            for expr in node.arg.exprs:
                alias_for(expr)
            distinct_args.append(node)
        elif node.arg is None:
            star.append(node)
        elif isinstance(node.arg, (Concept, ConceptReference)):
            # Over the top rows an entity is counted once however many of those rows reach it, as the rows
            # themselves are: the inner query carries the entity's identity.
            identity = _identity_column(node.arg)
            if identity is None:
                return None
            alias_for(identity, node.arg)
            entities.append(node)
        else:
            alias_for(node.arg)

    if len(star) + len(entities) == len(aggregates):
        # Only rows and entities are counted: the rows need a sort key that reads an entity, and a column to exist.
        anchor = None
        for key in top.sort_keys:
            variables: set = set()
            extract_variables(_sort_expression(key), variables)
            if len(variables) > 0:
                anchor = next(iter(variables))
                break
        if anchor is None:
            return None
        if len(inner_projections) == 0:
            identity = _identity_column(anchor)
            if identity is None:
                return None
            alias_for(identity)

    model = query.model
    inner = Query(model, list(query.filters))
    inner.projections = inner_projections
    if getattr(inner, "_graph_ctes", None) is None:
        inner._graph_ctes = {}
    _, reference, ctes = _register_inner_concept(model, inner, inner_projections, "topk_")

    replacements: dict = {}
    for node in star:
        replacements[id(node)] = reference
    for node in entities:
        column = getattr(reference, alias_by_id[id(node.arg)])
        replacements[id(node)] = DistinctExpression([column]) if str(node.func).upper() == "COUNT" else column
    for node in distinct_args:
        replacements[id(node)] = DistinctExpression(
            [getattr(reference, alias_by_id[id(expr)]) for expr in node.arg.exprs]
        )
    for node in aggregates:
        if id(node) not in replacements:
            replacements[id(node)] = getattr(reference, alias_by_id[id(node.arg)])

    outer_items = _named_as_written(query, top, items, distinct,
                                    [_rewrite_aggregates(item, replacements) for item in items])
    outer = Query(model, [])
    outer.projections = [DistinctExpression(outer_items)] if distinct else outer_items
    outer._graph_ctes = ctes
    return outer


def _named_as_written(query: Any, top: Any, items: list, distinct: bool, outer_items: list) -> list:
    """``outer_items`` (the rewritten ``items``) each named as the same select of ``query`` without its ``top``
    filter names it, not after the inner concept's columns; an item the user aliased keeps its alias."""
    from .expression_nodes import AliasedExpression, DistinctExpression
    from .result_names import compiled_column_names

    if all(isinstance(item, AliasedExpression) for item in items):
        return outer_items
    filters = [condition for condition in query.filters if condition is not top]
    names = compiled_column_names(query.model, filters, [DistinctExpression(list(items))] if distinct else items)
    if names is None or len(names) != len(items):
        return outer_items
    return [outer if isinstance(item, AliasedExpression) else AliasedExpression(outer, name)
            for item, outer, name in zip(items, outer_items, names)]
