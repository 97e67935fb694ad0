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
