"""Heads whose storage is not a plain column or a two-column edge table: members kept in bridge tables, members kept
as foreign-key columns, relationships of three or more ends, and member values of concepts whose identity has
several fields. Each gives the `RuleHead` the rule evaluation writes, keys stored as the loaders store them."""

from __future__ import annotations

from typing import Any

from ..inherited_storage import key_owner_name
from .datalog_heads import RuleHead

__all__ = ["bridge_member_head", "composite_value_head", "foreign_key_head", "indexed_value_head",
           "valued_relationship_head", "wide_relationship_head"]


def _key(argument: Any) -> Any:
    from .datalog_heads import _key_projection

    return _key_projection(argument)


def _concept_of(argument: Any) -> Any:
    from ..concept import Concept
    from ..loader_helpers import get_concept_class

    concept = get_concept_class(argument)
    return concept if isinstance(concept, Concept) else None


def _is_entity(value: Any) -> bool:
    from ..concept import Concept
    from ..concept_helpers import ConceptReference

    return isinstance(value, (Concept, ConceptReference))


def wide_relationship_head(model: Any, rel: Any, args: list) -> RuleHead:
    """A relationship of three or more ends: one row of its table per derived tuple of end keys (source, then
    "field_1", ..., then target)."""
    from .path_rewrite import resolve_edge_fields

    table, source, target = resolve_edge_fields(rel, model)
    columns = [source] + [f"field_{i}" for i in range(1, len(args) - 1)] + [target]
    return RuleHead("set", table, columns, [_key(a) for a in args], list(columns), rel, [None] * len(columns))


def valued_relationship_head(model: Any, rel: Any, subject: Any, target: Any, value: Any, index_values: list) -> RuleHead:
    """A relationship between two concepts that carries a value (and index fields): one row of its bridge per derived
    (source, target, index...) key, holding the value in the value column."""
    from ..bridge_format import resolve_bridge_qualification

    source_concept, target_concept = _concept_of(subject), _concept_of(target)
    mapping = rel.bridge_for(source_concept._concept_name) if source_concept is not None else rel.mapped_to
    mapping = resolve_bridge_qualification(model, mapping, rel.source_concept_name, rel.target_concept_name)
    index_columns = list(getattr(mapping, "index_keys", None) or [role for _type, role in rel.extra_primitive_roles])
    if len(index_values) != len(index_columns):
        from .datalog_heads import _unsupported

        raise _unsupported(f"relationship '{rel.name}' with {len(index_values)} index values where its reading has "
                           f"{len(index_columns)}")
    keys = [mapping.source_key, mapping.target_key, *index_columns]
    prefixes = [None] * (len(keys) + 1)
    ends = [(source_concept, mapping.source_qualified), (target_concept, mapping.target_qualified)]
    for position, (concept, qualified) in enumerate(ends):
        if qualified is True and concept is not None:
            prefixes[position] = f"{key_owner_name(concept)}:"
    projections = [_key(subject), _key(target), *index_values, value]
    return RuleHead("set", mapping.table_name, keys + [rel.value_column_name or "value"], projections, keys, rel,
                    prefixes)


def indexed_value_head(model: Any, member: Any, concept: Any, subject: Any, index_values: list,
                       value: Any) -> RuleHead:
    """A member of one concept whose value is indexed by primitive roles: one row of its value bridge per derived
    (subject key, index...) key, holding the value; a second value for the same key is refused as for any member."""
    from .datalog_heads import _unsupported

    mapping = member.bridge_for(concept._concept_name)
    index_columns = list(getattr(mapping, "index_keys", None) or [])
    if mapping is None or len(index_columns) != len(index_values):
        raise _unsupported(f"member '{member.name}', whose value bridge is not declared for '{concept._concept_name}',")
    keys = [mapping.source_key, *index_columns]
    prefixes = [f"{key_owner_name(concept)}:" if getattr(mapping, "source_qualified", None) is True else None]
    prefixes += [None] * (len(index_columns) + 1)
    projections = [_key(subject), *index_values, value]
    return RuleHead("set", mapping.table_name, keys + [mapping.target_key], projections, keys, member, prefixes)


def bridge_member_head(model: Any, member: Any, concept: Any, subject: Any, target: Any, mapping: Any) -> RuleHead:
    """A member kept in a bridge table: one row (subject key, value or target key) per derived pair; an end that
    holds hierarchy-wide keys stores "<Concept>:" before the key."""
    from ..bridge_format import resolve_bridge_qualification

    target_name = getattr(member, "target_concept_name", None) if _is_entity(target) else None
    mapping = resolve_bridge_qualification(model, mapping, concept._concept_name, target_name)
    value = True if isinstance(target, tuple) else target
    prefixes = [f"{key_owner_name(concept)}:" if mapping.source_qualified is True else None, None]
    if _is_entity(value):
        target_concept = _concept_of(value)
        if mapping.target_qualified is True and target_concept is not None:
            prefixes[1] = f"{key_owner_name(target_concept)}:"
        value = _key(value)
    columns = [mapping.source_key, mapping.target_key]
    return RuleHead("set", mapping.table_name, columns, [_key(subject), value], list(columns), member, prefixes)


def foreign_key_head(model: Any, member: Any, concept: Any, subject: Any, target: Any) -> RuleHead:
    """A member kept as a foreign-key column: the subject's row holds the derived target's key. A relationship so
    mapped keeps the column on its target's table, holding the source's key, unless it says the key lies on its
    source (or links a concept to itself)."""
    from ..relationship import Relationship

    column = member.mapped_to.column_name
    holder, owner, pointed = concept, subject, target
    on_source = bool(getattr(member, "fk_on_source", False)) or member.source_concept_name == member.target_concept_name
    if isinstance(member, Relationship) and not on_source:
        holder, owner, pointed = _concept_of(target), target, subject
    keys, key_projections = _identity(holder, owner)
    return RuleHead("value", holder.table_name, keys + [column], key_projections + [_key(pointed)], keys, member)


def composite_value_head(member: Any, concept: Any, subject: Any, value: Any) -> RuleHead:
    """A member value of a concept whose identity has several fields, keyed by all of them."""
    column = getattr(member, "column_name", None) or member.name
    keys, key_projections = _identity(concept, subject)
    return RuleHead("value", concept.table_name, keys + [column], key_projections + [value], keys, member)


def _identity(concept: Any, reference: Any) -> tuple:
    """The identity columns of a concept's table and the references reading them on ``reference``."""
    from .utils import get_pk_column

    scheme = list(concept.get_identity_scheme() or {})
    if len(scheme) <= 1:
        column = get_pk_column(concept)
        return [column], [_key(reference)]
    columns = [getattr(concept.properties.get(name), "column_name", None) or name for name in scheme]
    return columns, [getattr(reference, name) for name in scheme]
