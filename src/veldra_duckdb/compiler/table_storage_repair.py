"""Inserting rule-written rows into a keyed table whose storage may have lost track of its own rows, and rebuilding it.

DuckDB (1.5) can leave a keyed table's stored data damaged when a COMMIT fails after the transaction appended rows
to it (an ALTER TABLE of a table the same transaction updated fails so). Once the file is closed and opened again, the
first rows appended to that table are counted by its key index but are not read back once committed: the INSERT
reports them stored, the transaction that made it shows them, a scan after its COMMIT does not, and inserting their
keys again is refused as a duplicate.

Rows the rules write go in through `insert_rows`, which notes how many rows the table holds after them. The unit that
committed them counts again (`check_after_commit`): a table that lost rows is rebuilt (fresh storage with the same
definition and indexes, holding the rows it shows) and `StorageRebuilt` tells the evaluation to run again, which puts
the lost rows back. A duplicate refused on a key the table does not show is the same damage, met before the COMMIT.
"""

from __future__ import annotations

from typing import Any

import duckdb

from ..loader_helpers import quote_identifier


class DamagedTableStorage(ValueError):
    """A table's stored data lost rows inserted into it (``table``), and the rules' rows are not all stored."""

    def __init__(self, message: str, table: str | None = None) -> None:
        super().__init__(message)
        self.table = table


class StorageRebuilt(DamagedTableStorage):
    """Tables that lost rows the rules wrote were rebuilt: the evaluation must run again to put the rows back."""


_COUNTED = "_rule_rows_counted"


def _count(con: Any, quoted: str) -> int:
    return con.execute(f"SELECT count(*) FROM {quoted}").fetchone()[0]


def _inserted(result: Any) -> int:
    rows = result.fetchall()
    if len(rows) == 0 or rows[0][0] is None:
        return 0
    return int(rows[0][0])


def _match(columns: list, left: str, right: str) -> str:
    return " AND ".join(f"{left}.{quote_identifier(c)} IS NOT DISTINCT FROM {right}.{quote_identifier(c)}"
                        for c in columns)


def insert_rows(con: Any, table: str, columns: list, source: str, keys: list) -> None:
    """Insert the rows of ``source`` (a quoted table holding no key ``table`` shows) into ``table``, by name, in key
    order, and note the rows the table then holds, for `check_after_commit`."""
    real = quote_identifier(table)
    cols = ", ".join(quote_identifier(c) for c in columns)
    key_list = ", ".join(quote_identifier(k) for k in keys)
    before = _count(con, real)
    try:
        inserted = _inserted(con.execute(f"INSERT INTO {real} BY NAME SELECT {cols} FROM {source} ORDER BY {key_list}"))
    except duckdb.ConstraintException as exc:
        if "duplicate key" not in str(exc).lower():
            raise
        # Every key inserted is one the table does not show: its key index holds a row that is not stored.
        raise DamagedTableStorage(
            f"The rules could not store their rows in table {table!r}: DuckDB refused one as a duplicate of a key no "
            f"row of the table holds ({exc}). The table's stored data is damaged (DuckDB leaves it so when a COMMIT "
            "fails after rows were added to the table, and it shows once the database is opened again). Rebuild the "
            f"table (CREATE TABLE a copy AS SELECT * FROM {table}, DROP TABLE {table}, create it again with its key and "
            "copy the rows back) and evaluate again.", table) from exc
    after = _count(con, real)
    if after != before + inserted:
        raise DamagedTableStorage(
            f"The rules could not store their rows in table {table!r}: DuckDB reported {inserted} inserted, and the "
            f"table holds {after - before} more rows than before.", table)
    counted = getattr(con, "__dict__", None)
    if counted is not None:
        counted.setdefault(_COUNTED, {})[table] = after


def take_counts(con: Any) -> dict | None:
    """{table: rows it held} after the rows `insert_rows` wrote through ``con`` in the open transaction, forgotten."""
    return getattr(con, "__dict__", {}).pop(_COUNTED, None)


def forget_counts(con: Any) -> None:
    """The transaction that wrote the counted rows did not commit them, or a new one begins."""
    take_counts(con)


