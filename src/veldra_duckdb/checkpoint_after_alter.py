"""A checkpoint after an ALTER of a table with a generated column, on a database kept in a file.

DuckDB (1.5) writes such an ALTER to its write-ahead log but cannot replay it: after a crash (a killed process, a
lost machine) before the next checkpoint, opening the file fails ("Failure while replaying WAL file") and every row
committed since that checkpoint is out of reach. A concept identified by several members keeps its key in a
generated column, and each member declared on it afterwards is an ALTER, so a model on a file met this at its first
crash. Once the ALTER is committed, the connection checkpoints: the log no longer holds it.

A checkpoint cannot run inside a transaction (trying aborts it) nor while another connection's write transaction is
open; it is then due, and tried again after the connection's later statements, until one succeeds or the database
is closed (closing checkpoints).
"""

from __future__ import annotations

from typing import Any

_DUE = "_checkpoint_due"

# The attached databases kept in files whose tables of a generated column an ALTER may have changed.
_FILE_DATABASES_WITH_GENERATED_COLUMNS_SQL = (
    "SELECT DISTINCT t.database_name FROM duckdb_tables() AS t JOIN duckdb_databases() AS d "
    "ON d.database_name = t.database_name WHERE d.path IS NOT NULL AND NOT d.internal AND NOT t.temporary "
    "AND t.sql ILIKE '%GENERATED ALWAYS%' ORDER BY 1")


def note_alter(owner: Any, effect: Any) -> None:
    """Mark `owner` (a connection proxy) due for a checkpoint when the text it ran held an ALTER (or statements the
    parser could not read)."""
    if "ALTER" in effect.kinds or (effect.changes_data and len(effect.kinds) == 0):
        owner.__dict__[_DUE] = True


def checkpoint_if_due(owner: Any, raw: Any) -> None:
    """Checkpoint each file database holding a table of a generated column, when `owner` is due and `raw` (its
    DuckDB connection) holds no transaction; a checkpoint that cannot run now stays due."""
    if not owner.__dict__.get(_DUE, False):
        return
    from .rule_write_unit import in_open_transaction

    try:
        databases = [row[0] for row in raw.execute(_FILE_DATABASES_WITH_GENERATED_COLUMNS_SQL).fetchall()]
        if len(databases) > 0 and in_open_transaction(raw):
            return  # due at the transaction's end
    except Exception:
        return  # an aborted transaction or a closed connection: tried again after the next statement
    remaining = False
    for name in databases:
        try:
            raw.execute("CHECKPOINT " + _quoted(name))
        except Exception:
            remaining = True  # another connection's write transaction is open
    if not remaining:
        owner.__dict__.pop(_DUE, None)


def _quoted(name: str) -> str:
    return '"' + str(name).replace('"', '""') + '"'
