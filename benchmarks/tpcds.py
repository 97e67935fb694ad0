"""TPC-DS query shapes through `to_df` against DuckDB's own text of the same question on the same tables, in one run.

The shapes are those of `tests/tpcds/tpcds_model.py`: query 1 (a total per customer and store against its store's
average, written with aggregates at two grains, `q01`, and with each aggregate over references of its own, `q01_private`
and `q01_shared`, where two store-level aggregates share a customer reference), query 28 (eighteen filtered aggregates
over one reference, six sets of filters), the store-sales parts of queries 44 and 76 (a test for a missing value,
`not_(x == x)`), query 45 (an item set `key == distinct(q[0])` OR-ed with a zip code test) and query 97 (three counts
over two unions of one query each, with existence tests between them). The tables are generated once with DuckDB's
`tpcds` extension into a file database and reused (scale
from VESK_TPCDS_SCALE, default 1; file from VESK_TPCDS_DB, default /tmp/vesk_tpcds_sf<scale>.duckdb). Each side is
the best of 5 runs after one unmeasured run (the library's first run compiles and runs the identity checks of the
composite keys).

Recorded on the development container (8 shared cores, load 15-22 from other builds), SF 1, best of 5: q01 1.24x-1.43x
(before: one subquery per coarser aggregate matched back to every group, 1.5x-2.0x; its SQL alone now 1.1x-1.3x);
q01_private 1.2x-1.5x (before: every store with every customer, a correlated subquery per pair, 10.3x; its SQL
alone now 1.1x-1.2x); q01_shared 1.3x-1.5x (before: refused by the database); q28 0.9x-1.3x; q44 0.8x-1.3x; q76
1.0x-1.5x; q45 1.4x-2.1x (load 8-20; before: the item set joined under the OR, 1.6x-3.2x, and with zip codes the
addresses hold, 10 of 28 groups wrong). q97 3.3x-4.0x (load 20-32, DuckDB's threads on 3 cores; before: refused by
the database, and a count over the unions counted repeated pairs): its three counts run as one statement, but each
computes the two sets of pairs for itself, where DuckDB's full outer join computes them once (0.12 s against 0.10 s
when one WITH shares them).
Query 1 is answered through the road of top-k results read as records, which adds 4-7 ms per call at SF 1 (its plan
cache key and the rows' JSON), most of the distance between the SQL alone and `to_df`.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

from harness import Ratio, best_micros, print_table

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "tpcds"))

RUNS = 5


def _scale() -> float:
    return float(os.environ.get("VESK_TPCDS_SCALE", "1"))


def _database(scale: float) -> str:
    return os.environ.get("VESK_TPCDS_DB", f"/tmp/vesk_tpcds_sf{scale:g}.duckdb")


def _best(run) -> float:
    run()
    return best_micros(run, RUNS) / 1e6


def measure() -> list[Ratio]:
    import duckdb

    from tpcds_model import REFERENCE_SQL, SHAPES, declare, load_tpcds, tpcds_extension_file
    from veldra_duckdb.model import Model

    if tpcds_extension_file() is None:
        print("tpcds: the duckdb-extension-tpcds wheel is missing; skipped", file=sys.stderr)
        return []
    scale = _scale()
    path = _database(scale)
    if not Path(path).exists():
        with duckdb.connect(path) as con:
            load_tpcds(con, scale)
    model = Model(db_path=path)
    plain = model.con._con.cursor()
    schema = declare(model)
    size = f"SF {scale:g}"
    rows = []
    for name, build in sorted(SHAPES.items()):
        library = _best(lambda: build(schema).to_df())
        duck = _best(lambda: plain.execute(REFERENCE_SQL[name]).fetchdf())
        rows.append(Ratio("tpcds", f"{name} shape", size, library, duck))
    return rows


if __name__ == "__main__":
    print_table(measure())
