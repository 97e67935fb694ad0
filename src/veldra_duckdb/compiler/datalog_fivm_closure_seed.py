"""The first build of a reachability view from DuckDB's own recursive closure.

A fresh view would otherwise derive its pairs one by one in the engine's text-keyed store, and then be read back into
the relation's join table. Instead the closure of the view's rules is computed once by a recursive CTE over the same
rule bodies; its pairs become the join table's rows (and its record of rule-written rows), and the engine is loaded
with the base rows and those pairs without deriving them again. A Boolean view keeps no count of derivations: it
follows a deletion by taking out what the deleted row derived and deriving again what still holds, which reads only
its base rows and its contents, so a view loaded with the fixpoint of its rules follows later writes as one that
derived it.

The closure is only used where it is the fixpoint the engine would reach: a linear recursion (the recursive rule
reads the view once, so the CTE's semi-naive rounds miss no pair), at least one base rule, and columns the engine
matches as SQL does (the engine checks, see `vesk_fivm_loadable`). Any other view is fed its tables row by row
(`feed_view`), deriving its pairs itself.
"""

from __future__ import annotations

import itertools
import re
from typing import Any

from ..loader_helpers import quote_identifier as q
from .datalog_derived_rows import record_table

_TABLE_READ = re.compile(r'\b(?:FROM|JOIN)\s+"((?:[^"]|"")+)"', re.IGNORECASE)
_closures = itertools.count(1)


def table_columns(con: Any, tables: list) -> dict:
    """{lowered table name: [(column, type), ...] in table order} for `tables`, in one catalog read: the table of the
    current database an unqualified name stands for (the current schema first), as the engine describes it."""
    rows = con.execute(
        "SELECT lower(table_name), schema_name, column_name, data_type FROM duckdb_columns() "
        "WHERE lower(table_name) IN (SELECT lower(unnest(CAST(? AS VARCHAR[])))) AND NOT internal "
        "AND database_name = current_database() "
        "ORDER BY lower(table_name), schema_name <> current_schema(), schema_name, column_index",
        [list(tables)]).fetchall()
    described: dict = {}
    schema_of: dict = {}
    for table, schema, column, data_type in rows:
        if schema_of.setdefault(table, schema) != schema:
            continue  # a table of the same name in a later schema is another table
        described.setdefault(table, []).append((column, data_type))
    return described


def is_linear(recursive_sql: str, view: str) -> bool:
    """Whether the recursive body reads the view exactly once."""
    return sum(1 for match in _TABLE_READ.finditer(recursive_sql) if match.group(1).replace('""', '"') == view) == 1


def closure_sql(view: str, source: str, target: str, types: dict, recursive_sql: str, base_sqls: list) -> str:
    """The pairs the rules derive, as a recursive CTE named as the view (which the recursive body reads), typed as
    the join table's ends."""
    bodies = " UNION ".join(f"SELECT * FROM ({sql})" for sql in [*base_sqls, recursive_sql])
    return (f"WITH RECURSIVE {q(view)}({q(source)}, {q(target)}) AS ({bodies}) "
            f"SELECT CAST({q(source)} AS {types[source]}) AS {q(source)}, "
            f"CAST({q(target)} AS {types[target]}) AS {q(target)} FROM {q(view)}")


def loadable(model: Any, view: str) -> bool:
    from .datalog_fivm_bridge import read_own

    return bool(read_own(model, "SELECT vesk_fivm_loadable(?);", [view])[0][0])


def seed_from_closure(model: Any, view: str, table: str, source: str, target: str, closure: str,
                      described: dict, bases: list) -> None:
    """Write the closure's pairs into the join table and its record (the table held no row a user wrote), then load
    the engine's view with the rows of `bases` and those pairs. The view's changes are remembered from then on."""
    from .datalog_fivm_bridge import read_own

    con = model.con
    record = record_table(table)
    pair = f"{q(source)}, {q(target)}"
    empty = con.execute(f"SELECT NOT EXISTS (SELECT 1 FROM {q(table)}) AND NOT EXISTS (SELECT 1 FROM {q(record)})"
                        ).fetchone()[0]
    if empty:
        # BY NAME: a shape the connection's edge-store upkeep leaves alone (derived links are not sent to it).
        con.execute(f"INSERT INTO {q(table)} BY NAME {closure}")
        con.execute(f"INSERT INTO {q(record)} BY NAME SELECT {pair} FROM {q(table)}")
        rows_of_view = q(table)
        scratch = None
    else:
        scratch = f"vesk_closure_rows_{next(_closures)}"
        con.execute(f"CREATE TEMP TABLE {q(scratch)} AS {closure}")
        _write_difference(con, scratch, table, source, target)
        rows_of_view = q(scratch)
    try:
        loads = [_load_rows(view, base, f"{q(base)}", [column for column, _type in described[base.lower()]])
                 for base in bases]
        loads.append(_load_rows(view, view, rows_of_view, [source, target]))
        read_own(model, "SELECT bool_and(loaded) FROM (" + " UNION ALL ".join(loads) + ")", None)
        read_own(model, "SELECT vesk_fivm_view_track(?);", [view])
    finally:
        if scratch is not None:
            try:
                con.execute(f"DROP TABLE IF EXISTS {q(scratch)}")
            except Exception:
                pass  # a transaction a failure above aborted: its rollback takes the temporary table with it


def _load_rows(view: str, table: str, rows: str, columns: list) -> str:
    from ..loader_helpers import sql_string_literal

    values = ", ".join(f"CAST({q(column)} AS VARCHAR)" for column in columns)
    return (f"SELECT vesk_fivm_load({sql_string_literal(view)}, {sql_string_literal(table)}, [{values}]) AS loaded "
            f"FROM {rows}")


def _write_difference(con: Any, rows: str, table: str, source: str, target: str) -> None:
    """Make the join table, and its record of rule-written rows, hold exactly the pairs of the temporary table
    `rows`, writing only the differences."""
    pair = f"{q(source)}, {q(target)}"
    derived = f"{q(rows)} AS v({pair})"
    match = (f"t.{q(source)} IS NOT DISTINCT FROM v.{q(source)} "
             f"AND t.{q(target)} IS NOT DISTINCT FROM v.{q(target)}")
    for written in (table, record_table(table)):
        con.execute(f"DELETE FROM {q(written)} AS t WHERE NOT EXISTS (SELECT 1 FROM {derived} WHERE {match});")
        con.execute(f"INSERT INTO {q(written)} BY NAME SELECT v.{q(source)}, v.{q(target)} FROM {derived} "
                    f"WHERE NOT EXISTS (SELECT 1 FROM {q(written)} AS t WHERE {match});")
