"""An aggregate over a path read over a copy of the query's rows of its own, grouped as the query groups it.

`sum(e.works_on.budget)` grouped per a department `d` (or by values the query selects, `d.dname`, or over the whole
query) reads, joined into the query's rows, only the employees whose path reaches something: a group whose
employees reach nothing is dropped, and the rows of every aggregate beside it are repeated once per value the path
reaches. Its own copy instead reads the query's filters over fresh references of every concept they read, the path
joined there alone, and meets the query's group:

- a group's entity (`.per(d)`, or `d` selected) stays the query's own reference, so each group reads its own rows;
- a group's value (`d.dname`, `e.salary`) is equal on both sides, a missing value equal to a missing one;
- over the whole query nothing is shared: one value over all of the query's rows.

The copy is the aggregate of the same rows the query gives its group, each row once, with the path's left join:
a group whose entities reach nothing is a row of the query (its count 0, its other aggregates missing).
"""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly

# The fields and list fields a walk over a condition enters.
_FIELDS = ("left", "right", "expr", "arg", "target", "prop_ref", "_agg")
_LISTS = ("exprs", "args", "arms", "_filters", "_per", "sort_keys", "grouping")
_DEPTH_LIMIT = 40
_EMBEDDED = ("Query", "UnionQuery", "UnionColumnReference", "QueryColumnReference")


def _path_of(node: Any) -> Any:
    state = getattr(node, "__dict__", None)
    return None if type(state) is not dict else state.get("relationship_path")


def _concept_of(node: Any) -> Any:
    return node.concept if is_exactly(node, "ConceptReference") else node


def is_plain_reference(node: Any) -> bool:
    """A concept or a reference of one, not reached through a path."""
    return is_exactly(node, "Concept", "ConceptReference") and _path_of(node) is None


def _holds_embedded_query(node: Any, depth: int = 0) -> bool:
    """Whether ``node`` reads a query or a union inside it (a copy would not reach the references it reads)."""
    if node is None or depth > _DEPTH_LIMIT or isinstance(node, (str, bytes, int, float, bool)):
        return False
    if is_exactly(node, *_EMBEDDED):
        return True
    state = getattr(node, "__dict__", None)
    if type(state) is not dict or is_exactly(node, "Concept", "ConceptReference", "PropertyReference"):
        return False
    for name in _FIELDS:
        if _holds_embedded_query(state.get(name), depth + 1):
            return True
    for name in _LISTS:
        items = state.get(name)
        if isinstance(items, (list, tuple)):
            for item in items:
                for element in item if isinstance(item, (list, tuple)) else (item,):
                    if _holds_embedded_query(element, depth + 1):
                        return True
    return False


def _variables(nodes: list) -> list:
    from .compiler.utils import extract_variables

    found: set = set()
    for node in nodes:
        extract_variables(node, found)
    return list(found)


def _fresh(variable: Any, memo: dict) -> Any:
    """A new reference of ``variable``'s concept in its place in ``memo``; a reference reached through a path is
    reached the same way from the copy of where the path starts."""
    from .compiler.ast_clone import clone_expression

    known = memo.get(id(variable))
    if known is not None:
        return known
    concept = _concept_of(variable)
    # Through the class: a concept that declares a member named `ref` answers the attribute with that member.
    own = type(concept).ref(concept, None)
    path = _path_of(variable)
    if path is not None:
        start = path.__dict__.get("concept_ref")
        if start is not None and is_exactly(start, "Concept", "ConceptReference"):
            _fresh(start, memo)
    memo[id(variable)] = own
    if is_exactly(variable, "ConceptReference"):
        for name, value in list(variable.__dict__.items()):
            if name in ("concept", "alias", "_auto_alias"):
                continue
            if is_exactly(value, "PropertyReference", "ConceptReference"):
                value = clone_expression(value, memo)
            own.__dict__[name] = value
    return own


def _same_value(copied: Any, value: Any) -> Any:
    """`copied == value`, a missing value equal to a missing one (as GROUP BY puts them in one group)."""
    from .expression_nodes import Expression, NegatedExpression, PresenceExpression

    both_missing = Expression(NegatedExpression(PresenceExpression(copied)), "&",
                              NegatedExpression(PresenceExpression(value)))
    return Expression(Expression(copied, "=", value), "|", both_missing)


def over_own_rows(query: Any, aggregate: Any, kept: list, equal: list) -> Any:
    """The aggregate over its own copy of ``query``'s rows: the query's filters over fresh references, ``kept``
    (the group's entities) left the query's own, each of ``equal`` (the group's values) equal to its copy; None when
    the filters or the aggregate read what a copy cannot follow (a nested query, a frame or a union's column)."""
    from .compiler.ast_clone import clone_expression

    parts = [*query.filters, *([] if aggregate.arg is None else [aggregate.arg]),
             *list(getattr(aggregate, "_filters", None) or []), *list(aggregate._per), *equal]
    if any(_holds_embedded_query(part) for part in parts):
        return None
    variables = _variables(parts)
    if not all(is_exactly(variable, "Concept", "ConceptReference") for variable in variables):
        return None
    memo: dict = {id(reference): reference for reference in kept}
    for variable in variables:
        if is_plain_reference(variable):
            _fresh(variable, memo)
    for variable in variables:
        _fresh(variable, memo)
    conditions = [clone_expression(condition, memo) for condition in query.filters]
    equalities = [_same_value(clone_expression(value, memo), value) for value in equal]
    twin = clone_expression(aggregate, memo)
    twin.__dict__["_filters"] = [*conditions, *equalities, *twin.__dict__["_filters"]]
    return twin


def _nodes_within(node: Any, found: list, depth: int = 0) -> None:
    """Add ``node`` and every node of the condition tree below it to ``found``."""
    if node is None or depth > _DEPTH_LIMIT or isinstance(node, (str, bytes, int, float, bool)):
        return
    found.append(node)
    state = getattr(node, "__dict__", None)
    if type(state) is not dict or is_exactly(node, "Concept", "ConceptReference", "PropertyReference", *_EMBEDDED):
        return
    for name in _FIELDS:
        _nodes_within(state.get(name), found, depth + 1)
    for name in _LISTS:
        items = state.get(name)
        if isinstance(items, (list, tuple)):
            for item in items:
                for element in item if isinstance(item, (list, tuple)) else (item,):
                    _nodes_within(element, found, depth + 1)


def tests_links(conditions: list) -> tuple:
    """(whether ``conditions`` test a link or an existence, the existence tests among them)."""
    from .compiler.link_conditions import is_link

    nodes: list = []
    for condition in conditions:
        _nodes_within(condition, nodes)
    existence = [node for node in nodes if is_exactly(node, "ExistsExpression")]
    return len(existence) > 0 or any(is_link(node) for node in nodes), existence
