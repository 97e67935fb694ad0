"""Whether the model's database was opened read-only: such a model answers from what is stored.

Nothing can be written there: rule evaluation is held off (the rules' relations hold what the process that wrote
the file derived), and a member given by a define computed from its concept's other members is read from its
definition, on current data, instead of being stored.
"""

from __future__ import annotations

from typing import Any

import duckdb

__all__ = ["database_is_read_only"]


def database_is_read_only(model: Any) -> bool:
    """Whether the model's current database is attached read-only (asked once per model)."""
    known = model.__dict__.get("_read_only_database")
    if known is not None:
        return known
    con = getattr(model, "con", None)
    if con is None:
        return False
    sql = "SELECT readonly FROM duckdb_databases() WHERE database_name = current_database()"
    run_own = getattr(con, "_run_own", None)  # asked while rules settle: must not settle them again
    try:
        if run_own is None:
            row = con.execute(sql).fetchone()
        else:
            with con.statement_lock():
                row = run_own(sql).fetchone()
    except duckdb.InterruptException:
        raise
    except duckdb.Error:
        return False
    model.__dict__["_read_only_database"] = known = row is not None and row[0] is True
    return known


def refuse_write_on_read_only(model: Any, call: str) -> None:
    """Refuse ``call`` (the user's call, as written) before it changes anything when it would write into a database
    opened read-only: the model stays as it was and later queries answer from what is stored."""
    if not database_is_read_only(model):
        return
    raise ValueError(
        f"{call} would write into the database of model {getattr(model, 'name', None)!r}, which was opened "
        "read-only: nothing was written or queued. Queries answer from what is stored; open the file read-write to "
        "write to it.")
