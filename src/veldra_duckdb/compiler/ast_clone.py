"""Deep copies of queries and their expression trees, so that compile passes rewrite a private copy.

A copy is deep as far as the query tree goes: the model, concepts, members, type roles, literals and every class not
named below are shared with the source. An identity memo keeps shared sub-nodes shared in the copy and ends cycles.
Dispatch is by the exact name of a node's class, and only the fields listed for that class are read, because a
member reference answers any other attribute lookup by navigating.
"""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly

_COPIED_REFERENCE_CLASSES = ("PropertyReference", "ConceptReference")


def _new(node: Any) -> Any:
    """An empty instance of ``node``'s class; the class's constructor does not run."""
    return object.__new__(type(node))


def _list(items: Any, memo: dict) -> list:
    return [clone_expression(item, memo) for item in items]


def _set(copy: Any, name: str, value: Any) -> None:
    copy.__dict__[name] = value


def _copy_instance_attributes(source: Any, copy: Any, memo: dict, skipped: tuple) -> None:
    """The source's remaining instance attributes: references copied with the memo, everything else shared."""
    for name, value in list(source.__dict__.items()):
        if name in skipped:
            continue
        if is_exactly(value, *_COPIED_REFERENCE_CLASSES):
            value = clone_expression(value, memo)
        copy.__dict__[name] = value


# Each row: (same-value fields, copied fields, rebuilt-list fields), copied in the listed order.
_PLAIN_ROWS = {
    "Expression": (("op",), ("left", "right"), ()),
    "AliasedExpression": (("alias_name",), ("expr",), ()),
    "PresenceExpression": ((), ("expr",), ()),
    "DistinctExpression": ((), (), ("exprs",)),
    "PropertyReferenceCall": (("without_arguments",), ("prop_ref", "target"), ()),
    "SortKey": (("direction",), ("expr",), ()),
    "RankExpression": (("func",), (), ("sort_keys", "grouping")),
    "TopExpression": (("limit", "kind"), (), ("sort_keys", "grouping")),
    "CumsumExpression": ((), ("arg",), ("sort_keys", "grouping")),
    "CumulativeExpression": (("func",), ("arg",), ("sort_keys", "grouping")),
    "WindowAggExpression": (("func", "grouped_form"), ("arg",), ("grouping",)),
    "LagLeadExpression": (("func", "offset", "default"), ("arg",), ("sort_keys", "grouping")),
    "ValueWindowExpression": (("func", "index"), ("arg",), ("sort_keys", "grouping")),
    "_CaseChain": ((), (), ("arms",)),
}


def _clone_plain(node: Any, memo: dict, row: tuple) -> Any:
    same, copied, lists = row
    copy = _new(node)
    for name in same:
        _set(copy, name, getattr(node, name))
    memo[id(node)] = copy
    for name in copied:
        _set(copy, name, clone_expression(getattr(node, name), memo))
    for name in lists:
        _set(copy, name, _list(getattr(node, name), memo))
    return copy


def _clone_negated(node: Any, memo: dict) -> Any:
    copy = _new(node)
    _set(copy, "strict_sql", node.__dict__.get("strict_sql", False))
    memo[id(node)] = copy
    _set(copy, "expr", clone_expression(node.expr, memo))
    return copy


def _clone_function_call(node: Any, memo: dict) -> Any:
    copy = _new(node)
    _set(copy, "func_name", node.func_name)
    memo[id(node)] = copy
    args = []
    for arg in node.args:
        # A list argument is rebuilt item by item; a tuple is one value, passed through with its contents.
        args.append(_list(arg, memo) if isinstance(arg, list) else clone_expression(arg, memo))
    _set(copy, "args", args)
    return copy


def _clone_relationship_call(node: Any, memo: dict) -> Any:
    copy = _new(node)
    _set(copy, "rel", node.rel)
    memo[id(node)] = copy
    _set(copy, "args", _list(node.args, memo))
    _set(copy, "is_optional", node.__dict__.get("is_optional", False))
    return copy


def _clone_aggregate(node: Any, memo: dict) -> Any:
    copy = _new(node)
    _set(copy, "func", node.func)
    memo[id(node)] = copy
    _set(copy, "arg", clone_expression(node.arg, memo))
    _set(copy, "_per", _list(node._per, memo))
    _set(copy, "_filters", _list(node._filters, memo))
    if "_sep" in node.__dict__:
        _set(copy, "_sep", node._sep)
    return copy


