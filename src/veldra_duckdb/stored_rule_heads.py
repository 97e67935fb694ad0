"""What rules wrote into a database file before this process: taken back when no rule states it any more.

Rule evaluation takes out the rows and values of relations that rules wrote and no rule writes any more (after
`model.remove_rule()`, say). It knows them from what it wrote in this process, and from the file: each rule-written
table keeps the keys of its derived rows in a record table beside it, and the member columns whose values rules
wrote are listed in "vesk_rule_value_columns". A model opened over the file reads both once; a table or column that
becomes one of its own as it declares its concepts and members counts as written by its rules before, so the next
evaluation takes back what no rule it states derives (the user's own rows stay).
"""

from __future__ import annotations

from typing import Any

import duckdb

from .loader_helpers import quote_identifier

__all__ = ["adopt_stored_rule_heads", "read_stored_rule_heads", "record_value_columns"]

VALUE_RECORD = "vesk_rule_value_columns"

_HERE = "database_name = current_database() AND schema_name = current_schema()"


def read_stored_rule_heads(model: Any) -> None:
    """Read, once at start-up, the rule-written tables and value columns the model's database holds."""
    from .compiler.datalog_derived_rows import RECORD_PREFIX

    tables: set = set()
    columns: set = set()
    try:
        names = [row[0] for row in model.con.execute(
            f"SELECT table_name FROM duckdb_tables() WHERE {_HERE} AND (starts_with(table_name, ?) OR table_name = ?)",
            [RECORD_PREFIX, VALUE_RECORD]).fetchall()]
        for name in names:
            if name == VALUE_RECORD:
                columns = {(table, column) for table, column in model.con.execute(
                    f"SELECT table_name, column_name FROM {quote_identifier(VALUE_RECORD)}").fetchall()}
            else:
                tables.add(name[len(RECORD_PREFIX):])
    except duckdb.InterruptException:
        raise
    except duckdb.Error:
        pass  # a database the model cannot read its catalog from holds nothing of its rules
    if len(tables) > 0 or len(columns) > 0:
        model._stored_rule_tables = tables
        model._stored_rule_columns = columns
        model._recorded_value_columns = set(columns)


def adopt_stored_rule_heads(model: Any) -> None:
    """Count the stored rule-written tables and columns that are now the model's own as written by its rules."""
    tables = model.__dict__.get("_stored_rule_tables")
    columns = model.__dict__.get("_stored_rule_columns")
    if not tables and not columns:
        return
    from .model_tables import owned_tables

    owned = owned_tables(model)
    taken_tables = {table for table in tables if table.lower() in owned}
    taken_columns = {(table, column) for table, column in columns if table.lower() in owned}
    if len(taken_tables) == 0 and len(taken_columns) == 0:
        return
    tables -= taken_tables
    columns -= taken_columns
    model._rule_written_tables = set(getattr(model, "_rule_written_tables", None) or ()) | taken_tables
    model._rule_value_columns = set(getattr(model, "_rule_value_columns", None) or ()) | taken_columns
    model.datalog_dirty = True  # the next evaluation takes back what no rule states


def record_value_columns(model: Any, before: set, now: set) -> None:
    """Keep the file's list of rule-written value columns in step after an evaluation in which the model's rules
    wrote ``now`` and had written ``before``: the columns taken back leave it, the new ones join it. Runs inside the
    evaluation's unit, so the list changes with the values."""
    recorded = model.__dict__.get("_recorded_value_columns")
    if recorded is None:
        recorded = set()
    wanted = (recorded - (set(before) - set(now))) | set(now)
    if wanted == recorded:
        return
    con, record = model.con, quote_identifier(VALUE_RECORD)
    con.execute(f"CREATE TABLE IF NOT EXISTS {record} (table_name VARCHAR, column_name VARCHAR)")
    con.execute(f"DELETE FROM {record}")
    if len(wanted) > 0:
        con.executemany(f"INSERT INTO {record} VALUES (?, ?)", sorted(wanted))
    model._recorded_value_columns = wanted
