"""The refusal of a member declared over a stored column of another type, whose values the column would change.

A member declared again over a file's table (or over an adopted table) finds its column there. DuckDB casts every
value written to it to the column's type: a Float member over a BIGINT column would store 1.5 as 2, a DateTime over
a DATE would lose the time, a Number over a DECIMAL of fewer places would round, an Integer over a VARCHAR would read
back texts. Such a declaration is refused before anything is written. A column that holds every value of the
declared type unchanged or refuses it by its cast (another integer, a DECIMAL of as many places, a DOUBLE under a Float) is kept,
as is a column of a type this check does not know (lists, structs, enums).
"""

from __future__ import annotations

import re
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, Iterator

_INTEGERS = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT", "UINTEGER",
                       "UBIGINT", "UHUGEINT"})
_FAMILIES = {
    **{name: "integer" for name in _INTEGERS},
    "DOUBLE": "double", "FLOAT": "float",
    "VARCHAR": "text", "DATE": "date", "TIMESTAMP": "timestamp", "TIMESTAMP WITH TIME ZONE": "timestamptz",
    "BOOLEAN": "boolean",
}
_DECIMAL = re.compile(r"DECIMAL\((\d+),\s*(\d+)\)")
_OVER_ITS_COLUMN = ContextVar("vesk_member_over_its_column", default=False)


@contextmanager
def member_over_its_column() -> Iterator[None]:
    """Declare, inside the block, the member a concept makes itself for a stored column the user reads by name: it
    reads the column as it is, whatever its type."""
    token = _OVER_ITS_COLUMN.set(True)
    try:
        yield
    finally:
        _OVER_ITS_COLUMN.reset(token)


def _kind(sql_type: str) -> Any:
    """(family, precision, scale) of a type this check knows; None for any other."""
    name = " ".join(str(sql_type).upper().split())
    match = _DECIMAL.fullmatch(name)
    if match is not None:
        return "decimal", int(match.group(1)), int(match.group(2))
    family = _FAMILIES.get(name)
    return None if family is None else (family, None, None)


def keeps_declared_values(declared: str, stored: str) -> bool:
    """Whether a column of type ``stored`` holds every value of the type ``declared`` unchanged (an unknown type on
    either side counts as keeping them)."""
    want, have = _kind(declared), _kind(stored)
    if want is None or have is None or want == have:
        return True
    if want[0] == "decimal" and have[0] == "decimal":
        return have[2] >= want[2]  # a value past the column's digits is refused by its cast, not changed
    if want[0] == "integer" and have[0] == "integer":
        return True  # a value past the narrower column's range is refused by its cast, not changed
    return want[0] == "float" and have[0] == "double"


def stored_column_type(model: Any, table_name: str, column: str) -> Any:
    """The stored type of the column, None when absent; read without settling the rules or flushing the catalog's
    queued registrations, as a declaration reads the catalog."""
    run = getattr(model.con, "execute_catalog_neutral", None)
    if run is None:
        run = model.con.execute
    rows = run(
        "SELECT data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) AND lower(column_name) = lower(?) "
        "AND database_name = current_database() AND schema_name = current_schema()", [table_name, column]).fetchall()
    return rows[0][0] if len(rows) > 0 else None


def refuse_retyped_member(model: Any, member: str, table_name: str, column: str, declared: str,
                          declared_name: Any = None) -> None:
    """Raise ValueError when the stored column ``column`` of ``table_name`` would change values of the member
    ``member`` of the SQL type ``declared``; nothing when the column is absent or keeps them."""
    if _OVER_ITS_COLUMN.get():
        return
    stored = stored_column_type(model, table_name, column)
    if stored is None or keeps_declared_values(declared, stored):
        return
    shown = declared if declared_name is None else f"{declared_name} ({declared})"
    raise ValueError(
        f"The member {member!r} is declared as {shown}, but its stored column {table_name}.{column} holds {stored}, "
        f"which would change the values written to it; nothing was declared or written. Declare {member!r} with the "
        f"type of its column, or store it under another column name.")
