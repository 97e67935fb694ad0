"""Storage of a property whose value is indexed by primitive roles (`f"{Town} in {Integer:year} has {Integer:pop}"`).

Such a member holds one value per (entity, index values), so it cannot live in one column of the entity's row. It is
kept as an indexed primitive-valued relationship is: a value bridge per concept, keyed by the entity's key and the
index roles, holding the value, and registered with the engine by its "JV:" mapping string. The primary key over the
entity and the index roles is what keeps it functional: a second value for the same entity and index is refused.
"""

from __future__ import annotations

from typing import Any


def is_indexed_value_property(prop: Any) -> bool:
    """Whether ``prop`` is a property of one concept whose primitive value is indexed by primitive roles."""
    roles = getattr(prop, "extra_primitive_roles", None) or []
    return len(roles) > 0 and getattr(prop, "is_concept_to_concept", False) is not True


def sync_indexed_value_bridges(prop: Any, source_concept: Any) -> None:
    """Create the value bridge of ``prop`` for ``source_concept`` and each subtype keeping its own copy, queue their
    registrations, and make the member readable through every existing subtype."""
    from .bridge_format import concept_descendants
    from .inherited_storage import keeps_own_copy
    from .relationship_storage import RelationshipStorage

    RelationshipStorage._sync_primitive_bridge(prop, source_concept)
    for descendant in concept_descendants(source_concept):
        if keeps_own_copy(descendant, prop):
            RelationshipStorage._sync_primitive_bridge(prop, descendant)
    RelationshipStorage._propagate_to_descendants(prop, source_concept)


def _role_names(prop: Any) -> str:
    return ", ".join(str(role) for _type, role in prop.extra_primitive_roles)


def refuse_indexed_value_as_field(concept: Any, field_name: str, member: Any) -> None:
    """Refuse a creation field naming a member kept per index (`TypeError`): the field gives no index."""
    if not is_indexed_value_property(member) or getattr(member, "is_primitive_valued", False) is not True:
        return
    name = concept._concept_name
    raise TypeError(
        f"{name}.new({field_name}=...) gives no {_role_names(member)}: {field_name!r} holds one value per "
        f"{_role_names(member)}, so state it beside the creation, as {name}.new(...).{field_name}(<"
        f"{_role_names(member)}>, <value>).")


def refuse_read_without_index(member: Any, shown: str) -> None:
    """Refuse a read of a property kept per index that names no index (`TypeError`): it has no one value."""
    from .property import Property

    if not isinstance(member, Property) or not is_indexed_value_property(member):
        return
    roles = _role_names(member)
    raise TypeError(
        f"{shown} is read without its {roles}: the member holds one value per {roles}, so a read of it names them, "
        f"as in where({shown}(<{roles}>, value)); a comparison or a column of the member alone has no one value.")
