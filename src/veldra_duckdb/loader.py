"""The fact-loading driver: writes the facts of a model-level ``define`` straight into the model's tables."""

from __future__ import annotations

from typing import Any

from .loader_bridges import check_inline_bridge_targets
from .loader_helpers import (
    _execute_concept_insertions,
    _load_entity_creation,
    _load_property_definition,
    _load_property_reference_call,
    _load_relationship_fact,
    get_concept_class,
    is_column_reference,
)
from .node_dispatch import is_exactly

__all__ = ["load_facts", "get_concept_class"]


def _fact_kinds() -> tuple:
    from .concept_helpers import EntityCreation, RelationshipFact
    from .member_call import PropertyReferenceCall
    from .property import PropertyDefinition

    return EntityCreation, RelationshipFact, PropertyDefinition, PropertyReferenceCall


def load_facts(model: Any, rules: tuple) -> None:
    """Write the facts of one ``define`` in two passes, then mark the model's Datalog state dirty.

    First pass: entity creations and property values queue their rows (some shapes write at once); the
    inline lookups of bridge rows are checked, and the queued rows are then inserted in batches. Second pass: relationship facts and member facts, one
    statement at a time, so each finds every entity row of the load. The bridge rows of entity creations,
    and the keys they leave on their targets' tables, are written after the whole first pass succeeded and
    the entity rows are in, so a fact refused later in that pass leaves no bridge row behind that points at
    an entity never written, and a key finds a target created by the same load. Errors propagate unchanged.
    A frame registered on the connection for the load is unregistered when it ends, however it ends.
    """
    from .loader_helpers import frames_registered_for_the_load

    with frames_registered_for_the_load(model):
        _load_facts(model, rules)


def _load_facts(model: Any, rules: tuple) -> None:
    from .loader_indexed_values import created_entity_of, is_indexed_value_fact, write_indexed_value_fact
    from .loader_weighted_link import refuse_weighted_link_frames

    refuse_weighted_link_frames(rules)
    rules = _with_creations_of_their_facts(rules)
    entity_creation, relationship_fact, property_definition, property_reference_call = _fact_kinds()
    concept_df: dict = {}
    concept_literal_rows: dict = {}
    bridge_writes: list = []
    for rule in rules:
        if is_indexed_value_fact(rule) and created_entity_of(rule) is not None:
            _load_entity_creation(model, created_entity_of(rule), concept_df, concept_literal_rows, bridge_writes)
        if isinstance(rule, entity_creation):
            _load_entity_creation(model, rule, concept_df, concept_literal_rows, bridge_writes)
        elif isinstance(rule, property_definition):
            _load_property_definition(model, rule, concept_df, concept_literal_rows)
        elif is_exactly(rule, "PropertyFact"):
            if is_column_reference(rule.value):
                concept_df[rule.entity_creation._concept] = rule.value.wrapper
    check_inline_bridge_targets(bridge_writes)
    _execute_concept_insertions(model, concept_df, concept_literal_rows)
    for write in bridge_writes:
        write()
    for rule in rules:
        if is_indexed_value_fact(rule):
            write_indexed_value_fact(model, rule)
        elif isinstance(rule, relationship_fact) or is_exactly(rule, "RelationshipCall"):
            _load_relationship_fact(model, rule, concept_df, concept_literal_rows)
        elif isinstance(rule, property_reference_call):
            _load_property_reference_call(model, rule, concept_df, concept_literal_rows)
            _reset_traversal_cache(rule.prop_ref)
    model.datalog_dirty = True


def _with_creations_of_their_facts(rules: tuple) -> tuple:
    """The facts of a define with each member value stated on a creation (`Emp.new(id=1).salary(5)`) whose creation
    is not given beside it read as that creation, which holds the value: the entity is created with it."""
    from .concept_helpers import EntityCreation

    given = [rule for rule in rules if isinstance(rule, EntityCreation)]
    out = []
    for rule in rules:
        if is_exactly(rule, "PropertyFact"):
            creation = rule.entity_creation
            if all(creation is not other for other in given):
                given.append(creation)
                out.append(creation)
            continue
        out.append(rule)
    return tuple(out)


def _reset_traversal_cache(prop_ref: Any) -> None:
    """Forget the traversal target a member call left on its reference, so later queries start afresh."""
    fields = vars(prop_ref) if hasattr(prop_ref, "__dict__") else {}
    concept_ref = fields.get("concept_ref")
    name = fields.get("_name")
    if concept_ref is not None and name is not None:
        targets = getattr(concept_ref, "__dict__", {}).get("_traversed_targets")
        if isinstance(targets, dict):
            targets[name] = None
    if fields.get("active_target") is not None:
        prop_ref.active_target = None
