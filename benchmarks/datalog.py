"""Recursive rules against DuckDB's own recursive CTEs on the same data in the same run.

- transitive closure of sparse random graphs: declare, load, one `define` of the two rules, read the closure;
  against `WITH RECURSIVE ... UNION`;
- shortest distances from one node (the tropical semiring) against a recursive CTE that keeps the MIN per node;
- after one new edge, settling the closure again against recomputing it from scratch;
- the closure narrowed to one start node by a query that binds it (magic sets), against a recursive CTE from that
  node and against evaluating the whole closure.

Sizes: 10k and 100k edges (VESK_BENCH_LARGE=1 adds 1M).
"""

from __future__ import annotations

import os
import time

import duckdb
import numpy as np
import pandas as pd

from harness import Ratio, print_table

CLOSURE_SQL = """
WITH RECURSIVE reach(s, t) AS (
    SELECT s, t FROM edges
    UNION
    SELECT reach.s, edges.t FROM reach JOIN edges ON reach.t = edges.s
)
SELECT s, t FROM reach
"""

SHORTEST_SQL = """
WITH RECURSIVE dist(n, d) USING KEY (n) AS (
    SELECT {source}, 0.0::DOUBLE
    UNION
    SELECT e.t, MIN(dist.d + e.w) FROM dist JOIN edges e ON dist.n = e.s
    LEFT JOIN recurring.dist AS best ON best.n = e.t
    GROUP BY e.t, best.d
    HAVING best.d IS NULL OR MIN(dist.d + e.w) < best.d
)
SELECT n, d FROM dist
"""


def _edges(count: int, nodes_per_edge: float = 2.0, seed: int = 1) -> pd.DataFrame:
    """A random graph; with twice as many nodes as edges the closure stays near linear in size."""
    rng = np.random.default_rng(seed)
    nodes = int(nodes_per_edge * count)
    frame = pd.DataFrame({"s": rng.integers(0, nodes, count), "t": rng.integers(0, nodes, count)})
    frame = frame.drop_duplicates().reset_index(drop=True)
    frame["w"] = rng.random(len(frame))
    return frame


def _timed(run) -> tuple:
    start = time.perf_counter()
    result = run()
    return time.perf_counter() - start, result


def _model(edges: pd.DataFrame, weighted: bool):
    from veldra_duckdb import Model
    from veldra_duckdb.types import Float, Integer

    os.environ.pop("VESK_DB_PATH", None)
    model = Model()
    node = model.Concept("Node", identify_by={"nid": Integer})
    model.Relationship("{Concept:Node} links to {Concept:Node}")
    model.Relationship("{Concept:Node} reaches {Concept:Node}")
    if weighted:
        model.Concept("Edge", identify_by={"eid": Integer})
        model.Property("{Concept:Edge} has {Primitive:Integer:src}")
        model.Property("{Concept:Edge} has {Primitive:Integer:dst}")
        model.Property("{Concept:Edge} has {Primitive:Float:w}")
        model.Property("{Concept:Node} has {Primitive:Float:dist}")
    model.con.register("bench_edges", edges)
    nodes = int(max(edges["s"].max(), edges["t"].max())) + 1
    model.con.execute(f"INSERT INTO node (nid) SELECT range FROM range({nodes})")
    if weighted:
        model.con.execute("INSERT INTO edge (eid, src, dst, w) SELECT row_number() OVER (), s, t, w FROM bench_edges")
    else:
        model.con.execute("INSERT INTO rel_node_links_to_node SELECT s, t FROM bench_edges")
    return model, node


def _library_closure(edges: pd.DataFrame):
    model, node = _model(edges, weighted=False)
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links_to(a, b)).define(node.reaches(a, b))
    model.where(node.reaches(a, b), node.links_to(b, c)).define(node.reaches(a, c))
    x, y = node.ref(), node.ref()
    frame = model.where(node.reaches(x, y)).select(x.nid, y.nid).to_df()
    return model, node, frame


def _sql(edges: pd.DataFrame, statement: str) -> pd.DataFrame:
    con = duckdb.connect()
    con.register("bench_frame", edges)
    con.execute("CREATE TABLE edges AS SELECT * FROM bench_frame")
    frame = con.execute(statement).df()
    con.close()
    return frame


REACHABLE_SQL = """
WITH RECURSIVE reach(t) AS (
    SELECT t FROM edges WHERE s = {source}
    UNION
    SELECT edges.t FROM reach JOIN edges ON reach.t = edges.s
)
SELECT t FROM reach
"""


