"""Two recursive sums over a bill of materials: the quantity each part needs of every part below it (a sum over
paths of products, kept on a link) and the gross requirement of each part (its orders plus the sum over its users of
their gross requirement times the line's quantity), against the same sums in DuckDB's own WITH RECURSIVE.

Each case runs in a child process under an address-space cap (VESK_BENCH_BOM_CAP_GB, default 8), which reports its
wall time and its peak resident memory. Parts form four levels; each part above the last uses two of the next level.
Sizes: VESK_BENCH_BOM_PARTS (default "2000,5000,20000,50000").

Where the library's time goes (2,000 parts, one evaluation): about 0.2 s in DuckDB running the rounds, 0.07 s compiling
the four rules, 0.03 s syncing the engine's catalog, 0.03 s writing back; the first evaluation of a process also pays
for importing the compiler's modules (0.06 s from bytecode, about 0.1 s when Python compiles them from source). Both
sums are linear in what they recurse through (each rule multiplies the recursive value in once), so after the first
round each round joins only what the round before added: the paths one step longer, the contributions one level
further down. The round that confirms nothing moved joins the last level alone. A link table with a primary key is
read as it is, not as its distinct rows. At 50,000 parts writing 200,000 derived links into their keyed table takes
about 0.15 s of that size's time.

Medians of five runs, seconds (library / SQL), before and after interleaved, machine load 12-21 throughout:
  parts     before          after
  2,000     0.60 / 0.019    0.41 / 0.019
  5,000     0.65 / 0.024    0.47 / 0.024
  20,000    1.02 / 0.051    0.64 / 0.051
  50,000    1.83 / 0.114    1.07 / 0.114
Peak resident memory: library 235 MB (2,000) to 345 MB (50,000), was 245-440 MB; SQL 180-225 MB. "After": the link
and member sums take their rounds over the newest paths and contributions alone.
"""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
import time

from harness import Ratio

LEVELS = 4

SQL = (
    "WITH RECURSIVE paths(a, c, w) AS (SELECT src, dst, qty FROM uses UNION ALL "
    "SELECT p.a, u.dst, p.w * u.qty FROM paths p JOIN uses u ON u.src = p.c), "
    "needs AS (SELECT a, c, sum(w) AS total FROM paths GROUP BY a, c), "
    "ordered AS (SELECT part, sum(n) AS n FROM orders GROUP BY part) "
    "SELECT (SELECT count(*) FROM needs), (SELECT sum(total) FROM needs), "
    "(SELECT sum(g) FROM (SELECT o.part AS p, o.n AS g FROM ordered o UNION ALL "
    "SELECT nd.c, o.n * nd.total FROM ordered o JOIN needs nd ON nd.a = o.part))"
)


def _uses(parts: int):
    size = parts // LEVELS
    for level in range(LEVELS - 1):
        for i in range(size):
            a = level * size + i + 1
            for j in {i, (7 * i + 3) % size}:
                yield a, (level + 1) * size + j + 1, float(1 + (i + j) % 3)


def _orders(parts: int):
    size = parts // LEVELS
    return [(k, 1 + k % size, float(1 + k % 5)) for k in range(size)]


def _load(con, parts: int, uses_table: str, orders_sql: str) -> None:
    """The links and orders written in one statement each, from frames (the load is not measured)."""
    import pandas as pd

    con.register("bench_uses", pd.DataFrame(list(_uses(parts)), columns=["src", "dst", "qty"]))
    con.register("bench_orders", pd.DataFrame(_orders(parts), columns=["oid", "part", "n"]))
    con.execute(f"INSERT INTO {uses_table} SELECT src, dst, qty FROM bench_uses")
    con.execute(f"{orders_sql} SELECT oid, part, n FROM bench_orders")
    con.unregister("bench_uses")
    con.unregister("bench_orders")


