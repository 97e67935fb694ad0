"""Refusals of aggregates over paths on the roads that compile them without the left join a query gives them.

A query alone reads `count(e.works_on.budget).per(e)` over a left join of its own, so an employee that reaches
nothing through the path is still a row, its count 0 (see `query_path_aggregate_split`). A rule body and a
member computed from its concept's other members compile their aggregates as written, an inner join of the path
that drops those entities: an entity created per row of the body is not created, and a member set per entity is
left without a value. Such an aggregate is refused there in words naming the query that answers it; where only a
count of nothing differs (a member without a value is what a sum, a minimum, a maximum or an average of nothing
is), only counts are.
"""

from __future__ import annotations

from typing import Any

_MESSAGE = (
    "vesk: {where} reads {aggregate}, an aggregate over a path grouped per the entity the path starts from; there it "
    "would drop, or leave without a value, every entity that reaches nothing through the path, where a query gives "
    "that entity a row ({nothing}). Select it in a query instead: where(e).select(e, {aggregate}) answers each "
    "entity, the ones that reach nothing included."
)


def _values_of(consequence: Any) -> list:
    """The expressions a consequence gives its head: an entity's fields, a member's value, or the consequence."""
    state = getattr(consequence, "__dict__", None)
    if type(state) is not dict:
        return []
    fields = state.get("_properties")
    if isinstance(fields, dict):
        return list(fields.values())
    for name in ("target", "value", "right"):
        if state.get(name) is not None:
            return [state[name]]
    return [consequence]


def _grouped_aggregates(values: list) -> list:
    from .query import _collect_aggregates, _OrderedVarSetLike

    found = _OrderedVarSetLike()
    for value in values:
        if getattr(value, "__dict__", None) is not None:
            _collect_aggregates(value, found)
    return [node for node in found if len(getattr(node, "_per", None) or ()) > 0]


def refuse_path_aggregates_read_in_place(model: Any, filters: list, values: list, where: str,
                                         counts_only: bool = False) -> None:
    """Raise ValueError when an aggregate with `.per(...)` among ``values`` (a count, given ``counts_only``) is one
    a query over ``filters`` reads over a left join of its own."""
    from .query import Query
    from .query_path_aggregate_split import _rewrites
    from .readable_text import readable

    for aggregate in _grouped_aggregates(values):
        if counts_only and not str(aggregate.func).upper().startswith("COUNT"):
            continue
        try:
            rewritten = id(aggregate) in _rewrites(Query(model, list(filters)).select(aggregate))
        except Exception:
            continue  # a shape the query's rewrite does not read is compiled as it always was
        if rewritten:
            nothing = "its count 0" if str(aggregate.func).upper().startswith("COUNT") else "a missing value"
            raise ValueError(_MESSAGE.format(where=where, aggregate=readable(aggregate), nothing=nothing))


def _creates_entities(consequence: Any) -> bool:
    return isinstance(getattr(consequence, "__dict__", {}).get("_properties"), dict)


def _refuse_in(model: Any, filters: list, consequences: Any, where: str) -> None:
    for consequence in consequences:
        refuse_path_aggregates_read_in_place(model, filters, _values_of(consequence), where,
                                             counts_only=not _creates_entities(consequence))


def refuse_in_rule_body(model: Any, filters: list, consequences: Any) -> None:
    _refuse_in(model, filters, consequences, "the rule where(...).define(...)")


def refuse_in_model_define(model: Any, rules: Any) -> None:
    _refuse_in(model, [], rules, "model.define(...)")