def _far_reaching_start(edges: pd.DataFrame) -> int:
    """Of the first sources, the one reaching the most nodes."""
    candidates = [int(s) for s in edges["s"].iloc[:40]]
    return max(candidates, key=lambda s: len(_sql(edges, REACHABLE_SQL.replace("{source}", str(s)))))


def _bound_closure_passes(edges: pd.DataFrame, start: int) -> tuple:
    """Seconds of one rule evaluation narrowed to ``start``'s rows, and of one evaluating every row, each on a
    model whose rules were never evaluated; with the rows reached from ``start``."""
    from veldra_duckdb.compiler.datalog_compiler import evaluate_datalog_rules

    times = []
    reached = None
    for narrowed in (True, False):
        model, node = _model(edges, weighted=False)
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(node.links_to(a, b)).define(node.reaches(a, b))
        model.where(node.links_to(a, b), node.reaches(b, c)).define(node.reaches(a, c))
        x, y = node.ref(), node.ref()
        query = model.where(node.reaches(x, y), x.id == start).select(y.nid)
        seconds, _ = _timed(lambda: evaluate_datalog_rules(model, query if narrowed else None))
        times.append(seconds)
        if narrowed:
            reached = model.con._con.execute("SELECT count(*) FROM rel_node_reaches_node WHERE source_id = ?",
                                             [start]).fetchone()[0]
        model.con.close()
    return times[0], times[1], reached


def _library_shortest(edges: pd.DataFrame, source: int):
    from veldra_duckdb.std import aggregates as agg

    model, node = _model(edges, weighted=True)
    edge = model._concepts["Edge"]
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == source).define(a.dist(0.0))
    model.where(e.src == a.nid, e.dst == b.nid).define(b.dist(agg.min(a.dist + e.w)))
    x = node.ref()
    frame = model.where(x.dist >= 0).select(x.nid, x.dist).to_df()
    model.con.close()
    return frame


def measure() -> list:
    import veldra_duckdb  # noqa: F401  (imported before any timing: loading the package is not the work measured)

    sizes = [10_000, 100_000] + ([1_000_000] if os.environ.get("VESK_BENCH_LARGE") == "1" else [])
    out = []
    for size in sizes:
        edges = _edges(size)
        sql_s, expected = _timed(lambda: _sql(edges, CLOSURE_SQL))
        lib_s, (model, node, got) = _timed(lambda: _library_closure(edges))
        assert len(got) == len(expected), (len(got), len(expected))
        out.append(Ratio("datalog", "transitive closure", f"{size // 1000}k edges", lib_s, sql_s))
        s, t = int(edges["t"].iloc[0]), int(edges["s"].iloc[1])
        new_edge = pd.concat([edges, pd.DataFrame({"s": [s], "t": [t], "w": [0.5]})], ignore_index=True)
        x, y = node.ref(), node.ref()

        def settle():
            model.con.execute("INSERT INTO rel_node_links_to_node VALUES (?, ?)", (s, t))
            return model.where(node.reaches(x, y)).select(x.nid, y.nid).to_df()

        settle_s, _ = _timed(settle)
        full_s, _ = _timed(lambda: _library_closure(new_edge)[0].con.close())
        out.append(Ratio("datalog", "closure after one new edge vs recompute", f"{size // 1000}k edges",
                         settle_s, full_s))
        model.con.close()
    edges = _edges(10_000)
    start = _far_reaching_start(edges)
    sql_s, expected = _timed(lambda: _sql(edges, REACHABLE_SQL.replace("{source}", str(start))))
    bound_s, full_s, reached = _bound_closure_passes(edges, start)
    assert reached == len(expected), (reached, len(expected))
    out.append(Ratio("datalog", "closure bound to one start (magic sets)", "10k edges", bound_s, sql_s))
    out.append(Ratio("datalog", "closure bound to one start vs whole closure", "10k edges", bound_s, full_s))
    edges = _edges(100_000, nodes_per_edge=0.25)
    source = int(edges["s"].iloc[0])
    sql_s, expected = _timed(lambda: _sql(edges, SHORTEST_SQL.replace("{source}", str(source))))
    lib_s, got = _timed(lambda: _library_shortest(edges, source))
    assert len(got) == len(expected), (len(got), len(expected))
    out.append(Ratio("datalog", "shortest paths (tropical)", "100k edges", lib_s, sql_s))
    return out


if __name__ == "__main__":
    print_table(measure())
