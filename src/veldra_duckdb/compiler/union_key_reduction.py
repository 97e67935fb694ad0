"""Narrow a grouped embedded query to the keys that the outer query can reach.

`small = union(select(l2.partkey, avg(l2.quantity)))` joined back with `l.partkey == small[0]` next to filters
such as `p.brand == "Brand#23"` would compute the average of every part, although the outer filters leave a few.
When an outer filter is an equality `X == u[k]` on a column k that groups u's members, each member gets the extra
filter `key == r[0]`, where r selects the distinct values of X under the outer filters connected to X. Every outer
row satisfies those filters, so its X is among r's values: no group that could meet an outer row is dropped, and the
grouping works on the reachable keys only (a semi-join reduction, as a decorrelated subquery would give).

The pass works on the compiler's private copy of the query and leaves every shape it does not recognise alone.
"""

from __future__ import annotations

from typing import Any

from .prepass_walk import is_query, is_union, operand_state

OPERAND_FIELDS = ("left", "right", "expr", "exprs", "arg", "args", "_filters", "_per", "target", "concept_ref")
# Node kinds an outer filter may hold to take part in the key query: plain row conditions over concepts.
_ROW_CONDITION_KINDS = frozenset({
    "expression", "negated", "presence", "function_call", "property_reference", "property_reference_call",
    "relationship_call", "concept", "concept_reference", "property", "relationship",
})
_LINK_KINDS = frozenset({"relationship_call", "property_reference_call"})
_MEMBER_FORBIDDEN_KINDS = frozenset({"top", "rank", "cumsum", "cumulative", "window_aggregate", "lag_lead",
                                     "value_window"})


def reduce_unions_to_reachable_keys(q: Any) -> None:
    """Add to each grouped embedded query joined on a key the filter that keeps the keys ``q`` can reach."""
    from ..expression_nodes import Expression

    if is_union(q):
        for member in q.queries:
            reduce_unions_to_reachable_keys(member)
        return
    conditions = [f for f in q.filters if is_row_condition(f)]
    if len(conditions) == 0:
        return
    reduced: set[int] = set()
    for entry in q.filters:
        found = _key_equality(entry)
        if found is None:
            continue
        outer, union, index = found
        if id(union) in reduced or not _only_joined(q, union) or not _members_group_by(union, index):
            continue
        key, key_filters = _through_foreign_key(outer, conditions)
        if key_filters is None:
            key, key_filters = outer, _connected(outer, conditions)
        if key_filters is None:
            continue
        keys = _key_query(q.model, key_filters, key)
        for member in union.queries:
            member.filters = [*member.filters, Expression(_member_key(member, index), "=", keys[0])]
        reduced.add(id(union))


def _key_equality(entry: Any) -> tuple | None:
    """(X, union, k) for a filter `X == union[k]` (either side) whose X holds no embedded query; else None."""
    from ..expression_nodes import Expression
    from ..union_query import UnionColumnReference

    if type(entry) is not Expression or entry.op not in ("=", "=="):
        return None
    for column, other in ((entry.right, entry.left), (entry.left, entry.right)):
        if type(column) is UnionColumnReference and isinstance(column.idx, int) and is_row_condition(other):
            if column.union_query.set_op in ("UNION", "UNION ALL", "INTERSECT", "EXCEPT"):
                return other, column.union_query, column.idx
    return None


def is_row_condition(node: Any) -> bool:
    """Whether ``node`` is built only of row conditions over concepts and literals (no embedded query)."""
    return _all_nodes(node, lambda kind: kind in _ROW_CONDITION_KINDS)


def _all_nodes(node: Any, accept, seen: set | None = None, found: list | None = None) -> bool:
    """Whether ``accept`` holds for the kind of every node under ``node``; ``found`` collects the aggregates met."""
    from ..node_dispatch import kind_of

    seen = set() if seen is None else seen
    if id(node) in seen:
        return True
    seen.add(id(node))
    if is_query(node) or is_union(node):
        return False
    if isinstance(node, (list, tuple)):
        return all(_all_nodes(item, accept, seen, found) for item in node)
    kind = kind_of(node)
    if kind is None:
        return True
    if not accept(kind):
        return False
    if kind == "aggregate" and found is not None:
        found.append(node)
    if kind in ("concept", "concept_reference", "property", "relationship"):
        return True
    state = operand_state(node)
    return all(
        _all_nodes(state[name], accept, seen, found) for name in OPERAND_FIELDS if state.get(name) is not None
    )


