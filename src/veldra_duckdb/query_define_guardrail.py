"""Refusal of an unconditional write into a relation that a registered rule derives (and would overwrite)."""

from __future__ import annotations

from typing import Any

from .node_dispatch import is_exactly
from .member_call import PropertyReferenceCall


def _consequence_relation_identity(cons: Any) -> Any:
    """("property" | "relationship", the member object) that ``cons`` writes; None for any other consequence."""
    if isinstance(cons, PropertyReferenceCall):
        return ("property", cons.prop_ref.prop_obj)
    if is_exactly(cons, "RelationshipCall"):
        return ("relationship", cons.rel)
    return None


def _same_key(a: tuple, b: tuple) -> bool:
    return a[0] == b[0] and a[1] is b[1]


def check_no_conflicting_rule(model: Any, cons: Any) -> None:
    """Raise ``ValueError`` when a registered rule already has a consequence on the member ``cons`` writes."""
    key = _consequence_relation_identity(cons)
    if key is None:
        return
    for rule in getattr(model, "datalog_rules", None) or ():
        for rule_cons in rule.consequences:
            rule_key = _consequence_relation_identity(rule_cons)
            if rule_key is not None and _same_key(key, rule_key):
                raise ValueError(_conflict_message(key[0], _member_name(cons)))


def _member_name(cons: Any) -> Any:
    rel = getattr(cons, "rel", None)
    if rel is not None:
        return rel.name
    return getattr(cons.prop_ref.prop_obj, "name", "?")


def _conflict_message(kind: str, name: Any) -> str:
    kind_word = "relationship" if kind == "relationship" else "property"
    return (
        f"An unconditional define() (no .where()) can't safely write to {kind_word} '{name}' -- it already has a "
        "registered where(...).define(...) rule. Vesk's Datalog engine fully recomputes a rule-headed relation's "
        "contents from its own rule set on every evaluation pass (which fires on nearly every subsequent statement), "
        "silently discarding anything written any other way, including this call -- so an unconditional define() here "
        "would appear to succeed and then vanish. Use model.define_facts(...) instead: it expresses these facts as "
        f"their own rule, which correctly unions with the existing one for '{name}' rather than losing to it."
    )
