"""Incremental views: a reachability view kept in step through the model's connection, against recomputing it.

One-row insert, one-row delete and a 10,000-row INSERT ... SELECT on the edge table through the proxy (the engine
propagates the written rows into the view, a set in one statement) against DuckDB's own WITH RECURSIVE over the same
table. Also prints the view state's memory per base row.
Size: VESK_BENCH_IVM_EDGES edges (default 1,000,000) in chains of two edges, so the closure stays 1.5x the edges.

The same through rules: a reachability rule kept as a view (the model's enable_fivm_bridge) against the same rule
evaluated in full, each write followed by the query that brings the relation up to date. Sizes:
VESK_BENCH_IVM_RULE_EDGES edges, comma-separated (default 20,000 and 100,000), again in chains of two.

The first build of a closure kept as a view, on a file database: the links of a four-level bill of materials (5,000
parts, 5,826 links, 12,957 pairs below a part; the sizes in parts are VESK_BENCH_IVM_FIRST_PARTS, default 5,000 and
50,000, the larger 58,125 links and 126,875 pairs), the two rules declared on loaded data and then the first query,
views on and off, against DuckDB's own WITH RECURSIVE over the same links in a file database of its own (counted, and
written into a table). Runs alternate between the roads; medians of VESK_BENCH_IVM_FIRST_RUNS (default 5).
Measured on a shared 15-core machine at load average 14-16, three alternating runs of each tree, medians of seven:
the view derived in the engine one pair at a time, then copied back: views on 217, 226, 242 ms; the view built from
DuckDB's recursive query over its rules (written straight into the join table, the engine loaded with the base rows
and the pairs without deriving them): 139, 142, 143 ms. Views off 93-104 ms on both; WITH RECURSIVE 10-14 ms, into a
table 15-20 ms. So the first build kept as a view is about 12x the CTE (it was 20x; views off 8-9x). Where one warm
first build with views on now goes (statement timings through the connection, one run): the recursive query written
into the primary-keyed join table 29-45 ms (the query about 20, the keyed write about 13), loading the engine's view
with 24,000 rows 21-33 ms, COMMIT 11-16 ms, creating the view with both rules in one call 4.5-9 ms (two calls and
four catalog look-ups, 15 ms, before), the catalog look-ups of the pass 14 ms (which link tables lack a key, asked
twice at 4.5 ms, the tables' columns in one read at 3 ms), the record of rule-written rows 2 ms.

How it scales (same generator, 40 to 200,000 parts; medians of three, load average 5-11): with 40 parts (152 pairs)
views on take 86 ms, views off 71, WITH RECURSIVE 8: about 80 ms of a first build is fixed (the defines, compiling
the rules, the catalog look-ups above, the view's creation, the commit), so at 5,826 links the ratio is mostly fixed
cost. From there on the cost per pair: at 232,500 links (507,500 pairs) the recursive query alone takes 270-350 ms
(its joins with the parts table included), writing its pairs into the keyed join table another 450 ms and the COMMIT
430 ms (DuckDB builds the key's index twice for rows a transaction inserts: at the insert, and at the commit into the
table's own index; the same write without the key costs 1/15th of that), and loading the engine's view (its base
rows and the pairs, each kept as text) 990 ms, 1 us a row, when all loads ran one after the other.
Before and after the loads into the view's different relations (the parts, the links, the pairs) ran side by side
and the head-row SQL of rules a view keeps was no longer compiled for rule evaluation, alternating runs of both trees
(medians; load average 8-11 at 5,826 links, 8 at 58,125, 5 at 232,500):
  5,826 links:   views on 146 -> 128 ms, views off 104-112, WITH RECURSIVE 11-12, into a table 16-18;
                 views on 12.0x -> 11.5x WITH RECURSIVE, 8.1x -> 7.8x the CTE into a table.
  58,125 links:  views on 578 -> 521 ms, views off 321-327, WITH RECURSIVE 60-71, into a table 80;
                 7.2x -> 6.4x the CTE into a table.
  232,500 links: views on 2,743 -> 2,148 ms, views off 1,224-1,430, WITH RECURSIVE 269-274, into a table 314-317;
                 10.2x -> 7.9x WITH RECURSIVE, 8.7x -> 6.9x the CTE into a table (the engine's load 1,450 -> 800 ms
                 for a million rows measured alone).
At every size views off takes less than views on: its rows reach the same keyed table, and it has no engine view to
load. What is left is per pair: the keyed write and its commit (DuckDB's) and the engine's load.
"""

from __future__ import annotations

import itertools
import os
import sys
import time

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
    ] + measure_rules() + measure_first_build()


