"""A condition on an aggregate of one entity's related rows, tested per entity before the rows are joined.

`where(o.customer(c), l.order(o), sum(l.quantity) > 300).select(c.name, o.key, o.date, sum(l.quantity))` groups the
whole join by every selected column and only then drops the groups. When the aggregated rows `l` meet the rest of
the query through one link to `o` alone, every group is one `o` with all of its `l` rows, so the condition may read
`sum(l2.quantity).per(o).where(l2.order(o), ...)` instead, over a fresh variable `l2` with `l`'s own filters: the
engine aggregates the line items per order first and joins only the orders that pass. The selected aggregates stay
as they were. The pass works on the compiler's private copy and leaves every other shape alone.
"""

from __future__ import annotations

from typing import Any

from .prepass_walk import is_query, is_union, operand_state
from .union_key_reduction import is_row_condition, unaliased, row_sources

_LINK_KINDS = ("property_reference_call",)


def aggregate_conditions_per_entity(q: Any) -> None:
    """Rewrite each filter of ``q`` that tests a plain aggregate of linked rows into a per-entity aggregate test."""
    from ..concept_helpers import ConceptReference
    from ..node_dispatch import kind_of

    if is_union(q) or not is_query(q) or len(q.__dict__.get("grouping") or ()) > 0:
        return
    if q.__dict__.get("_is_rollup"):
        return
    tested = [f for f in q.filters if kind_of(f) == "expression" and _holds_aggregate(f)]
    if len(tested) == 0:
        return
    for aggregate in _aggregates_of(tested):
        if len(aggregate._per) > 0 or len(aggregate._filters) > 0:
            return
    sources = [row_sources(aggregate.arg) for aggregate in _aggregates_of(tested)]
    if any(len(found) != 1 for found in sources):
        return
    rows = next(iter(sources[0].values()))
    if not isinstance(rows, ConceptReference) or any(rows is not next(iter(f.values())) for f in sources):
        return
    shape = _linked_shape(q, rows, tested)
    if shape is None:
        return
    entity, link, own_filters = shape
    replaced: dict[int, Any] = {}
    for aggregate in _aggregates_of(tested):
        replaced[id(aggregate)] = _per_entity(aggregate, rows, entity, link, own_filters)
    q.filters = [_swap(f, replaced) if any(f is t for t in tested) else f for f in q.filters]


def _holds_aggregate(node: Any) -> bool:
    return len(_aggregates_of([node])) > 0


def _aggregates_of(nodes: list) -> list:
    from ..aggregate_expression import AggregateExpression

    found: list = []
    seen: set[int] = set()

    def walk(node: Any) -> None:
        if id(node) in seen or is_query(node) or is_union(node):
            return
        seen.add(id(node))
        if isinstance(node, AggregateExpression):
            found.append(node)
            return
        if isinstance(node, (list, tuple)):
            for item in node:
                walk(item)
            return
        state = operand_state(node)
        for name in ("left", "right", "expr", "args"):
            if state.get(name) is not None:
                walk(state[name])

    for node in nodes:
        walk(node)
    return found


def _linked_shape(q: Any, rows: Any, tested: list) -> tuple | None:
    """(entity, link, rows' own filters) when ``rows`` meets the query only through one to-one link to an entity
    whose identity is selected and which determines every other selected column; else None."""
    from ..concept_helpers import ConceptReference
    from ..node_dispatch import kind_of

    link, own = None, []
    for entry in q.filters:
        if any(entry is t for t in tested):
            continue
        found = row_sources(entry)
        if id(rows) not in found:
            continue
        if len(found) == 1 and is_row_condition(entry):
            own.append(entry)
            continue
        if kind_of(entry) in _LINK_KINDS and link is None and _link_ends(entry, rows) is not None:
            link = entry
            continue
        return None
    if link is None:
        return None
    entity = _link_ends(link, rows)
    if not isinstance(entity, ConceptReference):
        return None
    plain = [p for p in q.projections if not _holds_aggregate(p)]
    if any(id(rows) in row_sources(p) for p in plain):
        return None
    selected = _aggregates_of(q.projections)
    if any(id(rows) in row_sources(a.arg) and (len(a._per) > 0 or len(a._filters) > 0) for a in selected):
        return None
    # A selected plain aggregate keeps the query grouped by its plain columns once the condition no longer does.
    if not any(len(a._per) == 0 and len(a._filters) == 0 for a in selected):
        return None
    determined = _determined_by(q, entity)
    if not _selects_identity(plain, entity):
        return None
    for projection in plain:
        if not set(row_sources(projection)) <= determined:
            return None
    return entity, link, own


