"""Shared measuring and reporting of the benchmarks: library road against hand-written DuckDB SQL, one run.

A benchmark module offers `measure() -> list[Ratio]`; `run_all.py` prints every module's rows in one table.
"""

from __future__ import annotations

import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))


@dataclass
class Ratio:
    benchmark: str
    case: str
    size: str
    library_s: float
    sql_s: float

    @property
    def ratio(self) -> float:
        return self.library_s / self.sql_s if self.sql_s > 0 else float("inf")


def median_seconds(run: Callable[[], object], repeats: int = 5, warmup: int = 1) -> float:
    """Median wall time of `run` over `repeats` calls after `warmup` unmeasured calls."""
    for _ in range(warmup):
        run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def print_table(rows: list[Ratio]) -> None:
    print(f"{'benchmark':<18}{'case':<38}{'size':>12}{'library ms':>13}{'SQL ms':>11}{'ratio':>8}")
    for row in rows:
        print(f"{row.benchmark:<18}{row.case:<38}{row.size:>12}{row.library_s * 1e3:>13.3f}"
              f"{row.sql_s * 1e3:>11.3f}{row.ratio:>8.2f}")


def best_micros(run: Callable[[], object], runs: int) -> float:
    """Best wall time of `run` over `runs` calls, in microseconds."""
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best * 1e6


def purchases_model(rows: int):
    """Customers in 20 cities and `rows` purchases (amount, status, buyer), declared without the engine's queries."""
    from veldra_duckdb import Model
    from veldra_duckdb.types import Float, Integer, String

    model = Model("bench", require_extension=False)
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.city = model.Property(f"{customer} has {String:city}")
    purchase = model.Concept("Purchase", identify_by={"id": Integer})
    purchase.amount = model.Property(f"{purchase} has {Float:amount}")
    purchase.status = model.Property(f"{purchase} has {String:status}")
    purchase.buyer = model.Property(f"{purchase} has {Integer:buyer}")
    model.con.execute(f"INSERT INTO customer SELECT i, 'c' || (i % 20) FROM range({rows // 10}) t(i)")
    model.con.execute(
        f"INSERT INTO purchase SELECT i, i % 97, 's' || (i % 7), i % {rows // 10} FROM range({rows}) t(i)"
    )
    return model, customer, purchase
