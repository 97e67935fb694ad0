"""Which rows of a rule-written table the rules put there, and which a user wrote.

Links and entities share their tables with rows written directly (facts, loads, plain SQL). Each such table has a
record table beside it, "vesk_rule_derived_<table>", holding the keys of the rows that rule evaluation inserted (or
an incremental view kept for the relation copied in: such a view reads no row a user wrote, so while the table holds
one, rule evaluation derives the relation instead). An
evaluation starts from the table's other rows (the user's, which the rules read as given facts), derives again, and
writes the difference: recorded rows no longer derived are deleted, new ones inserted and recorded, and a created
entity's stated values follow its source. A row the user wrote keeps its place even when the rules derive it too.
"""

from __future__ import annotations

from typing import Any

from ..loader_helpers import quote_identifier
from .table_storage_repair import insert_rows

RECORD_PREFIX = "vesk_rule_derived_"


def record_table(table: str) -> str:
    """The unquoted name of the table recording the rule-written keys of ``table``."""
    return RECORD_PREFIX + table


def _match(columns: list, left: str, right: str) -> str:
    """Row match on ``columns`` between two aliases, NULLs matching NULLs."""
    return " AND ".join(f"{left}.{quote_identifier(c)} IS NOT DISTINCT FROM {right}.{quote_identifier(c)}"
                        for c in columns)


def ensure_record(con: Any, table: str, keys: list) -> str:
    """The quoted record table of ``table``, created (empty, typed like the keys) when missing."""
    record = quote_identifier(record_table(table))
    cols = ", ".join(quote_identifier(k) for k in keys)
    con.execute(f"CREATE TABLE IF NOT EXISTS {record} AS SELECT {cols} FROM {quote_identifier(table)} LIMIT 0")
    return record


def user_rows_sql(table: str, keys: list) -> str:
    """The rows of ``table`` that no rule evaluation wrote (the record table must exist)."""
    record = quote_identifier(record_table(table))
    return (f"SELECT * FROM {quote_identifier(table)} AS t WHERE NOT EXISTS "
            f"(SELECT 1 FROM {record} AS d WHERE {_match(keys, 'd', 't')})")


def write_derived(con: Any, table: str, copy: str, keys: list, columns: list, fresh_name: str) -> None:
    """Bring ``table`` in step with ``copy`` (its user rows plus what the rules derive now), using temporary tables
    named from ``fresh_name`` (the caller drops ``fresh_name`` itself).

    ``keys`` identify a row, ``columns`` are the columns the rules write (the keys among them). Rows are inserted
    BY NAME, a shape the connection's edge-store upkeep leaves alone (derived links are not sent to it), and counted
    back (see `insert_rows`).
    """
    real, record, work = quote_identifier(table), quote_identifier(record_table(table)), quote_identifier(copy)
    key_list = ", ".join(quote_identifier(k) for k in keys)
    cols = ", ".join(quote_identifier(c) for c in columns)
    if _is_empty(con, real) and _is_empty(con, record):
        # Nothing written before: every row of the copy is derived now. Rows go in in key order: a keyed table's index
        # takes them far faster so.
        insert_rows(con, table, columns, work, keys)
        con.execute(f"INSERT INTO {record} BY NAME SELECT {key_list} FROM {work}")
        return
    derived = quote_identifier(fresh_name + "_keys")
    # The keys derived now: the copy's keys that are not a user row's.
    con.execute(
        f"CREATE TEMP TABLE {derived} AS SELECT {key_list} FROM {work} AS c WHERE NOT EXISTS "
        f"(SELECT 1 FROM {real} AS t WHERE {_match(keys, 't', 'c')} AND NOT EXISTS "
        f"(SELECT 1 FROM {record} AS d WHERE {_match(keys, 'd', 't')}))")
    try:
        con.execute(f"DELETE FROM {real} AS t WHERE EXISTS (SELECT 1 FROM {record} AS d WHERE "
                    f"{_match(keys, 'd', 't')}) AND NOT EXISTS (SELECT 1 FROM {derived} AS n WHERE "
                    f"{_match(keys, 'n', 't')})")
        values = [c for c in columns if c not in keys]
        if len(values) > 0:
            update_values(con, table, f"{work} AS c", _match(keys, "c", "t"), values,
                          f"EXISTS (SELECT 1 FROM {record} AS d WHERE {_match(keys, 'd', 't')})")
        added = quote_identifier(fresh_name)
        con.execute(f"CREATE TEMP TABLE {added} AS SELECT {cols} FROM {work} AS c WHERE EXISTS (SELECT 1 FROM "
                    f"{derived} AS n WHERE {_match(keys, 'n', 'c')}) AND NOT EXISTS (SELECT 1 FROM {real} AS t "
                    f"WHERE {_match(keys, 't', 'c')})")
        insert_rows(con, table, columns, added, keys)
        con.execute(f"DELETE FROM {record} AS d WHERE NOT EXISTS (SELECT 1 FROM {derived} AS n WHERE "
                    f"{_match(keys, 'n', 'd')})")
        con.execute(f"INSERT INTO {record} BY NAME SELECT {key_list} FROM {derived} AS n WHERE NOT EXISTS "
                    f"(SELECT 1 FROM {record} AS d WHERE {_match(keys, 'd', 'n')})")
    except BaseException:
        try:
            con.execute(f"DROP TABLE IF EXISTS {derived}")
        except Exception:
            pass  # a failure that aborted the transaction: its roll back drops the table, and the failure is told
        raise
    con.execute(f"DROP TABLE IF EXISTS {derived}")


