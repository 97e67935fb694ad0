"""Entities a rule creates through a subtype are entities of its parents too.

A subtype that takes its parent's identity keeps the keys of its entities in its own table, and each of those keys
has a row in the parent's table (see `subtype_membership`). A rule whose head creates subtype entities
(`where(...).define(Manager.new(id=c.cid))`) writes the subtype's rows only; so it comes with one rule per ancestor
that shares its rows, with the same body, creating the ancestor's entity of the same key. Those rules are the rule's
own: rule evaluation derives their rows with it and takes them back when the rule stops deriving them (a row the user
stated stays), `remove_rule` takes them out with it, and a rolled-back transaction that declared the rule takes them
too.

No such rule is made where the body already gives the key from an entity of the ancestor (or of a subtype of it that
shares its rows): `where(e.salary > 5).define(Manager.new(id=e.id))` or `.define(Manager(e))` for a reference `e` of
Emp.
"""

from __future__ import annotations

from typing import Any

_MADE_FOR = "_parent_rows_of"


def parent_row_rules(rule: Any, query: Any) -> list:
    """The rules creating the ancestors' entities of the keys `rule` (built from `query`) creates, nearest
    ancestor first; none when its head creates no entities of a subtype or the body already gives them."""
    from .compiler.datalog_compiler import DatalogRule
    from .compiler.datalog_program import head_consequence
    from .concept_helpers import EntityCreation

    try:
        creation = head_consequence(rule.consequences)
    except ValueError:
        return []
    if not isinstance(creation, EntityCreation):
        return []
    made = []
    for ancestor in _row_sharing_ancestors(creation._concept):
        keys = list(ancestor.get_identity_scheme())
        if any(key not in creation._properties for key in keys):
            continue  # the rule's own head is refused for it
        if _key_read_from(ancestor, keys, creation._properties):
            continue
        fields = {key: creation._properties[key] for key in keys}
        companion = DatalogRule([EntityCreation(ancestor, fields)], query)
        companion.__dict__[_MADE_FOR] = rule
        made.append(companion)
    return made


def made_for(rule: Any) -> Any:
    """The rule whose subtype entities `rule` gives their ancestors' rows, or None for a rule of the user's."""
    return getattr(rule, "__dict__", {}).get(_MADE_FOR)


def with_their_rules(groups: list) -> list:
    """The groups of rules (lists, in order) with each rule made for another moved to its rule's group, so that
    either both are kept or neither; groups left empty are dropped."""
    placed = {}
    for index, group in enumerate(groups):
        for rule in group:
            placed[id(rule)] = index
    moved = [[rule for rule in group if id(made_for(rule)) not in placed] for group in groups]
    for group in groups:
        for rule in group:
            owner = made_for(rule)
            if owner is not None and id(owner) in placed:
                moved[placed[id(owner)]].append(rule)
    return [group for group in moved if len(group) > 0]


def _row_sharing_ancestors(concept: Any) -> list:
    """The ancestors of `concept` whose rows its entities share, nearest first, each once."""
    from .inherited_storage import shares_parent_rows

    found, pending = [], [concept]
    while len(pending) > 0:
        current = pending.pop(0)
        for parent in getattr(current, "extends", None) or ():
            if getattr(parent, "table_name", None) is None or not shares_parent_rows(current, parent):
                continue
            if all(parent is not known for known in found):
                found.append(parent)
                pending.append(parent)
    return found


def _key_read_from(ancestor: Any, keys: list, fields: dict) -> bool:
    """Whether every key field of the head is the same field of one entity reference of `ancestor`, or of a
    subtype sharing its rows: that entity's key is one of the ancestor's already."""
    from .concept import Concept
    from .concept_helpers import ConceptReference
    from .expression import PropertyReference
    from .loader_helpers import get_concept_class

    subjects = []
    for key in keys:
        value = fields[key]
        if isinstance(value, (Concept, ConceptReference)) and len(keys) == 1:
            subject = value  # the entity itself, given for the key it is identified by
        elif isinstance(value, PropertyReference) and value.__dict__.get("name") == key:
            subject = value.__dict__.get("concept_ref")
        else:
            return False
        if not isinstance(subject, (Concept, ConceptReference)):
            return False
        subjects.append(subject)
    if any(subject is not subjects[0] for subject in subjects):
        return False
    concept = get_concept_class(subjects[0])
    if not isinstance(concept, Concept):
        return False
    return concept is ancestor or any(above is ancestor for above in _row_sharing_ancestors(concept))
