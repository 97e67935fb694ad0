"""Cost of a plan-cache hit on the query road, against the same query written by hand in plain DuckDB SQL.

Run: .venv/bin/python benchmarks/plan_cache_hit.py
Prints, for a small and a larger query over the same rows: the best time of a `to_df()` that hits the plan cache on a
query built afresh (key computation, lookup, the stored statement and the frame), of a `to_df()` rerun of one query
object (its key kept from the run before), of a `compile_query()` hit (key and lookup only), and of the hand-written
SQL fetched into a frame by DuckDB, each in microseconds, with the ratios.
"""

import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from veldra_duckdb import Model, where  # noqa: E402
from veldra_duckdb.compiler import compile_query  # noqa: E402
from veldra_duckdb.types import Integer, String  # noqa: E402

ROWS = 10_000
RUNS = 200


def _model():
    model = Model("bench")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.execute(f"INSERT INTO person SELECT i, 'p' || i, i % 90 FROM range({ROWS}) t(i)")
    return model, person


def _best_us(run):
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times) * 1e6, statistics.median(times) * 1e6


def _cases(person):
    def small():
        p = person.ref()
        return where(p.age == 42).select(p.name)

    def larger():
        p = person.ref()
        return where(p.age > 10, p.age < 80, p.name != "p7").select(p.name.alias("n"), p.age.alias("a"), p.id)

    return [
        ("small (one filter)", small, "SELECT name FROM person WHERE age = 42"),
        ("larger (three filters)", larger,
         "SELECT name AS n, age AS a, id FROM person WHERE age > 10 AND age < 80 AND name <> 'p7'"),
    ]


def _timings(model, build, sql):
    """Best and median microseconds of a to_df hit, a to_df rerun of one query, a compile_query hit and the plain SQL
    into a frame."""
    raw = model.con._con  # the DuckDB connection itself, without the proxy
    build().to_df()  # the miss that fills the cache
    compile_query(build())
    kept = build()
    return (_best_us(lambda: build().to_df()), _best_us(kept.to_df), _best_us(lambda: compile_query(build())),
            _best_us(lambda: raw.execute(sql).df()))


def measure():
    """Rows of the shared ratio table: best times of a to_df hit against the plain SQL into a frame."""
    from harness import Ratio

    model, person = _model()
    rows = []
    for label, build, sql in _cases(person):
        hit, rerun, _, plain = _timings(model, build, sql)
        rows.append(Ratio("plan_cache_hit", f"to_df hit, {label}", f"{ROWS} rows", hit[0] / 1e6, plain[0] / 1e6))
        rows.append(
            Ratio("plan_cache_hit", f"to_df rerun, {label}", f"{ROWS} rows", rerun[0] / 1e6, plain[0] / 1e6)
        )
    return rows


def main():
    model, person = _model()
    print(f"{ROWS} rows, best of {RUNS} runs (median in brackets), microseconds")
    for label, build, sql in _cases(person):
        hit, rerun, compiled, plain = _timings(model, build, sql)
        print(
            f"{label:24s} to_df hit {hit[0]:8.0f} ({hit[1]:.0f})   rerun {rerun[0]:8.0f} ({rerun[1]:.0f})   "
            f"compile_query hit {compiled[0]:7.0f} ({compiled[1]:.0f})   plain SQL {plain[0]:8.0f} ({plain[1]:.0f})   "
            f"ratio to_df/plain {hit[0] / plain[0]:.2f}, rerun/plain {rerun[0] / plain[0]:.2f}"
        )


if __name__ == "__main__":
    main()