def _link_ends(link: Any, rows: Any) -> Any:
    """The target of `rows.member(target)` when the link starts at ``rows``; else None."""
    from ..member_reference import PropertyReference

    prop_ref = link.prop_ref
    if not isinstance(prop_ref, PropertyReference) or prop_ref.__dict__.get("concept_ref") is not rows:
        return None
    return link.target


def _determined_by(q: Any, entity: Any) -> set[int]:
    """The row sources one value each per ``entity``: itself and those it reaches through its own member links."""
    from ..concept_helpers import ConceptReference
    from ..node_dispatch import kind_of

    reached = {id(entity)}
    grew = True
    while grew:
        grew = False
        for entry in q.filters:
            if kind_of(entry) not in _LINK_KINDS:
                continue
            prop_ref = entry.prop_ref
            source = operand_state(prop_ref).get("concept_ref")
            if source is None or id(source) not in reached or not isinstance(entry.target, ConceptReference):
                continue
            if _is_to_one(prop_ref) and id(entry.target) not in reached:
                reached.add(id(entry.target))
                grew = True
    return reached


def _is_to_one(prop_ref: Any) -> bool:
    """Whether a member link holds one target per source: a property stored as a foreign key."""
    from ..property import ForeignKey

    prop = operand_state(prop_ref).get("prop_obj")
    return isinstance(getattr(prop, "mapped_to", None), ForeignKey)


def _selects_identity(plain: list, entity: Any) -> bool:
    from ..member_reference import PropertyReference

    # A concept used as its own reference is its own concept.
    concept = entity.__dict__.get("concept", entity)
    identity = set(concept.identify_by.keys())
    if len(identity) == 0:
        return False
    selected = set()
    for projection in plain:
        node = unaliased(projection)
        if node is entity:
            return True
        if isinstance(node, PropertyReference) and node.__dict__.get("concept_ref") is entity:
            selected.add(node.__dict__.get("name"))
    return identity <= selected


def _per_entity(aggregate: Any, rows: Any, entity: Any, link: Any, own_filters: list) -> Any:
    """The aggregate over a fresh variable of ``rows``' concept, per ``entity``, with the link and rows' filters."""
    from ..aggregate_expression import AggregateExpression
    from .ast_clone import clone_expression

    fresh = rows.concept.ref()
    memo: dict = {id(rows): fresh}
    per_entity = AggregateExpression.__new__(AggregateExpression)
    per_entity.__dict__.update(aggregate.__dict__)
    per_entity.arg = clone_expression(aggregate.arg, memo)
    per_entity._per = [entity]
    per_entity._filters = [clone_expression(f, memo) for f in (link, *own_filters)]
    return per_entity


def _swap(node: Any, replaced: dict) -> Any:
    """A copy of the condition ``node`` with each aggregate of ``replaced`` put in its place."""
    import copy

    if id(node) in replaced:
        return replaced[id(node)]
    state = operand_state(node)
    if len(state) == 0 or is_query(node) or is_union(node):
        return node
    changed = {}
    for name in ("left", "right", "expr", "args"):
        value = state.get(name)
        if isinstance(value, (list, tuple)):
            items = [_swap(item, replaced) for item in value]
            if any(a is not b for a, b in zip(items, value)):
                changed[name] = type(value)(items)
        elif value is not None:
            new = _swap(value, replaced)
            if new is not value:
                changed[name] = new
    if len(changed) == 0:
        return node
    rebuilt = copy.copy(node)
    rebuilt.__dict__.update(changed)
    return rebuilt
