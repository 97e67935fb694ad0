"""The edge table of a member: which table holds its edges and which columns hold the two ends."""

from __future__ import annotations

from typing import Any

from ..node_dispatch import is_exactly
from ..bridge_format import JoinTable
from ..property import Property
from ..relationship import Relationship
from .utils import get_pk_column


def resolve_edge_fields(relation: Any, model: Any, concept_name: Any = None) -> tuple:
    """(edge table, source key column, target key column or None) of a relationship, property or member reference.

    A stored ``JoinTable`` mapping gives its own names; a named concept with a bridge of its own gives that bridge.
    Otherwise a relationship falls back to "rel_<source>_<name>[_<target>]" and a property to its concept's table,
    its column and the target concept's key column. Raises ``ValueError`` for any other kind of object.
    """
    if isinstance(relation, (Relationship, Property)):
        if concept_name and hasattr(relation, "bridge_for"):
            mapping = relation.bridge_for(concept_name)
        else:
            mapping = relation.mapped_to
        if isinstance(mapping, JoinTable):
            return mapping.table_name, mapping.source_key, mapping.target_key
        if isinstance(relation, Relationship):
            return _default_relationship_fields(relation)
        return _property_fields(relation, model)
    if is_exactly(relation, "PropertyReference"):
        return resolve_edge_fields(relation.__dict__["prop_obj"], model, concept_name)
    raise ValueError(f"Unsupported relation type for path traversal: {type(relation).__name__}")


def _default_relationship_fields(relation: Relationship) -> tuple:
    source = str(relation.source_concept_name).lower()
    if relation.target_concept_name is None:
        return f"rel_{source}_{relation.name}", "source_id", None
    target = str(relation.target_concept_name).lower()
    return f"rel_{source}_{relation.name}_{target}", "source_id", "target_id"


def _property_fields(prop: Property, model: Any) -> tuple:
    table_name = str(prop.source_concept_name).lower()
    target_concept = model._concepts[prop.target_concept_name]
    return table_name, prop.column_name, get_pk_column(target_concept)
