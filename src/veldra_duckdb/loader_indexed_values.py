"""Facts of a member whose value is indexed by primitive roles (`f"{Town} in {Integer:year} has {Integer:pop}"`).

A fact names its entity by a lookup (`Town.lookup(tid=1).pop(2020, 3)`) or by a creation
(`Town.new(tid=1).pop(2020, 3)`), then gives the index values and the value; any of them may be a column of one frame,
which states one fact per frame row. Each fact becomes the row (entity key, index values..., value) of the member's
value bridge; a fact for an entity and index that already hold a value replaces it, as a stated value of any member
does. A frame giving one entity and index two different values, a row whose entity is not found, and a missing index
value are refused before anything is written; a row with a missing value states nothing.
"""

from __future__ import annotations

from typing import Any

from .loader_helpers import (
    _WRITABLE_SCALARS, as_host_scalar, get_concept_class, is_column_reference, lookup_fields_of, quote_identifier,
    source_of, sql_literal)
from .node_dispatch import is_exactly


def is_indexed_value_fact(rule: Any) -> bool:
    """Whether ``rule`` states values of a member indexed by primitive roles (a call with every index and a value)."""
    if not is_exactly(rule, "RelationshipCall"):
        return False
    member = rule.rel
    roles = getattr(member, "extra_primitive_roles", None) or []
    return len(roles) > 0 and getattr(member, "is_primitive_valued", False) is True


def created_entity_of(rule: Any) -> Any:
    """The entity creation a fact of `is_indexed_value_fact` is stated of, or None when it names a lookup."""
    from .concept_helpers import EntityCreation

    subject = rule.args[0]
    return subject if isinstance(subject, EntityCreation) else None


def _subject_fields(subject: Any) -> dict:
    """The identity fields that name the fact's entity: a lookup's fields, or a creation's identity fields."""
    from .concept_helpers import EntityCreation

    if isinstance(subject, EntityCreation):
        concept = subject._concept
        scheme = list(concept.get_identity_scheme() or {})
        return {name: value for name, value in subject._properties.items() if name in scheme}
    return lookup_fields_of(subject)


def _label(member: Any, concept: Any) -> str:
    return f"model.define({getattr(concept, '_concept_name', '?')}.{member.name}(...))"


class _Parts:
    """The SQL of one fact: the frame it reads (if any) and the expression of each part over it."""

    def __init__(self, model: Any, label: str) -> None:
        self.model = model
        self.label = label
        self.wrapper = None

    def expression(self, value: Any, what: str) -> str:
        if is_column_reference(value):
            if self.wrapper is not None and value.wrapper is not self.wrapper:
                raise ValueError(f"{self.label} reads columns of two different frames ({what}); a fact reads the "
                                 "columns of one frame. Nothing was stored.")
            self.wrapper = value.wrapper
            return f"__f.{quote_identifier(value.name)}"
        value = as_host_scalar(value)
        if value is not None and not isinstance(value, _WRITABLE_SCALARS):
            raise ValueError(f"{self.label} gives {what} as {type(value).__name__}, which is neither a plain value nor "
                             "a frame column. Nothing was stored.")
        return sql_literal(value)


def write_indexed_value_fact(model: Any, rule: Any) -> None:
    """Write the rows of one fact of `is_indexed_value_fact` into the member's value bridge."""
    from .compiler.utils import get_pk_column

    member = rule.rel
    args = list(rule.args)
    roles = member.extra_primitive_roles
    subject = args[0]
    concept = get_concept_class(subject)
    label = _label(member, concept)
    if len(args) != len(roles) + 2:
        raise TypeError(f"{label} gives {len(args) - 1} values; {member.name!r} takes {len(roles)} index value(s) and "
                        "a value. Nothing was stored.")
    fields = _subject_fields(subject)
    if not hasattr(concept, "_concept_name") or len(fields) == 0:
        raise ValueError(f"{label} does not name its entity: state it of {getattr(concept, '_concept_name', 'a concept')}"
                         ".lookup(...) or .new(...) with its identity, or derive it with a conditional rule. Nothing "
                         "was stored.")
    mapping = member.bridge_for(concept._concept_name)
    parts = _Parts(model, label)
    matches = [f"__s.{quote_identifier(field)} = {parts.expression(value, f'the field {field!r}')}"
               for field, value in fields.items()]
    index_sql = [parts.expression(value, f"the index {role!r}") for value, (_type, role) in zip(args[1:-1], roles)]
    value_sql = parts.expression(args[-1], "the value")
    source_key = f"__s.{quote_identifier(get_pk_column(concept))}"
    if getattr(mapping, "source_qualified", None) is True:
        from .inherited_storage import key_owner_name

        source_key = f"concat({sql_literal(key_owner_name(concept) + ':')}, {source_key})"
    frame = "(SELECT 1) AS __f" if parts.wrapper is None else f"{source_of(model, parts.wrapper)} AS __f"
    entities = f"{quote_identifier(concept.table_name)} AS __s"
    stated = f"{value_sql} IS NOT NULL"
    con = model.con
    unmatched = con.execute(
        f"SELECT count(*) FROM {frame} WHERE {stated} AND NOT EXISTS "
        f"(SELECT 1 FROM {entities} WHERE {' AND '.join(matches)})").fetchone()[0]
    if unmatched > 0:
        raise ValueError(f"{label}: {unmatched} fact(s) name an entity of {concept._concept_name!r} that does not "
                         f"exist (by {', '.join(map(repr, fields))}). Create the entities first. Nothing was stored.")
    missing_index = " OR ".join(f"{sql} IS NULL" for sql in index_sql)
    if con.execute(f"SELECT count(*) FROM {frame} WHERE {stated} AND ({missing_index})").fetchone()[0] > 0:
        raise ValueError(f"{label}: a fact gives a value without a value for every index role "
                         f"({', '.join(role for _type, role in roles)}); a value is kept per index, so each needs "
                         "one. Nothing was stored.")
    columns = [mapping.source_key, *mapping.index_keys, mapping.target_key]
    rows = (f"SELECT DISTINCT {source_key} AS k, {', '.join(f'{sql} AS i{n}' for n, sql in enumerate(index_sql))}, "
            f"{value_sql} AS v FROM {frame} JOIN {entities} ON {' AND '.join(matches)} WHERE {stated}")
    keys = ", ".join(["k", *(f"i{n}" for n in range(len(index_sql)))])
    twice = con.execute(f"SELECT {keys} FROM ({rows}) GROUP BY {keys} HAVING count(*) > 1 LIMIT 1").fetchall()
    if len(twice) > 0:
        raise ValueError(f"{label} gives the entity with key {twice[0][0]!r} two different values for the index "
                         f"{tuple(twice[0][1:])!r}; {member.name!r} holds one value per entity and index. Nothing was "
                         "stored.")
    listed = ", ".join(quote_identifier(column) for column in columns)
    con.execute(f"INSERT OR REPLACE INTO {quote_identifier(mapping.table_name)} ({listed}) SELECT * FROM ({rows})")
