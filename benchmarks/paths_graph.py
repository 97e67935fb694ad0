"""Walks, regular path queries and graph algorithms against the same work done directly, on the same data, one run.

Walks and path queries are measured against hand-written recursive SQL; the native graph algorithms against igraph
(building its graph from the same edge arrays included), with networkx as a floor; degrees and neighbours against a
hand-written GROUP BY. Sizes stay small enough for a short run; `--full` uses the 1M-edge graph.
"""

from __future__ import annotations

import sys
import time

from harness import Ratio, median_seconds, print_table

FULL = "--full" in sys.argv
# Fewer edges than nodes keeps each start's reachable set small (a subcritical random graph), so the path queries
# measure the search rather than the size of their answers.
NODES = 1_200_000 if FULL else 60_000
EDGES = 1_000_000 if FULL else 50_000
STARTS = 1_000


def _graph_model():
    import veldra_duckdb as vd
    from veldra_duckdb import Model

    model = Model()
    item = model.Concept("Item", identify_by={"id": vd.Integer})
    item.link = model.Relationship(f"{item} links to {item:link}")
    model.con.execute(f"INSERT INTO item SELECT i FROM range({NODES}) t(i)")
    model.con.execute(
        f"INSERT INTO rel_item_link_item SELECT DISTINCT hash(i) % {NODES}, hash(i * 7 + 3) % {NODES} "
        f"FROM range({EDGES}) t(i)"
    )
    return model, item


def _time(run, repeats=3):
    return median_seconds(run, repeats=repeats, warmup=0)


def _walk_rows(model, item):
    u, v = item.ref("u"), item.ref("v")
    p = model.path(u, item.link.repeat(1, 3), v).all_paths()
    query = model.select(p.path_id, p.length, u.id, v.id).where(u.id < STARTS)
    hand = f"""
        WITH RECURSIVE w(nodes, len) AS (
          SELECT [id], 0 FROM item WHERE id < {STARTS}
          UNION ALL SELECT list_append(w.nodes, e.target_id), w.len + 1
          FROM w JOIN rel_item_link_item e ON e.source_id = w.nodes[w.len + 1] WHERE w.len < 3)
        SELECT count(*) FROM (SELECT nodes, len, s.step FROM w, range(w.len + 1) s(step) WHERE w.len >= 1)"""
    print("walks ...", file=sys.stderr)
    library = _time(lambda: len(query.to_df()))
    direct = _time(lambda: model.con.execute(hand).fetchall())
    return Ratio("paths_graph", "walk 1-3 hops, 1k starts", f"{EDGES} e", library, direct)


def _reachable_rows(model, item, starts):
    from veldra_duckdb import rpq

    result = model.rpq(list(range(starts)), rpq.plus(item.link), selector="REACHABLE").paths()
    query = model.select(result.src, result.dst)
    start_list = ", ".join(str(i) for i in range(starts))
    hand = f"""
        WITH RECURSIVE r(src, dst) USING KEY (src, dst) AS (
          SELECT source_id, target_id FROM rel_item_link_item WHERE source_id IN ({start_list})
          UNION SELECT r.src, e.target_id FROM r JOIN rel_item_link_item e ON e.source_id = r.dst
          LEFT JOIN recurring.r AS old ON old.src = r.src AND old.dst = e.target_id WHERE old.dst IS NULL)
        SELECT count(*) FROM r"""
    print(f"reachable from {starts} ...", file=sys.stderr)
    library = _time(lambda: len(query.to_df()), repeats=1)
    direct = _time(lambda: model.con.execute(hand).fetchall(), repeats=1)
    return Ratio("paths_graph", f"link+ REACHABLE, {starts} start(s)", f"{EDGES} e", library, direct)


def _shortest_rows(model, item):
    from veldra_duckdb import rpq

    result = model.rpq(0, rpq.plus(item.link), selector="ANY_SHORTEST").paths()
    query = model.select(result.dst, result.length)
    hand = """
        WITH RECURSIVE r(dst, len) USING KEY (dst) AS (
          SELECT target_id, 1 FROM rel_item_link_item WHERE source_id = 0
          UNION SELECT e.target_id, min(r.len + 1) FROM r JOIN rel_item_link_item e ON e.source_id = r.dst
          LEFT JOIN recurring.r AS old ON old.dst = e.target_id WHERE old.dst IS NULL GROUP BY e.target_id)
        SELECT count(*) FROM r"""
    library = _time(lambda: len(query.to_df()), repeats=1)
    direct = _time(lambda: model.con.execute(hand).fetchall(), repeats=1)
    return Ratio("paths_graph", "ANY_SHORTEST from one start", f"{EDGES} e", library, direct)