def check_after_commit(model: Any, counted: dict | None, con: Any) -> None:
    """After the COMMIT of the rows `counted` (see `take_counts`): rebuild, on ``con``, each table that holds fewer
    rows than it did inside the transaction and raise `StorageRebuilt`; a table rebuilt before that loses rows again
    is refused."""
    if counted is None:
        return
    lost = [table for table, rows in sorted(counted.items()) if _count(con, quote_identifier(table)) != rows]
    if len(lost) == 0:
        return
    rebuilt = model.__dict__.setdefault("_tables_rebuilt_for_lost_rows", set())
    again = [table for table in lost if table in rebuilt]
    if len(again) > 0:
        raise DamagedTableStorage(
            f"The rules' rows in table {again[0]!r} were committed but DuckDB does not read all of them back, even "
            "after the table was rebuilt with fresh storage: what the rules derive there is incomplete.", again[0])
    for table in lost:
        rebuild_alone(con, table)
        rebuilt.add(table)
    raise StorageRebuilt(f"Tables that lost committed rows were rebuilt: {', '.join(lost)}.", lost[0])


def check_after_callers_commit(model: Any, proxy: Any, raw: Any) -> None:
    """After the caller's COMMIT of a transaction the rules wrote rows in: a table that lost them is rebuilt and the
    rules are due again; one that cannot be rebuilt, or loses them again, is recorded as a refused evaluation, so
    that queries reading what the rules derive are refused in its words."""
    if model is None:
        forget_counts(proxy)
        return
    try:
        check_after_commit(model, take_counts(proxy), raw)
    except StorageRebuilt:
        model.datalog_dirty = True
        model._datalog_data_dirty = True
    except DamagedTableStorage as exc:
        from ..failed_evaluation import record_failure
        from ..held_rules import warn_user

        record_failure(model, exc, whole=True)
        model.datalog_dirty = True
        warn_user(str(exc))


def rebuild_after_refusal(model: Any, con: Any, error: BaseException) -> None:
    """After a unit's roll back on ``error``: when it is a refused duplicate of a key the table does not show, rebuild
    that table (once) and raise `StorageRebuilt`."""
    if not isinstance(error, DamagedTableStorage) or isinstance(error, StorageRebuilt) or error.table is None:
        return
    rebuilt = model.__dict__.setdefault("_tables_rebuilt_for_lost_rows", set())
    if error.table in rebuilt:
        return
    rebuild_alone(con, error.table)
    rebuilt.add(error.table)
    raise StorageRebuilt(f"Table {error.table!r} held keys of rows it does not store, and was rebuilt.",
                         error.table) from error


def rebuild_alone(con: Any, table: str) -> None:
    """`rebuild_table` in a transaction of its own."""
    con.execute("BEGIN TRANSACTION")
    try:
        rebuild_table(con, table)
    except BaseException:
        con.execute("ROLLBACK")
        raise
    con.execute("COMMIT")


def rebuild_table(con: Any, table: str) -> None:
    """Give ``table`` fresh storage: its rows as a scan shows them, under the same definition and indexes."""
    args = [table]
    where = "table_name = ? AND schema_name = current_schema() AND database_name = current_database()"
    found = con.execute(f"SELECT sql FROM duckdb_tables() WHERE {where}", args).fetchall()
    if len(found) != 1 or found[0][0] is None:
        raise DamagedTableStorage(f"Table {table!r} lost rows inserted into it, and its definition cannot be read "
                                  "to rebuild it.", table)
    referencing = [name for (name,) in con.execute(
        "SELECT DISTINCT table_name FROM duckdb_constraints() WHERE constraint_type = 'FOREIGN KEY' AND "
        "referenced_table = ? AND schema_name = current_schema() AND database_name = current_database() AND "
        "table_name <> ?", [table, table]).fetchall()]
    if len(referencing) > 0:
        raise DamagedTableStorage(
            f"Table {table!r} lost rows inserted into it (its stored data is damaged: DuckDB leaves it so when a "
            "COMMIT fails after rows were added to it), and cannot be rebuilt here: foreign keys of "
            f"{', '.join(repr(n) for n in sorted(referencing))} refer to it. Rebuild it and evaluate again.", table)
    indexes = [sql for (sql,) in con.execute(f"SELECT sql FROM duckdb_indexes() WHERE {where} AND sql IS NOT NULL",
                                             args).fetchall()]
    stored = [name for (name,) in con.execute(
        f"SELECT column_name FROM duckdb_columns() WHERE {where} ORDER BY column_index", args).fetchall()]
    cols = ", ".join(quote_identifier(c) for c in stored)
    real = quote_identifier(table)
    kept = quote_identifier(f"vesk_rebuild_{table}")
    con.execute(f"CREATE TEMP TABLE {kept} AS SELECT {cols} FROM {real}")
    con.execute(f"DROP TABLE {real}")
    con.execute(found[0][0])
    for sql in indexes:
        con.execute(sql)
    con.execute(f"INSERT INTO {real} ({cols}) SELECT {cols} FROM {kept}")
    con.execute(f"DROP TABLE {kept}")
