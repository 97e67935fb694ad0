"""Each automatically named join table belongs to one relationship.

The name joins the owner's table, the member name and the target's table with underscores, so two relationships can
arrive at one name ("A" to "C" through "x_b", "A_x" to "C" through "b"): their links would share one table and each
would read the other's as its own. The second such relationship is refused before anything of it is stored.
"""

from __future__ import annotations

from .bridge_format import _concept_named, bridge_endpoint_is_qualified


def auto_bridge_owner(relationship, source_concept):
    """The concept whose table names the relationship's join table: its declaring concept when the table keys
    qualify their sources by concept, else ``source_concept``."""
    model = relationship.model
    if bridge_endpoint_is_qualified(model, relationship.source_concept_name):
        declaring = _concept_named(model, relationship.source_concept_name)
        if declaring is not None:
            return declaring
    return source_concept


def auto_bridge_table(owner, name, target):
    return f"rel_{str(owner.table_name).lower()}_{name}_{str(target.table_name).lower()}"


def _claim_key(owner, name, target):
    return (str(owner.table_name).lower(), str(name), str(target.table_name).lower())


def _refusal(table, name, concept_name, claimant):
    owner, other_name, target = claimant
    return ValueError(
        f"Relationship {str(name)!r} on {concept_name!r} would be stored in the join table {table!r}, which already "
        f"holds the links of the relationship {other_name!r} from the table {owner!r} to {target!r}: the two would "
        "read each other's links as their own. Give one of them another name, or an explicit "
        "mapped_to=JoinTable(table_name, 'source_id', 'target_id')."
    )


def check_auto_bridge_free(relationship, source_concept, name):
    """Refuse (ValueError) binding ``relationship`` to ``source_concept`` under ``name`` when its automatically named
    join table is claimed by another relationship; changes nothing."""
    if getattr(relationship, "_custom_mapping", False) or relationship.target_concept_name is None:
        return
    target = _concept_named(relationship.model, relationship.target_concept_name)
    if target is None or not getattr(source_concept, "table_name", None):
        return
    owner = auto_bridge_owner(relationship, source_concept)
    table = auto_bridge_table(owner, name, target)
    claims = getattr(relationship.model, "_auto_bridge_claims", None) or {}
    claimant = claims.get(table)
    if claimant is not None and claimant != _claim_key(owner, name, target):
        raise _refusal(table, name, source_concept._concept_name, claimant)


def claim_auto_bridge(relationship, owner, target, table, concept_name):
    """Record ``table`` as the join table of ``relationship`` from ``owner`` to ``target``; ValueError when another
    relationship holds it."""
    model = relationship.model
    claims = getattr(model, "_auto_bridge_claims", None)
    if claims is None:
        claims = {}
        model._auto_bridge_claims = claims
    key = _claim_key(owner, relationship.name, target)
    claimant = claims.setdefault(table, key)
    if claimant != key:
        raise _refusal(table, relationship.name, concept_name, claimant)
