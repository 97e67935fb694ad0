"""Cost of the immediate writes of a define without conditions against the same writes on a plain DuckDB connection.

Run: .venv/bin/python benchmarks/immediate_writes.py
Two writes over N looked-up entities (keys given as one list, so no query runs): a member value for every entity
(one parameterised UPDATE sent with N parameter rows) and one edge per entity (one INSERT OR IGNORE with N rows).
The plain side runs the same statements with executemany inside one transaction, as the define does.
Prints the time per write for both and their ratio.

Recorded on the development container (Python 3.11, 8 shared cores, other builds running):
    entities   write     define       plain    ratio
        100   member     99 ms        94 ms    1.05
        100    edges    437 ms       428 ms    1.02
       2000   member   1978 ms      1991 ms    0.99
       2000    edges  10320 ms     10842 ms    0.95
The define adds nothing measurable; the time is DuckDB's executemany, which runs one statement per parameter row.
"""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import duckdb  # noqa: E402

from veldra_duckdb.model import Model  # noqa: E402
from veldra_duckdb.types import Integer  # noqa: E402

REPEATS = 5


def _model_seconds(n):
    model = Model()
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    team = model.Concept("Team", identify_by={"tid": Integer})
    model.Relationship("{Concept:Person} plays for {Concept:Team}")
    model.con.execute(f"INSERT INTO person SELECT range, NULL FROM range({n})")
    model.con.execute("INSERT INTO team VALUES (1)")
    keys = list(range(n))
    start = time.perf_counter()
    for round_ in range(REPEATS):
        model.where().define(person.lookup(pid=keys).age(round_))
    member = (time.perf_counter() - start) / REPEATS
    start = time.perf_counter()
    for _ in range(REPEATS):
        model.where().define(person.plays_for(person.lookup(pid=keys), team.lookup(tid=[1] * n)))
    edges = (time.perf_counter() - start) / REPEATS
    assert model.con.execute("SELECT count(*) FROM person WHERE age = ?", [REPEATS - 1]).fetchone()[0] == n
    model.con.close()
    return member, edges


def _plain_seconds(n):
    con = duckdb.connect()
    con.execute("CREATE TABLE person (pid BIGINT PRIMARY KEY, age BIGINT)")
    con.execute("CREATE TABLE plays (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    con.execute(f"INSERT INTO person SELECT range, NULL FROM range({n})")
    start = time.perf_counter()
    for round_ in range(REPEATS):
        con.execute("BEGIN TRANSACTION")
        con.executemany('UPDATE "person" SET "age" = ? WHERE "pid" = ?', [(round_, str(k)) for k in range(n)])
        con.execute("COMMIT")
    member = (time.perf_counter() - start) / REPEATS
    start = time.perf_counter()
    for _ in range(REPEATS):
        con.execute("BEGIN TRANSACTION")
        con.executemany('INSERT OR IGNORE INTO "plays" VALUES (?, ?)', [(str(k), "1") for k in range(n)])
        con.execute("COMMIT")
    edges = (time.perf_counter() - start) / REPEATS
    con.close()
    return member, edges


def main():
    print(f"{'entities':>9} {'write':>7} {'define':>11} {'plain':>11} {'ratio':>7}")
    for n in (100, 2000):
        model_times, plain_times = _model_seconds(n), _plain_seconds(n)
        for label, ours, plain in zip(("member", "edges"), model_times, plain_times):
            print(f"{n:>9} {label:>7} {ours * 1000:>8.1f} ms {plain * 1000:>8.1f} ms {ours / plain:>7.2f}")


if __name__ == "__main__":
    main()