def update_values(con: Any, table: str, source: str, match: str, columns: list, only: str | None = None,
                  params: list | None = None) -> None:
    """Set ``columns`` of the rows of ``table`` (alias t) to those of their row in ``source`` (a table or subquery
    with its alias c, the row found by ``match``) where any differs, on rows that also meet ``only`` when given.
    ``params`` are those of one copy of ``source``.

    When incremental views read ``table``, the write is a plain UPDATE whose values come from subqueries: the
    connection can read which rows that shape writes, so the views follow it. UPDATE ... FROM, which it cannot
    read, is kept for tables no view reads, where it is the faster shape.
    """
    differs = " OR ".join(f"t.{quote_identifier(c)} IS DISTINCT FROM c.{quote_identifier(c)}" for c in columns)
    views_read = getattr(con, "views_read", None)
    if views_read is not None and not views_read(table):
        assigned = ", ".join(f"{quote_identifier(c)} = c.{quote_identifier(c)}" for c in columns)
        where, copies = f"{match} AND ({differs})", 1
        tail = f" FROM {source}"
    else:
        assigned = ", ".join(f"{quote_identifier(c)} = (SELECT c.{quote_identifier(c)} FROM {source} WHERE {match} "
                             f"LIMIT 1)" for c in columns)
        where, copies = f"EXISTS (SELECT 1 FROM {source} WHERE {match} AND ({differs}))", len(columns) + 1
        tail = ""
    if only is not None:
        where += f" AND {only}"
    sql = f"UPDATE {quote_identifier(table)} AS t SET {assigned}{tail} WHERE {where}"
    if params is None:
        con.execute(sql)
    else:
        con.execute(sql, list(params) * copies)  # one set of parameters for each time ``source`` is read


def _is_empty(con: Any, quoted: str) -> bool:
    return con.execute(f"SELECT count(*) FROM (SELECT 1 FROM {quoted} LIMIT 1)").fetchone()[0] == 0


def clear_unwritten(con: Any, gone: set) -> None:
    """Take out the rule-written rows of the tables in ``gone`` (written by this model's rules before, by none now):
    the rows recorded as rule-written, by evaluation or by an incremental view. Tables other models' rules write are
    not this model's to clear."""
    for table in sorted(gone):
        name = record_table(table)
        keys = [row[0] for row in con.execute(
            "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND schema_name = current_schema() "
            "ORDER BY column_index", [name]).fetchall()]
        if len(keys) == 0:
            continue  # nothing recorded
        exists = con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = ? AND "
                             "schema_name = current_schema()", [table]).fetchone()[0] > 0
        record = quote_identifier(name)
        if exists:
            con.execute(f"DELETE FROM {quote_identifier(table)} AS t WHERE EXISTS (SELECT 1 FROM {record} AS d "
                        f"WHERE {_match(keys, 'd', 't')})")
        con.execute(f"DROP TABLE {record}")


def clear_unwritten_values(con: Any, columns: set) -> None:
    """Take the rule-written values out of the member columns ``(table, column)`` that rules wrote and no rule writes
    any more: each recorded key gets back the value a user stated for it, or none. A column written before values
    were recorded holds no value known to be stated, and is emptied."""
    from .datalog_derived_values import restore_stated

    for table, column in sorted(columns):
        present = con.execute("SELECT count(*) FROM duckdb_columns() WHERE table_name = ? AND column_name = ? AND "
                              "schema_name = current_schema()", [table, column]).fetchone()[0]
        if present == 0:
            continue  # the member's table or column has gone since
        if restore_stated(con, table, column, drop=True):
            continue
        con.execute(f"UPDATE {quote_identifier(table)} SET {quote_identifier(column)} = NULL WHERE "
                    f"{quote_identifier(column)} IS NOT NULL")
