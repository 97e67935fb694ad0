"""The 22 TPC-H queries through `to_df` against DuckDB's own query texts on the same tables, in one run.

The tables are generated once with DuckDB's `tpch` extension into a file database and reused (scale from
VESK_TPCH_SCALE, default 1; file from VESK_TPCH_DB, default /tmp/vesk_tpch_sf<scale>.duckdb). Each side is the best
of 5 runs; the library's first run (compile included) is reported apart, as its own row against the cached run.
Some queries are also run as written the other natural way (`tests/tpch/tpch_phrasings.py`, "second phrasing"); the
geometric mean is printed for the first phrasing and for the set with those queries in their second phrasing.

Recorded on the development container (8 shared cores, other builds running), SF 1: geometric mean 1.07x-1.21x
over three runs; the highest were q11 (1.4x-2.1x: the per-part sum joins Part for a key the foreign key already
holds) and q02 (1.3x-1.9x, a 20 ms query). A model's first query also runs every identity check once (q01's first
run: about 0.5 s more, the lineitem identity check). With the second phrasings, one run: 1.09x for the first set
(highest q11 1.67x) and 1.12x with the second phrasings in (highest q17 1.93x, a 27-47 ms query whose DuckDB time
alone varied by 1.7x between runs); before the key narrowing and the per-order condition, q17 written the second
way took 12x and q18 3.3x.
Since results hold every number exactly, q01 runs at 2.5x (81 ms against 32 ms; about 1.1x when that column came back rounded): its sum_charge
is a DECIMAL(38,6) whose values float64 would round, so the statement runs a second time reading that column as text
(src/veldra_duckdb/result_frames.py); the whole set then gives 1.19x-1.22x.
"""

from __future__ import annotations

import math
import os
import sys
import time
from pathlib import Path

from harness import Ratio, print_table

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "tpch"))

RUNS = 5


def _scale() -> float:
    return float(os.environ.get("VESK_TPCH_SCALE", "1"))


def _database(scale: float) -> str:
    return os.environ.get("VESK_TPCH_DB", f"/tmp/vesk_tpch_sf{scale:g}.duckdb")


def _best(run) -> float:
    best = math.inf
    for _ in range(RUNS):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def measure() -> list[Ratio]:
    import duckdb

    from tpch_model import QUERIES, declare, load_tpch
    from tpch_phrasings import PHRASINGS
    from veldra_duckdb.model import Model

    scale = _scale()
    path = _database(scale)
    if not Path(path).exists():
        with duckdb.connect(path) as con:
            load_tpch(con, scale)
    model = Model(db_path=path)
    plain = model.con._con.cursor()
    load_tpch(plain, scale)
    schema = declare(model)
    size = f"SF {scale:g}"
    rows = []
    for number, build in sorted(QUERIES.items()):
        text = plain.execute("SELECT query FROM tpch_queries() WHERE query_nr = ?", [number]).fetchone()[0]
        start = time.perf_counter()
        build(schema).to_df()
        first = time.perf_counter() - start
        library = _best(lambda: build(schema).to_df())
        duck = _best(lambda: plain.execute(text).fetchdf())
        rows.append(Ratio("tpch", f"q{number:02d}", size, library, duck))
        rows.append(Ratio("tpch", f"q{number:02d} first run vs cached", size, first, library))
    for number, build in sorted(PHRASINGS.items()):
        text = plain.execute("SELECT query FROM tpch_queries() WHERE query_nr = ?", [number]).fetchone()[0]
        build(schema).to_df()
        library = _best(lambda: build(schema).to_df())
        duck = _best(lambda: plain.execute(text).fetchdf())
        rows.append(Ratio("tpch", f"q{number:02d} second phrasing", size, library, duck))
    first = [row.ratio for row in rows if row.case[3:] == ""]
    second = {row.case[:3]: row.ratio for row in rows if row.case.endswith("second phrasing")}
    both = [second.get(row.case, row.ratio) for row in rows if row.case[3:] == ""]
    for label, ratios in (("first phrasing", first), ("second phrasing where written", both)):
        geomean = math.exp(sum(math.log(r) for r in ratios) / len(ratios))
        print(f"tpch {size} {label}: geometric mean {geomean:.2f}x over {len(ratios)} queries, "
              f"highest {max(ratios):.2f}x", file=sys.stderr)
    return rows


if __name__ == "__main__":
    print_table(measure())
