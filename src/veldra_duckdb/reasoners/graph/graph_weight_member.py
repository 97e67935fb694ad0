"""The refusal of a weight member that the engine cannot read as the weight of an edge.

A weighted graph reads each edge's weight from a number-valued property of its edge concept. Anything else (a
relationship, a property of another concept, a text or truth-valued property, an object that is no member) would
otherwise surface only when a query runs, as a binder or conversion error, or, for a truth value or a member whose
name the edge concept also has, as weights that look right and are not.
"""

from __future__ import annotations

from typing import Any

__all__ = ["refuse_invalid_weight_member"]

# Value types whose values are numbers; a `Number.size(p,s)` decimal is named by its own text.
_NUMERIC_TYPE_NAMES = ("Float", "Integer", "Any")
_DECIMAL_PREFIX = "Number.size("


def _type_name(member: Any) -> str | None:
    target_type = getattr(member, "target_type", None)
    if target_type is None:
        return None
    name = getattr(target_type, "name", None)
    if name is None and isinstance(target_type, str):
        name = target_type
    return name if isinstance(name, str) else None


def _is_numeric(type_name: str | None) -> bool:
    # A property declared without a type role says nothing against it: the engine reads it as a number or says why.
    return type_name is None or type_name in _NUMERIC_TYPE_NAMES or type_name.startswith(_DECIMAL_PREFIX)


def _shown(given: Any, member: Any, name: str | None) -> str:
    owner = getattr(given, "concept_ref", None)
    owner_name = getattr(owner, "_concept_name", None) if owner is not None else None
    if owner_name is None:
        owner_name = getattr(member, "source_concept_name", None)
    if name is not None and owner_name is not None:
        return f"{owner_name}.{name}"
    if name is not None:
        return name
    return repr(given)


def refuse_invalid_weight_member(edge_concept: Any, given: Any) -> None:
    """Raise ValueError unless `given` is a number-valued property of `edge_concept` (or a reference to one)."""
    from ...property import Property
    from ...relationship import Relationship

    member = getattr(given, "prop_obj", given)
    name = getattr(given, "_name", None) or getattr(member, "name", None)
    if not isinstance(name, str):
        name = None
    edge_name = getattr(edge_concept, "_concept_name", None) or getattr(edge_concept, "name", "the edge concept")
    shown = _shown(given, member, name)
    if isinstance(member, Relationship):
        target = getattr(member, "target_concept_name", None)
        leads_to = f"the concept {target!r}" if target is not None else "values kept beside the edge"
        why = f"is a Relationship, leading from an edge to {leads_to}, not a property holding the edge's weight"
    elif not isinstance(member, Property):
        why = f"was given a {type(given).__name__}, which is no member of the edge concept {edge_name!r}"
    elif getattr(member, "target_concept_name", None) is not None or getattr(member, "is_concept_to_concept", False):
        why = f"leads from an edge to the concept {member.target_concept_name!r}, not to a number"
    elif not _is_numeric(_type_name(member)):
        why = f"holds {_type_name(member)} values, not numbers"
    else:
        properties = getattr(edge_concept, "properties", None)
        if properties is None or name is None or properties.get(name) is member:
            return
        owner = getattr(member, "source_concept_name", None)
        why = (f"is a property of {owner!r}, not of the edge concept {edge_name!r}" if owner is not None
               else f"is no property of the edge concept {edge_name!r}")
    raise ValueError(
        f"Graph(edge_weight_relationship={shown}) {why}. A weighted graph reads each edge's weight from a "
        f"number-valued property (Float, Integer or Number.size) of its edge concept {edge_name!r}: declare one, "
        f"for example {edge_name}.cost = model.Property(f\"{{{edge_name}}} costs {{Float:cost}}\"), and pass "
        f"edge_weight_relationship={edge_name}.cost."
    )
