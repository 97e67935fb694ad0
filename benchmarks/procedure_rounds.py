"""Cost of a procedure loop round against the same statements run on a plain DuckDB connection.

Run: .venv/bin/python benchmarks/procedure_rounds.py
A loop assigns `dist = dist + 1` over N nodes (create source table, clear, keyed update: the three statements of an
assign, the writes in one transaction) and tests a break condition, for a fixed number of rounds. The right-hand
side SQL is given directly (compiling happens once, when the statement is recorded, and is not part of a round).
Prints the time per round for both and their ratio.

Recorded on the development container (Python 3.11, 8 shared cores, other builds running):
    nodes     procedure round   plain round   ratio
    1000          22 ms            6.4 ms      3.5
    100000        57 ms           33 ms        1.8
Most of the difference is the connection proxy's upkeep after each statement (incremental-view lookups, each a
catalog query of its own), not the procedure layer.
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import duckdb  # noqa: E402

from veldra_duckdb import compiler, procedural  # noqa: E402
from veldra_duckdb.model import Model  # noqa: E402
from veldra_duckdb.types import Integer  # noqa: E402

ROUNDS = 50
SOURCE = "SELECT id AS c0, dist + 1 AS c1 FROM node"
BREAK = "SELECT 1 AS one WHERE FALSE"


def _procedure_round_seconds(nodes):
    answers = iter([SOURCE, BREAK])
    compiler.compile_query = lambda query, for_sql_text=False: next(answers)
    procedural.MAX_LOOP_ITERATIONS = ROUNDS
    model = Model(require_extension=False)
    node = model.Concept("Node", identify_by={"id": Integer})
    node.dist = model.Property(f"{node} has {Integer:dist}")
    model.con.execute(f"INSERT INTO node SELECT range AS id, 0 AS dist FROM range({nodes})")
    start = time.perf_counter()
    try:
        with model.procedure(node.dist) as p:
            with p.loop():
                p.assign(node.ref().dist(0))
                p.break_if(node.ref().id < 0)
    except RuntimeError:
        pass
    elapsed = time.perf_counter() - start
    assert model.con.execute("SELECT min(dist) FROM node").fetchone()[0] == ROUNDS
    model.con.close()
    return elapsed / ROUNDS


def _plain_round_seconds(nodes):
    con = duckdb.connect()
    con.execute("CREATE TABLE node (id BIGINT PRIMARY KEY, dist BIGINT)")
    con.execute(f"INSERT INTO node SELECT range AS id, 0 AS dist FROM range({nodes})")
    start = time.perf_counter()
    for _ in range(ROUNDS):
        con.execute(f'CREATE OR REPLACE TEMP TABLE "src" AS {SOURCE};')
        con.execute("BEGIN TRANSACTION")
        con.execute('UPDATE "node" SET "dist" = NULL;')
        con.execute('UPDATE "node" SET "dist" = __src.c1 FROM "src" AS __src WHERE "node"."id" = __src.c0;')
        con.execute("COMMIT")
        con.execute(f"SELECT EXISTS ({BREAK})").fetchone()
    elapsed = time.perf_counter() - start
    con.close()
    return elapsed / ROUNDS


def main():
    print(f"{'nodes':>8} {'procedure round':>17} {'plain round':>13} {'ratio':>7}")
    for nodes in (1000, 100000):
        proc = _procedure_round_seconds(nodes)
        plain = _plain_round_seconds(nodes)
        print(f"{nodes:>8} {proc * 1000:>14.2f} ms {plain * 1000:>10.2f} ms {proc / plain:>7.2f}")


if __name__ == "__main__":
    main()