_CAPPED_CHILD = """
import json, resource, sys, time
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
sys.path.insert(0, {here!r})
import paths_graph
elapsed = getattr(paths_graph, {name!r})(*{args!r})
print(json.dumps([elapsed, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024]))
"""


def _in_capped_child(name, *args):
    """(seconds `name(*args)` reports, peak resident MB) of it run in a fresh interpreter under a 6 GB address-space
    cap."""
    import json
    import subprocess
    from pathlib import Path

    code = _CAPPED_CHILD.format(here=str(Path(__file__).resolve().parent), name=name, args=args)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{name}{args} failed in its child: {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def _club_arcs(nodes, seed=7):
    """Two clubs of half the nodes each, about three arcs per node, both ways; (source, target, crosses clubs).

    Node 0 has a crossing arc, so that the path queries from it have answers."""
    import random

    rng = random.Random(seed)
    pairs = {(0, nodes // 2)}
    while len(pairs) < 1.5 * nodes:
        a, b = rng.randrange(nodes), rng.randrange(nodes)
        same = (a < nodes // 2) == (b < nodes // 2)
        if a != b and (same or rng.random() < 0.1):
            pairs.add((min(a, b), max(a, b)))
    half = nodes // 2
    return [(u, v, (u < half) != (v < half)) for a, b in pairs for u, v in ((a, b), (b, a))]


def trail_search_in_the_library(nodes):
    import veldra_duckdb as vd
    from veldra_duckdb import Model, rpq

    model = Model()
    member = model.Concept("Member", identify_by={"id": vd.Integer})
    member.inner = model.Relationship(f"{member} inner {member:inner}")
    member.cross = model.Relationship(f"{member} cross {member:cross}")
    model.con.execute(f"INSERT INTO member SELECT i FROM range({nodes}) t(i)")
    arcs = _club_arcs(nodes)
    model.con.executemany("INSERT INTO rel_member_inner_member VALUES (?, ?)", [(u, v) for u, v, c in arcs if not c])
    model.con.executemany("INSERT INTO rel_member_cross_member VALUES (?, ?)", [(u, v) for u, v, c in arcs if c])
    found = model.rpq(0, rpq.seq(member.cross, rpq.star(member.inner)), restrictor="TRAIL").paths()
    query = model.select(found.dst, found.length)
    assert len(query.to_df()) > 0
    return _time(lambda: query.to_df())


def trail_search_by_enumeration(nodes):
    """Every trail of `cross . inner*` from node 0, level by level, until each end it can reach has its shortest."""
    from collections import deque

    arcs = _club_arcs(nodes)
    started = time.perf_counter()
    out = {}
    for index, (u, v, crosses) in enumerate(arcs):
        out.setdefault(u, []).append((v, crosses, index))
    reachable, queue = set(), deque(v for v, crosses, _ in out.get(0, []) if crosses)
    reachable.update(queue)
    while queue:
        u = queue.popleft()
        for v, crosses, _ in out.get(u, []):
            if not crosses and v not in reachable:
                reachable.add(v)
                queue.append(v)
    shortest = {}
    level = [(v, frozenset([index])) for v, crosses, index in out.get(0, []) if crosses]
    length = 1
    while level and len(shortest) < len(reachable):
        for node, _ in level:
            shortest.setdefault(node, length)
        level = [(v, used | {index}) for node, used in level for v, crosses, index in out.get(node, [])
                 if not crosses and index not in used]
        length += 1
    return time.perf_counter() - started


def _lookup_load(road, edges):
    import pandas as pd

    import veldra_duckdb as vd
    from veldra_duckdb import Model

    model = Model()
    node = model.Concept("Node", identify_by={"id": vd.Integer})
    edge = model.Concept("Edge", identify_by={"eid": vd.Integer})
    edge.src = model.Relationship(f"{edge} from {node:src}")
    edge.dst = model.Relationship(f"{edge} to {node:dst}")
    nodes = max(edges // 10, 10)
    model.con.execute(f"INSERT INTO node SELECT i FROM range({nodes}) t(i)")
    pairs = [(i % nodes, (i * 7 + 1) % nodes) for i in range(edges)]
    started = time.perf_counter()
    if road == "facts":
        model.define(*[edge.new(eid=i, src=node.lookup(id=s), dst=node.lookup(id=d)) for i, (s, d) in enumerate(pairs)])
    else:
        data = model.data(pd.DataFrame({"eid": range(edges), "s": [s for s, _ in pairs], "d": [d for _, d in pairs]}))
        model.define(edge.new(eid=data.eid, src=node.lookup(id=data.s), dst=node.lookup(id=data.d)))
    model.flush_pending_rules()
    elapsed = time.perf_counter() - started
    assert model.con.execute("SELECT count(*) FROM rel_edge_src_node").fetchone()[0] == edges
    return elapsed


def lookup_facts_load(edges):
    return _lookup_load("facts", edges)


def lookup_frame_load(edges):
    return _lookup_load("frame", edges)


def path_search_and_load_rows() -> list[Ratio]:
    """A TRAIL search against enumerating its trails, and facts with lookups against the frame road, each side in
    its own capped child; peak resident memory goes to stderr."""
    rows = []
    cases = [
        ("TRAIL ANY_SHORTEST cross.inner* vs enum", "1k nodes", ("trail_search_in_the_library", 1000),
         ("trail_search_by_enumeration", 1000)),
        ("Edge.new with lookups vs frame", "100k edges", ("lookup_facts_load", 100_000),
         ("lookup_frame_load", 100_000)),
    ]
    for case, size, library, reference in cases:
        print(f"{case} ...", file=sys.stderr)
        library_s, library_mb = _in_capped_child(*library)
        reference_s, reference_mb = _in_capped_child(*reference)
        print(f"  peak memory: library {library_mb:.0f} MB, reference {reference_mb:.0f} MB", file=sys.stderr)
        rows.append(Ratio("paths_graph", case, size, library_s, reference_s))
    return rows


def measure() -> list[Ratio]:
    import igraph
    import numpy as np

    import veldra_duckdb as vd

    model, item = _graph_model()
    rows = [_walk_rows(model, item), _reachable_rows(model, item, 1), _reachable_rows(model, item, STARTS)]
    rows.extend(path_search_and_load_rows())
    try:
        rows.append(_shortest_rows(model, item))
    except Exception as error:  # the hand-written form needs a recursive-key feature of this DuckDB
        print(f"ANY_SHORTEST reference query failed: {error}", file=sys.stderr)

    # A graph over the same edges: Node / Edge concepts filled from the item links.
    graph = vd.Graph(model, directed=True, weighted=False)
    model.con.execute("INSERT INTO node SELECT CAST(id AS VARCHAR) FROM item")
    model.con.execute(
        "INSERT INTO edge (id) SELECT CAST(row_number() OVER () AS VARCHAR) FROM rel_item_link_item")
    src_table = graph.EdgeSrc.prop_obj.mapped_to.table_name
    dst_table = graph.EdgeDst.prop_obj.mapped_to.table_name
    model.con.execute(f"""INSERT INTO {src_table} SELECT CAST(row_number() OVER (ORDER BY source_id, target_id) AS
        VARCHAR), CAST(source_id AS VARCHAR) FROM rel_item_link_item""")
    model.con.execute(f"""INSERT INTO {dst_table} SELECT CAST(row_number() OVER (ORDER BY source_id, target_id) AS
        VARCHAR), CAST(target_id AS VARCHAR) FROM rel_item_link_item""")
    pairs = model.con.execute("SELECT source_id, target_id FROM rel_item_link_item").fetchnumpy()
    sources, targets = pairs["source_id"].astype(np.int64), pairs["target_id"].astype(np.int64)

    def with_igraph(run):
        def build_and_run():
            g = igraph.Graph(n=NODES, edges=np.column_stack([sources, targets]), directed=True)
            return run(g)

        return build_and_run

    n = vd.Float.ref("score")
    node = graph.Node.ref("n")
    cases = [
        ("PageRank", lambda: model.select(node.id, n).where(graph.pagerank()(node, n)).to_df(),
         with_igraph(lambda g: g.pagerank(damping=0.85))),
        ("WCC", lambda: graph.weakly_connected_component().to_df(),
         with_igraph(lambda g: g.connected_components(mode="weak").membership)),
        ("triangle count", lambda: graph.num_triangles().to_df(),
         with_igraph(lambda g: len(g.as_undirected().simplify().list_triangles()))),
        ("exact betweenness", lambda: graph.betweenness_centrality().to_df(),
         with_igraph(lambda g: g.betweenness(directed=True))),
    ]
    for name, library_run, igraph_run in cases:
        print(f"{name} ...", file=sys.stderr)
        rows.append(Ratio("paths_graph", f"{name} vs igraph", f"{EDGES} e", _time(library_run, 1),
                          _time(igraph_run, 1)))
    louvain_library = _time(lambda: graph.louvain().to_df(), 1)
    louvain_igraph = _time(with_igraph(lambda g: g.as_undirected().simplify().community_multilevel()), 1)
    rows.append(Ratio("paths_graph", "Louvain vs igraph", f"{EDGES} e", louvain_library, louvain_igraph))

    # BFS distance from one node: the library's distance restricted to that start against igraph's BFS.
    start = graph.Node.ref("s")
    other = graph.Node.ref("t")
    hops = vd.Float.ref("hops")
    distance_query = model.select(other.id, hops).where(graph.distance(from_=start)(start, other, hops), start.id == "0")
    rows.append(Ratio("paths_graph", "BFS distance from one node vs igraph", f"{EDGES} e",
                      _time(lambda: distance_query.to_df(), 1),
                      _time(with_igraph(lambda g: g.distances(source=[0])), 1)))

    degree = vd.Integer.ref("deg")
    degree_query = model.select(node.id, degree).where(graph.degree()(node, degree))
    hand_degree = f"""SELECT n.id, count(x.u) FROM node n LEFT JOIN (SELECT s.target_id AS u FROM {src_table} s
        UNION ALL SELECT d.target_id FROM {dst_table} d) x ON x.u = n.id GROUP BY n.id"""
    rows.append(Ratio("paths_graph", "degrees vs hand GROUP BY", f"{EDGES} e", _time(lambda: degree_query.to_df()),
                      _time(lambda: model.con.execute(hand_degree).fetchall())))
    other_node = graph.Node.ref("m")
    neighbour_query = model.select(node.id, other_node.id).where(graph.outneighbor()(node, other_node))
    hand_neighbours = f"""SELECT DISTINCT s.target_id, d.target_id FROM {src_table} s JOIN {dst_table} d
        ON d.source_id = s.source_id"""
    rows.append(Ratio("paths_graph", "neighbours vs hand join", f"{EDGES} e", _time(lambda: neighbour_query.to_df()),
                      _time(lambda: model.con.execute(hand_neighbours).df())))

    import networkx as nx

    def networkx_pagerank():
        g = nx.DiGraph()
        g.add_nodes_from(range(NODES))
        g.add_edges_from(zip(sources.tolist(), targets.tolist()))
        return nx.pagerank(g)

    started = time.perf_counter()
    networkx_pagerank()
    floor = time.perf_counter() - started
    rows.append(Ratio("paths_graph", "PageRank (networkx floor)", f"{EDGES} e",
                      _time(cases[0][1], 1), floor))
    rows.extend(measure_graph_algorithms_at_size())
    return rows


# Graph algorithms at the size of a real graph: one start's distance and reachability, and PageRank, against igraph
# (its graph built from the same edge arrays, included in its time). Peak memory comes from fresh processes.
SIZE_NODES = 100_000
SIZE_EDGES = 1_000_000


def _sized_graph():
    import veldra_duckdb as vd
    from veldra_duckdb import Model

    model = Model()
    graph = vd.Graph(model, directed=True, weighted=False)
    model.con.execute("SELECT 1").fetchall()
    model.con.execute(f"INSERT INTO node SELECT CAST(i AS VARCHAR) FROM range({SIZE_NODES}) t(i)")
    model.con.execute(f"""CREATE TEMP TABLE sized_pairs AS SELECT row_number() OVER () AS k,
        hash(i) % {SIZE_NODES} AS s, hash(i * 7 + 3) % {SIZE_NODES} AS d FROM range({SIZE_EDGES}) t(i)""")
    model.con.execute("INSERT INTO edge (id) SELECT CAST(k AS VARCHAR) FROM sized_pairs")
    src_table = graph.EdgeSrc.prop_obj.mapped_to.table_name
    dst_table = graph.EdgeDst.prop_obj.mapped_to.table_name
    model.con.execute(f"INSERT INTO {src_table} SELECT CAST(k AS VARCHAR), CAST(s AS VARCHAR) FROM sized_pairs")
    model.con.execute(f"INSERT INTO {dst_table} SELECT CAST(k AS VARCHAR), CAST(d AS VARCHAR) FROM sized_pairs")
    return model, graph


def _sized_library_runs(model, graph):
    import veldra_duckdb as vd

    s, t, n = graph.Node.ref("s"), graph.Node.ref("t"), graph.Node.ref("n")
    hops, score = vd.Float.ref("hops"), vd.Float.ref("score")
    return {
        "distance": lambda: model.select(t.id, hops).where(graph.distance(from_=s)(s, t, hops), s.id == "0").to_df(),
        "reachable": lambda: model.select(t.id).where(graph.reachable(from_=s)(s, t), s.id == "0").to_df(),
        "pagerank": lambda: model.select(n.id, score).where(graph.pagerank()(n, score)).to_df(),
    }


def _sized_igraph_runs(model, include_build=False):
    import igraph
    import numpy as np

    pairs = model.con.execute("SELECT s, d FROM sized_pairs").fetchnumpy()
    arcs = np.column_stack([pairs["s"].astype(np.int64), pairs["d"].astype(np.int64)])
    built = igraph.Graph(n=SIZE_NODES, edges=arcs, directed=True)

    def on_graph(run):
        if include_build:
            return lambda: run(igraph.Graph(n=SIZE_NODES, edges=arcs, directed=True))
        return lambda: run(built)

    return {
        "distance": on_graph(lambda g: g.distances(source=[0], mode="out")),
        "reachable": on_graph(lambda g: g.subcomponent(0, mode="out")),
        "pagerank": on_graph(lambda g: g.pagerank(damping=0.85)),
    }


def _peak_megabytes(case: str, side: str) -> tuple[float, float]:
    """Resident memory of a fresh process that built the sized graph, before one case and at its peak during it."""
    import subprocess

    child = subprocess.run([sys.executable, __file__, "--peak", case, side], capture_output=True, text=True,
                           check=True)
    before, peak = child.stdout.strip().splitlines()[-1].split()
    return float(before), float(peak)


def measure_graph_algorithms_at_size() -> list[Ratio]:
    """igraph's time is its algorithm alone on a graph built beforehand; a second row includes building it."""
    model, graph = _sized_graph()
    library = _sized_library_runs(model, graph)
    alone, with_build = _sized_igraph_runs(model), _sized_igraph_runs(model, include_build=True)
    rows = []
    size = f"{SIZE_NODES} n / {SIZE_EDGES} e"
    for case in ("distance", "reachable", "pagerank"):
        print(f"{case} at {SIZE_EDGES} edges ...", file=sys.stderr)
        what = f"{case} from one node" if case != "pagerank" else case
        spent = _time(library[case], 3)
        rows.append(Ratio("paths_graph", f"{what} vs igraph", size, spent, _time(alone[case], 3)))
        rows.append(Ratio("paths_graph", f"{what} vs igraph + build", size, spent, _time(with_build[case], 3)))
        for side in ("library", "igraph"):
            before, peak = _peak_megabytes(case, side)
            print(f"  {side}: {before:.0f} MB resident before the call, {peak:.0f} MB at its peak during it",
                  file=sys.stderr)
    return rows


def _resident_megabytes(field: str) -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return float(line.split()[1]) / 1024
    return float("nan")


def _peak_child(case: str, side: str) -> None:
    model, graph = _sized_graph()
    runs = _sized_library_runs(model, graph) if side == "library" else _sized_igraph_runs(model)
    before = _resident_megabytes("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restarts the peak (VmHWM) from the resident size now
    runs[case]()
    print(before, _resident_megabytes("VmHWM"))


if __name__ == "__main__":
    if "--peak" in sys.argv:
        at = sys.argv.index("--peak")
        _peak_child(sys.argv[at + 1], sys.argv[at + 2])
    elif "--sized" in sys.argv:
        print_table(measure_graph_algorithms_at_size())
    else:
        print_table(measure())
