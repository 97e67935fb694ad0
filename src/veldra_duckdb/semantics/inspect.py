"""A read-only overview of a model's declarations, and resolvers from modelling handles to concepts.

A member that answers to several names (its reading's and the one it was assigned to) is described once.

Everything here reads the in-memory declarations at the moment of the call; nothing issues SQL.
"""

from ..concept import Concept, ConceptReference
from ..concept_helpers import declared_members
from ..expression import PropertyReference
from ..property import Property
from ..relationship import Relationship

# The declaration types the overview hands out come with it; the helper it reads members with does not.
__all__ = [
    "Concept", "ConceptReference", "PropertyReference", "Property", "Relationship", "ModelSchema", "schema",
    "fields", "to_concept",
]


def _identity(concept):
    identify_by = getattr(concept, "identify_by", None)
    if identify_by:
        return list(identify_by.keys())
    return ["id"]


def _type_text(member):
    """The member's type as plain text: a role by its name, anything else (a text, None) unchanged."""
    if not hasattr(member, "target_type"):
        return "Any"
    target_type = member.target_type
    if target_type is None or isinstance(target_type, str):
        return target_type
    return getattr(target_type, "name", target_type)


def _member_names(concept, concept_to_concept):
    return [name for name, member in declared_members(concept)
            if bool(member.is_concept_to_concept) is concept_to_concept]


class ModelSchema:
    """The concepts of a model with their identity, value members and concept-to-concept members."""

    def __init__(self, model):
        self.model = model

    def _concept_to_dict(self, cname, concept):
        identity = _identity(concept)
        properties = {}
        relationships = {}
        for name, member in declared_members(concept):
            if member.is_concept_to_concept:
                relationships[name] = {
                    "target": member.target_concept_name,
                    "inverse": member.inverse if hasattr(member, "inverse") else None,
                }
            else:
                properties[name] = {
                    "type": _type_text(member),
                    "column": member.column_name if hasattr(member, "column_name") else None,
                }
        return {"name": cname, "identity": identity, "properties": properties, "relationships": relationships}

    def to_dict(self):
        return {"concepts": {cname: self._concept_to_dict(cname, concept)
                             for cname, concept in self.model.concept_index.items()}}

    def __getitem__(self, concept_name):
        concept = self.model.concept_index.get(concept_name)
        if concept is None:
            raise KeyError(f"Concept '{concept_name}' not found in model.")
        return self._concept_to_dict(concept_name, concept)

    def __repr__(self):
        lines = [f"Model: {self.model.name}"]
        for cname, concept in self.model.concept_index.items():
            lines.append(f"  Concept: {cname}")
            lines.append("    Identity: " + ", ".join(_identity(concept)))
            value_members = _member_names(concept, False)
            if value_members:
                lines.append("    Properties: " + ", ".join(value_members))
            linked_members = _member_names(concept, True)
            if linked_members:
                lines.append("    Relationships: " + ", ".join(linked_members))
        return "\n".join(lines)


def schema(model):
    """Returns the ModelSchema overview for a model instance."""
    return ModelSchema(model)


def _value_member_refs(concept, through):
    """`through`'s reference to each value member of `concept`, in declaration order."""
    return tuple(getattr(through, name) for name, member in declared_members(concept)
                 if not member.is_concept_to_concept)


def _linked_concept(member, index):
    """The target concept of a concept-to-concept member, when its model declares it; None otherwise."""
    if member.is_concept_to_concept and member.target_concept_name:
        return index.get(member.target_concept_name)
    return None


def fields(rel):
    """The references to the value members that a concept, a reference or a linking member leads to."""
    if isinstance(rel, Concept):
        return _value_member_refs(rel, rel)
    if isinstance(rel, ConceptReference):
        return _value_member_refs(rel.concept, rel)
    if isinstance(rel, PropertyReference):
        member = rel.prop_obj
        target = _linked_concept(member, member.model.concept_index) if member.is_concept_to_concept else None
        return (rel,) if target is None else _value_member_refs(target, rel)
    if isinstance(rel, (Property, Relationship)):
        index = rel.model.concept_index
        target = _linked_concept(rel, index)
        source = index.get(rel.source_concept_name) if target is not None else None
        if source is None:
            return (rel,)
        return _value_member_refs(target, PropertyReference(source, rel.name, rel))
    return (rel,)


_SENTINEL = object()


def to_concept(obj, default=_SENTINEL):
    """The concept that a handle stands for; `default` (None included) when there is none, else ValueError."""
    if hasattr(obj, "prop_obj") and obj.prop_obj:
        obj = obj.prop_obj
    if isinstance(obj, Concept):
        return obj
    if isinstance(obj, ConceptReference):
        return obj.concept
    if isinstance(obj, (Property, Relationship)):
        index = obj.model.concept_index
        if obj.is_concept_to_concept and obj.target_concept_name:
            found = index.get(obj.target_concept_name)
        else:
            found = index.get(obj.source_concept_name)
        if found is not None:
            return found
    if default is not _SENTINEL:
        return default
    raise ValueError(f"Could not resolve handle {obj} to a Concept.")
