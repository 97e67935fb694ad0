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

The last case times the same query right after a query over a new union (the union's concept is registered while
it compiles), on a table the model adopted without a primary key, whose identity check is a GROUP BY over all of it.
Before union concepts were left out of the checks' state, the union made the next query check every identity again
(the plain SQL query taking 16-20 ms, as it returns two thirds of the million ids):
    after a union query (adopted rows)   1000000   122.0 ms per query   ratio 6.2
and after:
    after a union query (adopted rows)   1000000    15.8 ms per query   ratio 0.9-1.1
"""

from __future__ import annotations

import duckdb
from harness import Ratio, median_seconds, print_table

from veldra_duckdb import union, where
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


def _sql_seconds(size: int, repeats: int) -> float:
    con = duckdb.connect()
    con.execute(f"CREATE TABLE person AS SELECT range AS id, range % 90 AS age FROM range({size})")
    seconds = median_seconds(lambda: con.execute(QUERY_SQL).df(), repeats=repeats)
    con.close()
    return seconds


ADOPTED_SIZE = 1_000_000


def _after_union_seconds(repeats: int = 9) -> float:
    """Median time of the query run right after a query over a union that no earlier query used."""
    import statistics
    import time

    model = Model()
    model.con.execute(f"CREATE TABLE person AS SELECT range AS id, range % 90 AS age FROM range({ADOPTED_SIZE})")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Integer:age}")
    query = where(person.age > 30).select(person.id)
    query.to_df()
    times = []
    for round_ in range(repeats):
        low = where(person.age < 1 + round_, person.id < 100).select(person.id.alias("x"))
        high = where(person.age > 88, person.id < 100).select(person.id.alias("x"))
        pair = union(low, high)
        model.select(pair[0]).to_df()
        start = time.perf_counter()
        query.to_df()
        times.append(time.perf_counter() - start)
    model.con.close()
    return statistics.median(times)


def measure() -> list[Ratio]:
    sql = _sql_seconds(SIZE, 15)
    rows = [Ratio("requirements", case, str(SIZE), _library_seconds(case), sql) for case in CASES]
    rows.append(Ratio("requirements", "after a union query (adopted rows)", str(ADOPTED_SIZE),
                      _after_union_seconds(), _sql_seconds(ADOPTED_SIZE, 9)))
    return rows


if __name__ == "__main__":
    print_table(measure())
