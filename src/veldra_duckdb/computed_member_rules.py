"""A member computed by a define without conditions (`model.define(item.spend(item.cost * item.qty))`) takes no
values from rules as well.

Such a member has a value for every entity, computed from the entity's own members, and its column is brought up to
date after the rules at every evaluation: a rule giving the member a value too would give an entity two, of which
the computed one would always win without a word. So a rule whose head writes a computed member is refused when it
is declared, and so is a computed define of a member that rules already write, when it is written.
"""

from __future__ import annotations

from typing import Any


def _computed_members_of(model: Any) -> dict:
    """{id(member): its label} of the members computed by a define without conditions, written or still pending."""
    from .computed_members import computed_members

    found = {id(computed.member): computed.label for computed in computed_members(model)}
    for builder in getattr(model, "_pending_rules", None) or ():
        computed = _computed_by(builder.consequences)
        if computed is not None:
            found.setdefault(id(computed[0]), computed[1])
    return found


def _computed_by(consequences: Any) -> Any:
    """(the member, its label) that a define of ``consequences`` computes from its entity's own members, or None (a
    constant, facts, a rule over other concepts)."""
    from .compiler.utils import extract_variables
    from .model_rules import _as_property_definition, _is_computed_member, _owning_concept, _standing_rule_sources

    consequences = tuple(consequences)
    if len(consequences) != 1 or len(_standing_rule_sources(consequences)) > 0:
        return None
    rule = _as_property_definition(consequences[0])
    if not _is_computed_member(consequences, rule):
        return None
    variables: set = set()
    extract_variables(rule.value, variables)
    if len(variables) == 0:
        return None
    concept = _owning_concept(rule.prop_ref.concept_ref)
    return rule.prop_ref.prop_obj, f"{getattr(concept, '_concept_name', concept)}.{rule.prop_ref.name}"


def refuse_rule_on_computed_member(model: Any, rule: Any) -> None:
    """Raise ``ValueError`` when ``rule`` (a `DatalogRule`) writes a member a define without conditions computes."""
    computed = _computed_members_of(model)
    for member in sorted(rule.head_properties, key=lambda m: str(getattr(m, "name", ""))):
        label = computed.get(id(member))
        if label is not None:
            raise ValueError(
                f"This rule gives a value to {label}, which model.define({label}(...)) already computes for every "
                f"entity from its own members: an entity would hold two values, and the computed one would replace "
                f"the rule's at every evaluation. Nothing was declared. Give the rule's value to another member, or "
                f"state the computed value as a rule with conditions of its own (where(...).define(...)).")


def refuse_computed_member_written_by_rules(model: Any, member: Any, label: str) -> None:
    """Raise ``ValueError`` when a rule of ``model`` writes ``member``, which a define without conditions is about to
    compute (``label`` names it)."""
    for rule in getattr(model, "datalog_rules", None) or ():
        if any(head is member for head in rule.head_properties):
            raise ValueError(
                f"model.define({label}(...)) would compute {label} for every entity from its own members, but a rule "
                f"already gives it values: an entity would hold two values, and the computed one would replace the "
                f"rule's at every evaluation. Nothing was written. Compute it under another member, remove the rule "
                f"first (model.remove_rule), or state the value as a rule with conditions (where(...).define(...)).")
