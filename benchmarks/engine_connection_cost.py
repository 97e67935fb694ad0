"""Cost of the engine's connection per call: a foreign-key check through the engine against the same check in SQL.

Run: .venv/bin/python benchmarks/engine_connection_cost.py
`vesk_register_fk` opens a connection of the engine's own for the call, runs its two checks (the referenced
column is unique; no child value lacks a parent) and closes the connection. The SQL side runs the same two
queries on the caller's connection. The gap on tiny tables is the fixed cost of a call through the engine;
on larger tables the checks themselves dominate.

Recorded on the development container (8 shared cores, other builds running; medians of 21 calls):
    10 child rows        engine 10.7 ms, SQL  7.7 ms   ratio 1.38
    100000 child rows    engine 29.0 ms, SQL 16.0 ms   ratio 1.81
The engine that kept one connection from load on measured 12.3 ms against 12.0 ms on 10 rows in the same
session: opening and closing a connection costs about 0.01 ms (a DuckDB cursor), lost in the noise of the
catalog look-up (duckdb_constraints()) that dominates the check.
"""

from __future__ import annotations

from pathlib import Path

import duckdb
from harness import Ratio, median_seconds, print_table

_EXTENSION = Path(__file__).resolve().parents[1] / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"
SIZES = (10, 100_000)

_UNIQUE_SQL = (
    "SELECT count(*) FROM duckdb_constraints() WHERE database_name = current_database() "
    "AND schema_name = current_schema() AND lower(table_name) = 'parent' "
    "AND constraint_type IN ('PRIMARY KEY', 'UNIQUE') AND len(constraint_column_names) = 1 "
    "AND lower(constraint_column_names[1]) = 'id'"
)
_ORPHANS_SQL = (
    "SELECT count(*), min(c.pid) FROM child AS c WHERE c.pid IS NOT NULL "
    "AND NOT EXISTS (SELECT 1 FROM parent AS p WHERE p.id = c.pid)"
)


def _database(size: int) -> duckdb.DuckDBPyConnection:
    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"LOAD '{_EXTENSION}'")
    con.execute("CREATE TABLE parent(id INTEGER PRIMARY KEY)")
    con.execute(f"INSERT INTO parent SELECT range FROM range({max(size // 10, 1)})")
    con.execute(f"CREATE TABLE child AS SELECT (range % {max(size // 10, 1)})::INTEGER AS pid FROM range({size})")
    return con


def _ratio(size: int) -> Ratio:
    con = _database(size)
    engine = median_seconds(
        lambda: con.execute("SELECT vesk_register_fk('child', 'pid', 'parent', 'id')").fetchall(), repeats=21
    )
    direct = median_seconds(
        lambda: (con.execute(_UNIQUE_SQL).fetchall(), con.execute(_ORPHANS_SQL).fetchall()), repeats=21
    )
    con.close()
    return Ratio("engine connection", "foreign-key check", str(size), engine, direct)


def measure() -> list[Ratio]:
    return [_ratio(size) for size in SIZES]


if __name__ == "__main__":
    print_table(measure())