def _only_joined(q: Any, union: Any) -> bool:
    """Whether ``union`` stands in ``q`` only in top-level filters and plain projections, never in an aggregate."""
    from ..aggregate_expression import AggregateExpression

    def inside_aggregate(node: Any, under: bool, seen: set) -> bool:
        from ..union_query import UnionColumnReference

        if id(node) in seen:
            return False
        seen.add(id(node))
        if type(node) is UnionColumnReference:
            return under and node.union_query is union
        if is_query(node) or is_union(node):
            return False
        if isinstance(node, (list, tuple)):
            return any(inside_aggregate(item, under, seen) for item in node)
        state = operand_state(node)
        now = under or isinstance(node, AggregateExpression)
        return any(inside_aggregate(state[name], now, seen) for name in OPERAND_FIELDS if state.get(name) is not None)

    seen: set = set()
    return not any(inside_aggregate(node, False, seen) for node in [*q.filters, *q.projections])


def _members_group_by(union: Any, index: int) -> bool:
    """Whether every member groups its rows by its column ``index`` with plain aggregates and no ranking."""
    from .cte_extraction import output_projections

    for member in union.queries:
        if not is_query(member) or len(member.__dict__.get("grouping") or ()) > 0:
            return False
        columns = output_projections(member.projections)
        if index >= len(columns) or not is_row_condition(unaliased(columns[index])):
            return False
        aggregates: list = []
        for column in columns:
            _all_nodes(column, lambda kind: True, found=aggregates)
        if len(aggregates) == 0 or any(_has_per_or_filters(aggregate) for aggregate in aggregates):
            return False
        if not all(_all_nodes(c, lambda kind: kind not in _MEMBER_FORBIDDEN_KINDS) for c in columns):
            return False
        if not all(is_row_condition(f) for f in member.filters):
            return False
    return True


def _has_per_or_filters(aggregate: Any) -> bool:
    state = aggregate.__dict__
    return len(state.get("_per") or ()) > 0 or len(state.get("_filters") or ()) > 0


def unaliased(node: Any) -> Any:
    from ..expression import AliasedExpression

    while isinstance(node, AliasedExpression):
        node = node.expr
    return node


def _member_key(member: Any, index: int) -> Any:
    from .cte_extraction import output_projections

    return unaliased(output_projections(member.projections)[index])


def _connected(outer: Any, conditions: list) -> list | None:
    """The conditions that reach X's row sources through shared row sources, when one of them is more than a link.

    Conditions about other row sources are left out: they narrow nothing about X, and would only multiply rows.
    """
    from ..node_dispatch import kind_of

    def sources(node: Any) -> set[int]:
        return set(row_sources(node))

    reached = sources(outer)
    if len(reached) == 0:
        return None
    chosen: list = []
    pending = [(condition, sources(condition)) for condition in conditions]
    grew = True
    while grew:
        grew = False
        left = []
        for condition, found in pending:
            if found & reached:
                reached |= found
                chosen.append(condition)
                grew = True
            else:
                left.append((condition, found))
        pending = left
    if all(kind_of(condition) in _LINK_KINDS for condition in chosen):
        return None
    order = {id(condition): position for position, condition in enumerate(conditions)}
    return sorted(chosen, key=lambda condition: order[id(condition)])


def _through_foreign_key(outer: Any, conditions: list) -> tuple:
    """(the target's identity, its connected conditions) when X is the foreign-key column of a link among the
    conditions; else (None, None).

    `l.partkey` linked by `l.part(p)` holds `p`'s identity, so the keys are those of the parts that pass their own
    filters, found without reading the rows of `l` at all.
    """
    from ..concept_helpers import ConceptReference
    from ..member_reference import PropertyReference
    from ..node_dispatch import kind_of
    from ..property import ForeignKey

    if not isinstance(outer, PropertyReference):
        return None, None
    source = outer.__dict__.get("concept_ref")
    column = getattr(outer.__dict__.get("prop_obj"), "column_name", None)
    for link in conditions:
        if kind_of(link) != "property_reference_call" or not isinstance(link.target, ConceptReference):
            continue
        state = operand_state(link.prop_ref)
        storage = getattr(state.get("prop_obj"), "mapped_to", None)
        if state.get("concept_ref") is not source or not isinstance(storage, ForeignKey):
            continue
        identity = list(link.target.concept.identify_by.keys())
        if column is None or storage.column_name != column or len(identity) != 1:
            continue
        key = getattr(link.target, identity[0])
        return key, _connected(key, [c for c in conditions if c is not link])
    return None, None


def row_sources(node: Any) -> dict[int, Any]:
    """The row sources (concepts, concept references, unions) that ``node`` ranges over, by identity."""
    from .utils import extract_variables

    found: dict[int, Any] = {}

    class Collect:
        def add(self, item: Any) -> None:
            found[id(item)] = item

    extract_variables(node, Collect())
    return found


def _key_query(model: Any, filters: list, outer: Any) -> Any:
    from ..expression_nodes import DistinctExpression
    from ..query import Query
    from ..union_query import UnionQuery

    # Its one member selects distinct keys already: no second pass over them to drop repeats.
    return UnionQuery([Query(model, filters).select(DistinctExpression((outer,)))], "UNION ALL")