def _library(parts: int) -> tuple[float, list]:
    from veldra_duckdb.model import Model
    from veldra_duckdb.std import aggregates as agg
    from veldra_duckdb.types import Float, Integer

    model = Model()
    part = model.Concept("Part", identify_by={"id": Integer})
    order = model.Concept("Order", identify_by={"oid": Integer})
    order.part = model.Property(f"{order} has {Integer:part}")
    order.n = model.Property(f"{order} has {Float:n}")
    part.gross = model.Property(f"{part} has {Float:gross}")
    model.Relationship(f"{part} uses {part:uses} qty {Float:qty}")
    model.Relationship(f"{part} needs {part:needs} total {Float:total}")
    con = model.con
    con.execute(f"INSERT INTO part (id) SELECT range FROM range(1, {parts + 1})")
    _load(con, parts, "rel_part_uses_part", 'INSERT INTO "order" (oid, part, n)')
    start = time.perf_counter()
    a, b, c, o = part.ref(), part.ref(), part.ref(), order.ref()
    q, q2 = Float.ref("q"), Float.ref("q2")
    model.where(a.uses(c, q)).define(a.needs(c, agg.sum(q)))
    model.where(a.uses(b, q), part.needs(b, c, q2)).define(part.needs(a, c, agg.sum(q * q2)))
    model.where(o.part == a.id).define(a.gross(agg.sum(o.n)))
    model.where(a.uses(b, q)).define(b.gross(agg.sum(a.gross * q)))
    got = con.execute("SELECT (SELECT count(*) FROM rel_part_needs_part), (SELECT sum(total) FROM "
                      "rel_part_needs_part), (SELECT sum(gross) FROM part)").fetchall()[0]
    return time.perf_counter() - start, list(got)


def _sql(parts: int) -> tuple[float, list]:
    import duckdb

    con = duckdb.connect()
    con.execute("CREATE TABLE uses (src BIGINT, dst BIGINT, qty DOUBLE)")
    con.execute("CREATE TABLE orders (oid BIGINT, part BIGINT, n DOUBLE)")
    _load(con, parts, "uses", "INSERT INTO orders")
    start = time.perf_counter()
    got = con.execute(SQL).fetchall()[0]
    return time.perf_counter() - start, list(got)


def _child(road: str, parts: int, cap_gb: float) -> dict:
    """Runs one road in a child process under the cap; its seconds, peak resident MB and answer, or its failure."""
    run = subprocess.run([sys.executable, __file__, road, str(parts), str(cap_gb)], capture_output=True, text=True)
    lines = run.stdout.strip().splitlines()
    if run.returncode != 0 or not lines:
        return {"failed": (run.stderr.strip().splitlines() or ["killed"])[-1]}
    return json.loads(lines[-1])


def measure() -> list[Ratio]:
    cap = float(os.environ.get("VESK_BENCH_BOM_CAP_GB", "8"))
    out = []
    for parts in (int(p) for p in os.environ.get("VESK_BENCH_BOM_PARTS", "2000,5000,20000,50000").split(",")):
        lib, sql = _child("library", parts, cap), _child("sql", parts, cap)
        size = f"{parts:,} parts"
        for road, result in (("library", lib), ("sql", sql)):
            if "failed" in result:
                print(f"{size}, {road}: failed under a {cap:g} GB cap: {result['failed'][:200]}", file=sys.stderr)
            else:
                print(f"{size}, {road}: {result['seconds']:.2f} s, peak {result['peak_mb']:.0f} MB, "
                      f"answer {result['answer']}", file=sys.stderr)
        if "failed" not in lib and "failed" not in sql:
            out.append(Ratio("bill_of_materials_sums", "two recursive sums vs WITH RECURSIVE", size,
                             lib["seconds"], sql["seconds"]))
    return out


if __name__ == "__main__" and len(sys.argv) == 4:
    road, parts, cap_gb = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    cap = int(cap_gb * 2**30)
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    seconds, answer = (_library if road == "library" else _sql)(parts)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"seconds": seconds, "peak_mb": peak, "answer": answer}))
elif __name__ == "__main__":
    from harness import print_table

    print_table(measure())
