"""Cost of writing a query's text AST, against running the same query written by hand in plain DuckDB SQL.

Run: .venv/bin/python benchmarks/serializer.py
For three query shapes (filter and projection, grouped aggregate beside a scalar one, a wide filter of forty
conditions) prints the best time of `serialize_query` and of the hand-written SQL fetched into a frame by DuckDB, in
microseconds, with the ratio of the serializer to the SQL.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

from harness import best_micros, purchases_model  # noqa: E402

from veldra_duckdb import count, where  # noqa: E402
from veldra_duckdb.compiler.ast_serializer_query import serialize_query  # noqa: E402

ROWS = 10_000
RUNS = 300


def _best_of_runs(run):
    return best_micros(run, RUNS)


def main():
    model, customer, purchase = purchases_model(ROWS)
    c, p = customer.ref(), purchase.ref()
    wide = [p.amount != float(i) for i in range(40)]
    shapes = [
        (
            "filter and projection",
            where(p.amount > 50, p.status == "s1").select(p.id, p.amount),
            "SELECT id, amount FROM purchase WHERE amount > 50 AND status = 's1'",
        ),
        (
            "grouped and scalar counts",
            where(p.buyer == c.id).select(c.city, count(p).per(c.city), count(p)),
            "SELECT c.city, count(*) AS n, (SELECT count(*) FROM purchase) AS total FROM purchase p JOIN customer c "
            "ON p.buyer = c.id GROUP BY c.city",
        ),
        (
            "forty conditions",
            where(*wide).select(p.id),
            "SELECT id FROM purchase WHERE " + " AND ".join(f"amount <> {float(i)}" for i in range(40)),
        ),
    ]
    print(f"{'shape':<28}{'serialize us':>14}{'plain SQL us':>14}{'ratio':>8}")
    for name, query, sql in shapes:
        serialize = _best_of_runs(lambda: serialize_query(query))
        plain = _best_of_runs(lambda: model.con.execute(sql).df())
        print(f"{name:<28}{serialize:>14.1f}{plain:>14.1f}{serialize / plain:>8.2f}")


if __name__ == "__main__":
    main()
