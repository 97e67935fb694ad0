"""Top-k shapes answered by the query splits, against the same queries written by hand in DuckDB SQL.

Run: .venv/bin/python benchmarks/topk_splits.py [rows]   (default 1,000,000 rows)
Each library run builds the split's inner concept, compiles both queries and fetches the frame.
"""

from __future__ import annotations

import sys

from harness import Ratio, median_seconds, print_table

from veldra_duckdb import Model, distinct
from veldra_duckdb.std.aggregates import desc, sum, top, top_distinct
from veldra_duckdb.types import Integer, String

ROWS = 1_000_000


def _model(rows: int):
    model = Model("bench_topk")
    item = model.Concept("Item", identify_by={"id": Integer})
    item.score = model.Property(f"{item} has {Integer:score}")
    item.category = model.Property(f"{item} has {String:category}")
    model.con.execute(
        f"INSERT INTO item SELECT i, (i * 7919) % 100003, 'c' || (i % 50) FROM range({rows}) t(i)"
    )
    return model, item


def measure(rows: int = ROWS) -> list[Ratio]:
    model, item = _model(rows)
    raw = model.con
    size = f"{rows:,}"
    cases = [
        (
            "sum over top 100 (aggregate split)",
            lambda: model.where(top(100, item.score)).select(sum(item.score)).to_df(),
            "SELECT sum(score) FROM (SELECT score FROM item ORDER BY score DESC LIMIT 100)",
        ),
        (
            "distinct of top 100 rows",
            lambda: model.where(top(100, desc(item.score))).select(distinct(item.category)).to_df(),
            "SELECT DISTINCT category FROM (SELECT category FROM item ORDER BY score DESC LIMIT 100)",
        ),
        (
            "top 100 distinct values",
            lambda: model.where(top_distinct(100, desc(item.score))).select(distinct(item.score)).to_df(),
            "SELECT DISTINCT score FROM item ORDER BY score DESC LIMIT 100",
        ),
        (
            "plain top 100 rows",
            lambda: model.where(top(100, desc(item.score))).select(item.id, item.score).to_df(),
            "SELECT id, score FROM item ORDER BY score DESC LIMIT 100",
        ),
    ]
    results = []
    for label, library, sql in cases:
        library_s = median_seconds(library)
        sql_s = median_seconds(lambda: raw.execute(sql).df())
        results.append(Ratio("topk splits", label, size, library_s, sql_s))
    return results


if __name__ == "__main__":
    print_table(measure(int(sys.argv[1]) if len(sys.argv) > 1 else ROWS))
