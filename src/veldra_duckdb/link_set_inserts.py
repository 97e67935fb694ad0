"""Links written as a set: a link already stored is not stored again, in a table with a key or without one.

A table the library makes has a key over a link's ends, so the database skips a stored link. A table another
program made may have none (and then the database has nothing to skip by): the insert itself leaves out the rows
stored already, and keeps one row of those the batch repeats.
"""

from __future__ import annotations

from typing import Any

from .loader_helpers import quote_identifier

_KEY_CONSTRAINT_SQL = (
    "SELECT count(*) FROM duckdb_constraints() WHERE table_name = ? AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"
    " AND database_name = current_database() AND schema_name = current_schema()"
)


def insert_new_links(model: Any, table: str, columns: list, rows_sql: str) -> str:
    """The statement inserting the rows ``rows_sql`` gives (a VALUES list or a SELECT, in the order of ``columns``)
    that ``table`` does not hold yet."""
    quoted = quote_identifier(table)
    listed = ", ".join(quote_identifier(column) for column in columns)
    if model.con.execute(_KEY_CONSTRAINT_SQL, [table]).fetchone()[0] > 0:
        return f"INSERT OR IGNORE INTO {quoted} ({listed}) {rows_sql};"
    stored = " AND ".join(f"__stored.{quote_identifier(c)} IS NOT DISTINCT FROM __new.{quote_identifier(c)}"
                          for c in columns)
    return (f"INSERT INTO {quoted} ({listed}) SELECT DISTINCT {listed} FROM ({rows_sql}) AS __new({listed}) "
            f"WHERE NOT EXISTS (SELECT 1 FROM {quoted} AS __stored WHERE {stored});")