def _bill_of_materials_links(parts: int = 5000) -> str:
    """The links of four levels of parts: each part above the last uses the part below it and, for 11 of every 20,
    a second one."""
    size = parts // 4
    links = []
    for level in range(3):
        for i in range(size):
            for j in sorted({i} | ({(7 * i + 3) % size} if i % 20 < 11 else set())):
                links.append(f"({level * size + i + 1}, {(level + 1) * size + j + 1})")
    return ", ".join(links)


_first_build_runs = itertools.count(1)
CLOSURE_OF_USES = ("WITH RECURSIVE r(s, t) AS (SELECT src, dst FROM uses UNION "
                   "SELECT r.s, u.dst FROM r JOIN uses u ON r.t = u.src) ")


def _first_build(road: str, values: str, directory: str, parts: int = 5000) -> tuple[float, int]:
    """Seconds of the first build on a file database of its own, and the number of pairs it holds."""
    import duckdb

    from veldra_duckdb import JoinTable
    from veldra_duckdb.model import Model
    from veldra_duckdb.types import Integer

    # A file of its own each run: a model closed on a file still hears of the writes of a later model of that file.
    path = os.path.join(directory, f"{next(_first_build_runs)}.db")
    if road.startswith("sql"):
        con = duckdb.connect(path)
        con.execute("CREATE TABLE uses(src BIGINT, dst BIGINT)")
        con.execute(f"INSERT INTO uses VALUES {values}")
        start = time.perf_counter()
        if road == "sql into a table":
            con.execute(f"CREATE TABLE below AS {CLOSURE_OF_USES} SELECT * FROM r")
            pairs = con.execute("SELECT count(*) FROM below").fetchone()[0]
        else:
            pairs = con.execute(f"{CLOSURE_OF_USES} SELECT count(*) FROM r").fetchone()[0]
    else:
        model = Model(db_path=path)
        model.enable_fivm_bridge = road == "views on"
        part = model.Concept("Part", identify_by={"pid": Integer})
        part.uses = model.Relationship(f"{part} uses {part:child}", mapped_to=JoinTable("uses", "src", "dst"))
        part.below = model.Relationship(f"{part} has below {part:sub}", mapped_to=JoinTable("below", "s", "t"))
        con = model.con
        con.execute(f"INSERT INTO part (pid) SELECT range FROM range(1, {parts + 1})")
        con.execute(f"INSERT INTO uses VALUES {values}")
        start = time.perf_counter()
        a, b, c = part.ref(), part.ref(), part.ref()
        model.where(part.uses(a, b)).define(part.below(a, b))
        model.where(part.below(a, b), part.uses(b, c)).define(part.below(a, c))
        pairs = con.execute("SELECT count(*) FROM below").fetchone()[0]
    seconds = time.perf_counter() - start
    con.close()
    os.remove(path)
    return seconds, pairs


def measure_first_build() -> list[Ratio]:
    sizes = os.environ.get("VESK_BENCH_IVM_FIRST_PARTS", "5000,50000")
    return [ratio for parts in sizes.split(",") for ratio in _measure_first_build_at(int(parts))]


def _measure_first_build_at(parts: int) -> list[Ratio]:
    import statistics
    import tempfile

    runs = int(os.environ.get("VESK_BENCH_IVM_FIRST_RUNS", "5"))
    values = _bill_of_materials_links(parts)
    roads = ("views on", "views off", "sql", "sql into a table")
    times = {road: [] for road in roads}
    counted = set()
    with tempfile.TemporaryDirectory() as directory:
        for road in roads:
            _first_build(road, values, directory, parts)  # unmeasured: the package's first use of each road
        for _ in range(runs):
            for road in roads:
                seconds, pairs = _first_build(road, values, directory, parts)
                counted.add(pairs)
                times[road].append(seconds)
    assert len(counted) == 1 and (parts != 5000 or counted == {12957}), (parts, counted)
    median = {road: statistics.median(seconds) for road, seconds in times.items()}
    size = f"{values.count('(') :,} links"
    print(f"incremental_views: first build of {size} ({counted.pop():,} pairs) at load {os.getloadavg()[0]:.1f}: "
          + ", ".join(f"{road} {seconds * 1e3:.0f} ms" for road, seconds in median.items()), file=sys.stderr)
    return [
        Ratio("incremental_views", "first build kept as a view vs WITH RECURSIVE", size, median["views on"],
              median["sql"]),
        Ratio("incremental_views", "first build, views off vs WITH RECURSIVE", size, median["views off"],
              median["sql"]),
        Ratio("incremental_views", "first build kept as a view vs CTE into a table", size, median["views on"],
              median["sql into a table"]),
    ]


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
