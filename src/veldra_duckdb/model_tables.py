"""The tables and views a model keeps its data in, by name, with what each holds in the user's words.

A concept's entities live in its table (a concept union's in its view); a relationship's links in a join table, a
foreign-key column or, for values, a bridge table per concept. Rules write into the same tables. Every statement the
model issues names them unqualified, so anything that makes one of those names stand for something else on the
model's connection, or a table gone missing, must be told in these terms.
"""

from __future__ import annotations

from typing import Any


def owned_tables(model: Any) -> dict:
    """{lower-case table or view name: what it holds, as "the entities of Node" or "the links of Node.links and the
    values of Node.w"} of every table and view the model's concepts and members are stored in."""
    owned: dict = {}
    concepts = list((getattr(model, "_concepts", None) or {}).values())
    for concept in concepts:
        name = getattr(concept, "_concept_name", None)
        if getattr(concept, "_in_temporary_table", False):
            continue  # a temporary table the solver makes again at each solve: that name is the solver's to give
        if getattr(concept, "_is_concept_union", False):
            _claim(owned, getattr(concept, "table_name", None), f"the members of the concept union {name}")
        else:
            _claim(owned, getattr(concept, "table_name", None), f"the entities of {name}")
    seen: set = set()
    for concept in concepts:
        for member in list((getattr(concept, "properties", None) or {}).values()):
            if id(member) in seen:
                continue
            seen.add(id(member))
            for table in _member_tables(member):
                _claim(owned, table, f"the {_member_rows(member)} of {_member_label(concept, member)}")
    return {table: " and ".join(held) for table, held in owned.items()}


def key_columns(model: Any) -> dict:
    """{lower-case table name: {column: what it holds}} of the columns every statement of the model reads by name: a
    concept table's identity columns and the two key columns of each join table."""
    keys: dict = {}
    for concept in list((getattr(model, "_concepts", None) or {}).values()):
        name = getattr(concept, "_concept_name", None)
        table = getattr(concept, "table_name", None)
        if isinstance(table, str) and not getattr(concept, "_is_concept_union", False):
            properties = getattr(concept, "properties", None) or {}
            for field in list(concept.get_identity_scheme()):
                column = getattr(properties.get(field), "column_name", None) or field
                keys.setdefault(table.lower(), {}).setdefault(str(column), f"the key {field} of {name}")
        for member in list((getattr(concept, "properties", None) or {}).values()):
            mapping = getattr(member, "mapped_to", None)
            table = getattr(mapping, "table_name", None)
            if not isinstance(table, str) or not isinstance(getattr(mapping, "source_key", None), str):
                continue
            label = _member_label(concept, member)
            for column in (mapping.source_key, getattr(mapping, "target_key", None)):
                if isinstance(column, str):
                    keys.setdefault(table.lower(), {}).setdefault(column, f"a key of the links of {label}")
    return keys


def _claim(owned: dict, table: Any, holds: str) -> None:
    if isinstance(table, str) and table != "":
        held = owned.setdefault(table.lower(), [])
        if holds not in held:
            held.append(holds)


def _member_tables(member: Any) -> list:
    tables = [getattr(getattr(member, "mapped_to", None), "table_name", None)]
    for name in ("_concept_bridges", "_primitive_bridges"):
        bridges = member.__dict__.get(name) if hasattr(member, "__dict__") else None
        tables.extend(getattr(bridge, "table_name", None) for bridge in (bridges or {}).values())
    return tables


def _member_rows(member: Any) -> str:
    if getattr(member, "is_concept_to_concept", False):
        return "links"
    return "values"


def _member_label(concept: Any, member: Any) -> str:
    source = getattr(member, "source_concept_name", None) or getattr(concept, "_concept_name", None)
    name = getattr(member, "name", None)
    return f"{source}.{name}" if source is not None else str(name)
