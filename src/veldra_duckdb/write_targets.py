"""Which table a write names: one of the model's own, or another table of the same name elsewhere.

The model's tables live in the database and schema its connection reads unqualified names in. A write may name a
table of the same name in another schema or in an attached database ("s2.edge", "other.main.edge"), which no rule
or view reads, or one of the model's own by a qualified name ("memory.main.edge"), which they do. So a written name
is resolved to its catalog entry, as DuckDB resolves it, before its rows are followed.

The connection's own name scope stays the model's: statements that would move it elsewhere (`USE other`,
`SET schema`, `SET search_path`) are refused, since every statement of the model names its tables unqualified.
"""

from __future__ import annotations

import re
from typing import Any

# One part of a possibly qualified name: a quoted identifier or a plain one.
_PART = re.compile(r'"((?:[^"]|"")*)"|([A-Za-z_][A-Za-z0-9_$]*)')
_DOT = re.compile(r"\s*\.\s*")
# The target of `USE`: a database, or a database and a schema.
_USE_TARGET = re.compile(r"use\s+(.+?)\s*;?\s*\Z", re.IGNORECASE | re.DOTALL)
# The value of `SET schema` or `SET search_path`, quoted or not.
_SET_VALUE = re.compile(
    r"set\s+(?:(?:global|session|local)\s+)?(schema|search_path)\s*(?:=|\bto\b)\s*(.+?)\s*;?\s*\Z",
    re.IGNORECASE | re.DOTALL)


def name_parts(qualified: str) -> list[str] | None:
    """The parts of a possibly qualified table name, unquoted, in order; None when `qualified` is no such name."""
    text = qualified.strip()
    parts: list[str] = []
    position = 0
    while True:
        m = _PART.match(text, position)
        if m is None:
            return None
        parts.append(m.group(1).replace('""', '"') if m.group(1) is not None else m.group(2))
        if m.end() == len(text):
            return parts if len(parts) <= 3 else None
        dot = _DOT.match(text, m.end())
        if dot is None:
            return None
        position = dot.end()


# The qualifier (one or two name parts, each followed by a dot) that ends a text: what stands before a table's own name.
_QUALIFIER_AT_END = re.compile(
    r'(?:(?:"(?:[^"]|"")*"|[A-Za-z_][A-Za-z0-9_$]*)\s*\.\s*){1,2}"?\Z')


def qualifier_before(text: str, start: int, table_start: int) -> str | None:
    """The qualifier written before a table name whose own part begins at `table_start`, searched from `start` (the
    statement's first word, say): "s2" for "INSERT INTO s2.edge", "memory.main" for "memory.main.edge"; None for a
    bare name."""
    m = _QUALIFIER_AT_END.search(text, start, table_start)
    if m is None:
        return None
    return m.group(0).rstrip('"').rstrip().rstrip(".").rstrip()


def home_catalog(proxy: Any) -> tuple[str, str]:
    """(database, schema), in lower case, where the model's connection reads unqualified names: recorded on first use,
    before anything could move it."""
    home = proxy.__dict__.get("_home_catalog")
    if home is None:
        row = proxy._run_own("SELECT current_database(), current_schema()").fetchone()
        home = (str(row[0]).lower(), str(row[1]).lower())
        proxy.__dict__["_home_catalog"] = home
    return home


def names_home_table(home: tuple[str, str], parts: list[str]) -> bool:
    """Whether the name `parts` (1 to 3 parts) stands for a table of the model's database and schema `home`.

    DuckDB reads "x.t" as schema x of the current database, or else as database x (its schema "main"), and refuses a
    name that could be both.
    """
    database, schema = home
    lowered = [part.lower() for part in parts]
    if len(lowered) == 1:
        return True
    if len(lowered) == 2:
        return lowered[0] == schema or (lowered[0] == database and schema == "main")
    return lowered[0] == database and lowered[1] == schema


def writes_home_table(proxy: Any, qualifier: str | None, table: str) -> bool:
    """Whether a write naming `table` after `qualifier` (from `qualifier_before`; None for a bare name) writes the
    model's own table of that name."""
    if qualifier is None:
        return True
    parts = name_parts(qualifier)
    if parts is None or len(parts) > 2:
        return False
    return names_home_table(home_catalog(proxy), [*parts, table])


def qualified_reference(qualifier: str | None, table: str) -> str:
    """The quoted reference of `table` after `qualifier` (from `qualifier_before`; None for a bare name)."""
    from .loader_helpers import quote_identifier

    parts = [] if qualifier is None else (name_parts(qualifier) or [])
    return ".".join(quote_identifier(part) for part in [*parts, table])


def refuse_scope_changes(proxy: Any, statements: tuple) -> None:
    """Refuse a text holding `USE`, `SET schema` or `SET search_path` that moves the connection's name scope away
    from the model's database and schema (nothing of the text has run)."""
    home = home_catalog(proxy)
    for statement in statements:
        if _keeps_home(home, statement):
            continue
        database, schema = home
        raise ValueError(
            f"{statement.strip()!r} was not run: the model's statements name its tables without a database or schema, "
            f"so on the model's connection they must keep reading {database}.{schema}. Name the other database's or "
            "schema's tables in full instead (other.main.edge), or run such statements on a cursor "
            "(model.con.cursor()), whose names are its own.")


def _keeps_home(home: tuple[str, str], statement: str) -> bool:
    """Whether `statement` (a USE or a SET of the schema or the search path) leaves names read in `home`."""
    database, schema = home
    m = _USE_TARGET.match(statement.strip())
    if m is not None:
        parts = name_parts(m.group(1))
        if parts is None:
            return False
        lowered = [part.lower() for part in parts]
        return lowered in ([database, schema], [schema], [database] if schema == "main" else None)
    m = _SET_VALUE.match(statement.strip())
    if m is None:
        return False
    value = m.group(2).strip()
    if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
        value = value[1:-1]
    entries = [entry.strip() for entry in value.split(",") if entry.strip() != ""]
    if len(entries) != 1:
        return False
    parts = name_parts(entries[0])
    if parts is None:
        return False
    lowered = [part.lower() for part in parts]
    return lowered in ([database, schema], [schema])


def refuse_hiding_model_tables(proxy: Any, shadowing: tuple) -> None:
    """Refuse a text that would give a name of the model's tables or views another object on the model's connection
    (a temporary table or view, which hides the model's, or a view made in its place); `shadowing` holds the
    (name, qualifier, statement) of each such name the text makes (nothing of the text has run)."""
    for name, qualifier, statement in shadowing:
        if qualifier is None or writes_home_table(proxy, qualifier, name):
            refuse_hiding_name(proxy, name, repr(statement.strip()))


def refuse_hiding_name(proxy: Any, name: Any, call: str) -> None:
    """Refuse `call` (the statement or the method call, as the user wrote it) when it would make `name`, a name of
    the model's tables or views, stand for something else on the model's connection."""
    from .model_tables import owned_tables

    model = proxy.__dict__.get("_model")
    if model is None or not isinstance(name, str):
        return
    holds = owned_tables(model).get(name.lower())
    if holds is None:
        return
    raise ValueError(
        f"{call} was not run: on the model's connection every rule and query reads {name!r} as where the model "
        f"keeps {holds}, and this would put another table, view or frame in its place. Use another name, or make "
        "it on a cursor (model.con.cursor()), whose temporary tables and registered frames are its own.")
