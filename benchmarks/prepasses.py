"""Cost of the prepasses a plan-cache miss pays, against running the same query written by hand in plain DuckDB SQL.

Run: .venv/bin/python benchmarks/prepasses.py
For three query shapes (grouped aggregate, per-aggregate threshold, bound value variable) prints the best time of
the compile road's copy and passes, of the data-frame road's copy and passes, and of the hand-written SQL fetched
into a frame by DuckDB, in microseconds, with the ratios of the passes to the SQL.
"""

import sys
import time

import duckdb
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from veldra_duckdb import Model, count, where  # noqa: E402
from veldra_duckdb.compiler.ast_clone import clone_query  # noqa: E402
from veldra_duckdb.compiler.query_prepasses import (  # noqa: E402
    auto_inject_group_keys,
    inline_nested_queries,
    materialize_ungrouped_top_sort_key_aggregates,
    rewrite_where_only_per_aggregate_filters_as_semijoin,
    run_unified_prepasses_post_unify,
    unify_primitives,
)
from veldra_duckdb.std.aggregates import sum  # noqa: E402
from veldra_duckdb.types import Float, Integer, String  # noqa: E402

ROWS = 10_000
RUNS = 300


def _model():
    model = Model("bench", require_extension=False)
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.city = model.Property(f"{customer} has {String:city}")
    purchase = model.Concept("Purchase", identify_by={"id": Integer})
    purchase.amount = model.Property(f"{purchase} has {Float:amount}")
    purchase.status = model.Property(f"{purchase} has {String:status}")
    purchase.buyer = model.Property(f"{purchase} has {Integer:buyer}")
    model.con.execute(f"INSERT INTO customer SELECT i, 'c' || (i % 20) FROM range({ROWS // 10}) t(i)")
    model.con.execute(
        f"INSERT INTO purchase SELECT i, i % 97, 's' || (i % 7), i % {ROWS // 10} FROM range({ROWS}) t(i)"
    )
    return model, customer, purchase


def _compile_road(query):
    copy = clone_query(query)
    inline_nested_queries(copy)
    rewrite_where_only_per_aggregate_filters_as_semijoin(copy)
    unify_primitives(copy)
    run_unified_prepasses_post_unify(copy)


def _frame_road(query):
    copy = clone_query(query)
    rewrite_where_only_per_aggregate_filters_as_semijoin(copy)
    auto_inject_group_keys(copy)
    materialize_ungrouped_top_sort_key_aggregates(copy)


def _best_us(run):
    best = float("inf")
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best * 1e6


def main():
    model, customer, purchase = _model()
    x = Float.ref()
    shapes = [
        ("grouped aggregate", where(purchase.buyer == customer.id).select(customer.city, count(purchase)),
         "SELECT c.city, count(*) FROM purchase p JOIN customer c ON p.buyer = c.id GROUP BY c.city"),
        ("per-aggregate threshold", where(sum(purchase.amount).per(purchase.status) > 100).select(count(purchase)),
         "SELECT count(*) FROM purchase WHERE status IN "
         "(SELECT status FROM purchase GROUP BY status HAVING sum(amount) > 100)"),
        ("bound value variable", where(purchase.amount == x, x > 60).select(purchase.id, x),
         "SELECT id, amount FROM purchase WHERE amount > 60"),
    ]
    raw = model.con
    print(f"{'shape':<26}{'compile us':>12}{'frame us':>10}{'plain SQL us':>14}{'compile/SQL':>13}{'frame/SQL':>11}")
    for name, query, sql in shapes:
        try:
            _compile_road(query)
        except duckdb.Error as exc:
            # The threshold's nested union is compiled to SQL on its own, which needs the engine's compiler.
            print(f"{name:<26} skipped: {str(exc).splitlines()[0]}")
            continue
        compile_us = _best_us(lambda: _compile_road(query))
        frame_us = _best_us(lambda: _frame_road(query))
        sql_us = _best_us(lambda: raw.execute(sql).df())
        print(f"{name:<26}{compile_us:>12.1f}{frame_us:>10.1f}{sql_us:>14.1f}"
              f"{compile_us / sql_us:>13.3f}{frame_us / sql_us:>11.3f}")


if __name__ == "__main__":
    main()
