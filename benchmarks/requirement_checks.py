"""Cost of the requirement checks that run before every query, against the same query in plain DuckDB SQL.

Run: .venv/bin/python benchmarks/requirement_checks.py
One query (people older than 30) over N people, answered with no requirement, with one comparison requirement
(recompiled and run before each query) and with one uniqueness requirement (its stored SQL run before each query).

Recorded on the development container (Python 3.11, 8 shared cores, other builds running), 10000 people, the
plain SQL query taking 1.0 ms:
    no requirement        2.0 ms per query   ratio  2.0
    one require(...)     12.4 ms per query   ratio 12.6
    one unique(...)      15.4 ms per query   ratio 15.7
A check takes its SQL out of the model's constraints and puts it back, which marks the schema dirty, so every
query with a requirement also resyncs the engine's catalog and starts with an empty plan cache.
"""

from __future__ import annotations

import duckdb
from harness import Ratio, median_seconds, print_table

from veldra_duckdb import where
from veldra_duckdb.model import Model
from veldra_duckdb.std.constraints import unique
from veldra_duckdb.types import Integer

SIZE = 10000
QUERY_SQL = "SELECT id FROM person WHERE age > 30"
CASES = ("no requirement", "one require(...)", "one unique(...)")


def _library_seconds(case: str) -> float:
    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.execute(f"INSERT INTO person SELECT range, range % 90 FROM range({SIZE})")
    if case == CASES[1]:
        model.require("non_negative", person.age >= 0)
    elif case == CASES[2]:
        unique(person.id, person.age)
    seconds = median_seconds(lambda: where(person.age > 30).select(person.id).to_df(), repeats=15)
    model.con.close()
    return seconds


def _sql_seconds() -> float:
    con = duckdb.connect()
    con.execute(f"CREATE TABLE person AS SELECT range AS id, range % 90 AS age FROM range({SIZE})")
    seconds = median_seconds(lambda: con.execute(QUERY_SQL).df(), repeats=15)
    con.close()
    return seconds


def measure() -> list[Ratio]:
    sql = _sql_seconds()
    return [Ratio("requirements", case, str(SIZE), _library_seconds(case), sql) for case in CASES]


if __name__ == "__main__":
    print_table(measure())