def _clone_property_reference(node: Any, memo: dict) -> Any:
    source = node.__dict__
    copy = _new(node)
    _set(copy, "name", source["name"])
    _set(copy, "prop_obj", source["prop_obj"])
    memo[id(node)] = copy
    _set(copy, "concept_ref", clone_expression(source.get("concept_ref"), memo))
    _copy_instance_attributes(node, copy, memo, ("concept_ref", "name", "prop_obj"))
    return copy


def _clone_concept_reference(node: Any, memo: dict) -> Any:
    from ..concept import ConceptReference

    source = node.__dict__
    copy = ConceptReference(source["concept"], str(source["alias"]))
    memo[id(node)] = copy
    _copy_instance_attributes(node, copy, memo, ("concept", "alias"))
    return copy


def _clone_parameter(node: Any, memo: dict) -> Any:
    copy = _new(node)
    _set(copy, "name", node.name)
    memo[id(node)] = copy
    return copy


def _clone_exists(node: Any, memo: dict) -> Any:
    copy = _new(node)
    memo[id(node)] = copy
    agg = clone_expression(node._agg, memo)
    _set(copy, "left", agg)
    _set(copy, "op", "==" if node.op == "==" else "!=")
    _set(copy, "right", 0)
    _set(copy, "_agg", agg)
    return copy


def _column_cloner(query_field: str) -> Any:
    """The clone of a column reference that reads column `idx` of the query (or union) held in `query_field`."""

    def clone(node: Any, memo: dict) -> Any:
        copy = _new(node)
        _set(copy, query_field, clone_query(getattr(node, query_field), memo))
        _set(copy, "idx", node.idx)
        memo[id(node)] = copy
        return copy

    return clone


_SPECIAL_ROWS = {
    "NegatedExpression": _clone_negated,
    "FunctionCallExpression": _clone_function_call,
    "RelationshipCall": _clone_relationship_call,
    "AggregateExpression": _clone_aggregate,
    "PropertyReference": _clone_property_reference,
    "ConceptReference": _clone_concept_reference,
    "Parameter": _clone_parameter,
    "ExistsExpression": _clone_exists,
    "QueryColumnReference": _column_cloner("query"),
    "UnionColumnReference": _column_cloner("union_query"),
}


def clone_expression(expr: Any, memo: dict | None = None) -> Any:
    """The copy of ``expr``: a new node for the query-tree classes, ``expr`` itself for everything else.

    ``memo`` maps source identities to copies; pass one of your own when several calls must agree on shared nodes.
    """
    if expr is None:
        return None
    if memo is None:
        memo = {}
    known = memo.get(id(expr))
    if known is not None:
        return known
    class_name = type(expr).__name__
    row = _PLAIN_ROWS.get(class_name)
    if row is not None:
        return _clone_plain(expr, memo, row)
    special = _SPECIAL_ROWS.get(class_name)
    if special is not None:
        return special(expr, memo)
    if class_name in ("Query", "UnionQuery"):
        return clone_query(expr)
    memo[id(expr)] = expr
    return expr


def clone_query(query: Any, memo: dict | None = None) -> Any:
    """The copy of a `Query` (a new query of the same model, with a new alias) or `UnionQuery` (same alias).

    Any other object, None included, comes back unchanged.
    """
    from ..query import Query
    from ..union_query import UnionQuery

    if memo is None:
        memo = {}
    known = memo.get(id(query))
    if known is not None:
        return known
    if isinstance(query, UnionQuery):
        copy = _new(query)
        copy.__dict__.update(query.__dict__)
        memo[id(query)] = copy
        copy.queries = [clone_query(member, memo) for member in query.queries]
        copy.projections = _list(query.projections, memo)
        return copy
    if not isinstance(query, Query):
        return query
    copy = Query(query.model)
    memo[id(query)] = copy
    copy.filters = _list(query.filters, memo)
    copy.projections = _list(query.projections, memo)
    graph_ctes = getattr(query, "_graph_ctes", None)
    if "_graph_ctes" in query.__dict__ and graph_ctes is not None:
        copy._graph_ctes = dict(graph_ctes)
    grouping = getattr(query, "grouping", None)
    if grouping is not None and len(grouping) > 0:
        copy.grouping = _list(grouping, memo)
    if getattr(query, "_is_rollup", False):
        copy._is_rollup = True
    if getattr(query, "_allow_cross_join", False):
        copy._allow_cross_join = True
    return copy
