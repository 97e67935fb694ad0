"""Incremental views: a reachability view kept in step through the model's connection, against recomputing it.

One-row insert, one-row delete and a 10,000-row INSERT ... SELECT on the edge table through the proxy (the engine
propagates the written rows into the view, a set in one statement) against DuckDB's own WITH RECURSIVE over the same
table. Also prints the view state's memory per base row.
Size: VESK_BENCH_IVM_EDGES edges (default 1,000,000) in chains of two edges, so the closure stays 1.5x the edges.

The same through rules: a reachability rule kept as a view (the model's enable_fivm_bridge) against the same rule
evaluated in full, each write followed by the query that brings the relation up to date. Sizes:
VESK_BENCH_IVM_RULE_EDGES edges, comma-separated (default 20,000 and 100,000), again in chains of two.
"""

from __future__ import annotations

import os
import sys

from harness import Ratio, median_seconds

SET_ROWS = 10_000
RECOMPUTE = (
    "WITH RECURSIVE r(s, d) AS (SELECT src, dst FROM edge UNION SELECT r.s, e.dst FROM r JOIN edge e ON r.d = e.src) "
    "SELECT count(*) FROM r"
)


def _resident_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def measure() -> list[Ratio]:
    from veldra_duckdb.fivm import fivm_bulk_load
    from veldra_duckdb.model import Model

    edges = int(os.environ.get("VESK_BENCH_IVM_EDGES", "1000000"))
    chains = edges // 2
    model = Model()
    con = model.con
    con.execute("CREATE TABLE edge(src BIGINT, dst BIGINT)")
    con.execute(
        f"INSERT INTO edge SELECT 3 * i + k, 3 * i + k + 1 FROM range({chains}) t(i), range(2) u(k)"
    )
    con.execute("""SELECT vesk_create_incremental_view_recursive('reach', '"src" BIGINT, "dst" BIGINT',
                   'SELECT r.src, e.dst FROM reach AS r JOIN edge AS e ON r.dst = e.src', 'boolean')""").fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', 'SELECT e.src, e.dst FROM edge e')").fetchall()
    before = _resident_bytes()
    fivm_bulk_load(con, "reach", "edge")
    per_row = (_resident_bytes() - before) / max(edges, 1)
    view_rows = con.execute("SELECT count(*) FROM vesk_fivm_view('reach')").fetchone()[0]
    assert view_rows == con.execute(RECOMPUTE).fetchone()[0]

    counter = iter(range(10**9))

    def insert_one():
        n = next(counter)
        con.execute("INSERT INTO edge VALUES (?, ?)", [3 * chains + 2 * n, 3 * chains + 2 * n + 1])

    def delete_one():
        n = next(counter)
        con.execute("DELETE FROM edge WHERE src = ?", [3 * (n % chains) + 1])

    blocks = iter(range(10**6))

    def insert_set():
        first = 3 * chains + 2 * 10**6 + 3 * SET_ROWS * next(blocks)
        con.execute(f"INSERT INTO edge SELECT {first} + 3 * i, {first} + 3 * i + 1 FROM range({SET_ROWS}) t(i)")

    recompute = lambda: con.execute(RECOMPUTE).fetchone()  # noqa: E731
    size = f"{edges:,} edges"
    insert_s = median_seconds(insert_one, repeats=9)
    recompute_s = median_seconds(recompute, repeats=3)
    delete_s = median_seconds(delete_one, repeats=3)
    set_s = median_seconds(insert_set, repeats=3)
    print(f"incremental_views: view state {per_row:.0f} bytes per base row ({view_rows:,} view rows)",
          file=sys.stderr)
    con.close()
    return [
        Ratio("incremental_views", "one-row insert vs WITH RECURSIVE", size, insert_s, recompute_s),
        Ratio("incremental_views", "one-row delete vs WITH RECURSIVE", size, delete_s, recompute_s),
        Ratio("incremental_views", f"{SET_ROWS:,}-row insert vs WITH RECURSIVE", size, set_s, recompute_s),
    ] + measure_rules()


def _rule_model(edges: int, bridged: bool):
    from veldra_duckdb import JoinTable
    from veldra_duckdb.model import Model
    from veldra_duckdb.types import Integer

    model = Model()
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "s", "t"))
    chains = edges // 2
    model.con.execute(f"INSERT INTO node SELECT range FROM range({3 * chains + 2 * 10**4})")
    model.con.execute(f"INSERT INTO edge SELECT 3 * i + k, 3 * i + k + 1 FROM range({chains}) t(i), range(2) u(k)")
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    return model, chains


def measure_rules() -> list[Ratio]:
    sizes = os.environ.get("VESK_BENCH_IVM_RULE_EDGES", "20000,100000")
    return [ratio for edges in sizes.split(",") for ratio in _measure_rules_at(int(edges))]


def _measure_rules_at(edges: int) -> list[Ratio]:
    timings = {}
    for bridged in (True, False):
        model, chains = _rule_model(edges, bridged)
        con = model.con
        count = lambda: con.execute("SELECT count(*) FROM reach").fetchone()[0]  # noqa: E731
        assert count() == 3 * chains
        counter = iter(range(10**4))

        def insert_one():
            n = next(counter)
            con.execute("INSERT INTO edge VALUES (?, ?)", [3 * chains + 2 * n, 3 * chains + 2 * n + 1])
            count()

        def delete_one():
            n = next(counter)
            con.execute("DELETE FROM edge WHERE src = ?", [3 * (n % chains) + 1])
            count()

        timings[bridged] = (median_seconds(insert_one, repeats=5), median_seconds(delete_one, repeats=5))
        con.close()
    size = f"{edges:,} edges"
    return [
        Ratio("incremental_views", "rule kept as a view: one-row insert vs rule evaluation", size,
              timings[True][0], timings[False][0]),
        Ratio("incremental_views", "rule kept as a view: one-row delete vs rule evaluation", size,
              timings[True][1], timings[False][1]),
    ]


if __name__ == "__main__":
    from harness import print_table

    print_table(measure())
