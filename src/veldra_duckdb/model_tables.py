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
