"""Cost of the prepasses a plan-cache miss pays, against running the same query written by hand in plain DuckDB SQL.

Run: .venv/bin/python benchmarks/prepasses.py
For three query shapes (grouped aggregate, per-aggregate threshold, bound value variable) prints the best time of
the compile road's copy and passes, of the data-frame road's copy and passes, and of the hand-written SQL fetched
into a frame by DuckDB, in microseconds, with the ratios of the passes to the SQL.
"""

import sys

import duckdb
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from harness import best_micros, purchases_model  # noqa: E402

from veldra_duckdb import count, where  # noqa: E402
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
from veldra_duckdb.types import Float  # noqa: E402

ROWS = 10_000
RUNS = 300


def _best_of_runs(run):
    return best_micros(run, RUNS)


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


def main():
    model, customer, purchase = purchases_model(ROWS)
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
        compile_us = _best_of_runs(lambda: _compile_road(query))
        frame_us = _best_of_runs(lambda: _frame_road(query))
        sql_us = _best_of_runs(lambda: raw.execute(sql).df())
        print(f"{name:<26}{compile_us:>12.1f}{frame_us:>10.1f}{sql_us:>14.1f}"
              f"{compile_us / sql_us:>13.3f}{frame_us / sql_us:>11.3f}")


if __name__ == "__main__":
    main()
