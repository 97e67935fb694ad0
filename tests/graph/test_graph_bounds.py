"""Reachability and distance from and to the nodes a query allows, against networkx, and at sizes where computing
every pair would not fit in memory."""

import json
import random
import re

import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_bulk, load_graph, run_capped

NODES = [f"n{i:02d}" for i in range(24)]
KINDS = [(True, False), (True, True), (False, False), (False, True)]
KIND_IDS = ["directed", "directed-weighted", "undirected", "undirected-weighted"]


def _random_edges(seed, count=40):
    rnd = random.Random(seed)
    return [(rnd.choice(NODES), rnd.choice(NODES), float(rnd.randint(1, 5))) for _ in range(count)]


@pytest.fixture(params=[(kind, seed) for kind in KINDS for seed in (1, 2)],
                ids=[f"{name}-{seed}" for name in KIND_IDS for seed in (1, 2)])
def loaded(request, model):
    (directed, weighted), seed = request.param
    edges = _random_edges(seed)
    graph = Graph(model, directed=directed, weighted=weighted, aggregator="min")
    load_graph(model, graph, NODES, edges)
    oracle = nx.DiGraph() if directed else nx.Graph()
    oracle.add_nodes_from(NODES)
    for src, dst, weight in edges:
        weight = weight if weighted else 1.0
        if oracle.has_edge(src, dst):
            weight = min(weight, oracle[src][dst]["weight"])
        oracle.add_edge(src, dst, weight=weight)
    lengths = dict(nx.shortest_path_length(oracle, weight="weight" if weighted else None))
    pairs = {(u, v): float(d) for u, targets in lengths.items() for v, d in targets.items()}
    return model, graph, pairs


SOME = ["n00", "n03", "n07", "n11", "n19"]

# (name, how the query binds the ends, which pairs of the oracle it keeps)
SHAPES = [
    ("from one node", lambda g, u, v, w: ({"from_": u}, [u.id == "n03"]), lambda a, b: a == "n03"),
    ("from a set", lambda g, u, v, w: ({"from_": u}, [u.id.isin(SOME)]), lambda a, b: a in SOME),
    ("first end filtered, no option", lambda g, u, v, w: ({}, [u.id == "n07"]), lambda a, b: a == "n07"),
    ("to one node", lambda g, u, v, w: ({"to": v}, [v.id == "n11"]), lambda a, b: b == "n11"),
    ("from and to", lambda g, u, v, w: ({"from_": u, "to": v}, [u.id.isin(SOME), v.id.isin(SOME[2:])]),
     lambda a, b: a in SOME and b in SOME[2:]),
    ("between a set", lambda g, u, v, w: ({"between": w}, [w.id.isin(SOME)]), lambda a, b: a in SOME and b in SOME),
    ("between one node", lambda g, u, v, w: ({"between": w}, [w.id == "n00"]), lambda a, b: a == b == "n00"),
    ("between an unfiltered alias", lambda g, u, v, w: ({"between": w}, []), lambda a, b: True),
    ("empty start set", lambda g, u, v, w: ({"from_": u}, [u.id == "nothing"]), lambda a, b: False),
    ("start filtered by a negation", lambda g, u, v, w: ({"from_": u}, [vd.not_(u.id < "n20")]), lambda a, b: a >= "n20"),
]


@pytest.mark.parametrize(("name", "bind", "keep"), SHAPES, ids=[shape[0] for shape in SHAPES])
def test_bound_ends_give_the_oracle_pairs(loaded, name, bind, keep):
    model, graph, pairs = loaded
    u, v, w = graph.Node.ref("u"), graph.Node.ref("v"), graph.Node.ref("w")
    options, filters = bind(graph, u, v, w)
    if "between" in options:
        # The first end is the alias's own row; the second any row the alias may take.
        u = w
    expected = {pair: d for pair, d in pairs.items() if keep(*pair)}
    d = vd.Float.ref("d")
    distance = model.select(u.id, v.id, d).where(graph.distance(**options)(u, v, d), *filters).to_df()
    got = {(a, b): value for a, b, value in distance.itertuples(index=False)}
    assert got == pytest.approx(expected)
    assert len(distance) == len(expected)  # no pair twice
    reach = model.select(u.id, v.id).where(graph.reachable(**options)(u, v), *filters).to_df()
    assert sorted(map(tuple, reach.itertuples(index=False))) == sorted(expected)


def test_value_filters_still_apply_after_the_bound(loaded):
    model, graph, pairs = loaded
    u, v = graph.Node.ref("u"), graph.Node.ref("v")
    d = vd.Float.ref("d")
    query = model.select(u.id, v.id, d).where(graph.distance(from_=u)(u, v, d), u.id.isin(SOME), d >= 2)
    expected = {pair: value for pair, value in pairs.items() if pair[0] in SOME and value >= 2}
    assert {(a, b): value for a, b, value in query.to_df().itertuples(index=False)} == pytest.approx(expected)


def test_between_bound_by_other_aliases_is_refused(model):
    import duckdb

    graph = Graph(model, directed=True, weighted=False)
    load_graph(model, graph, ["a", "b", "c"], [("a", "b"), ("b", "c")])
    _u, v, w = graph.Node.ref("u"), graph.Node.ref("v"), graph.Node.ref("w")
    other = graph.Node.ref("x")
    d = vd.Float.ref("d")
    with pytest.raises(duckdb.Error, match=r'given between=w, whose rows are also bound by conditions on other aliases'):
        model.select(w.id, v.id, d).where(graph.distance(between=w)(w, v, d), w.id == other.id).to_df()


_SINGLE_SOURCE = """
import json, random, sys
from veldra_duckdb.model import Model
from veldra_duckdb.reasoners.graph import Graph
import veldra_duckdb as vd
from graph_helpers import load_bulk
n, m, weighted = {n}, {m}, {weighted}
rnd = random.Random(5)
nodes = [f"n{{i}}" for i in range(n)]
edges = [(f"n{{rnd.randrange(n)}}", f"n{{rnd.randrange(n)}}", float(rnd.randint(1, 9))) for _ in range(m)]
model = Model()
graph = Graph(model, directed=True, weighted=weighted)
load_bulk(model, graph, nodes, edges)
s, t = graph.Node.ref("s"), graph.Node.ref("t")
d = vd.Float.ref("d")
far = model.select(t.id, d).where(graph.distance(from_=s)(s, t, d), s.id == "n0").to_df()
near = model.select(t.id).where(graph.reachable(from_=s)(s, t), s.id == "n0").to_df()
print(json.dumps({{"distance": dict(far.itertuples(index=False)), "reachable": sorted(near.iloc[:, 0])}}))
"""


@pytest.mark.parametrize("weighted", [False, True], ids=["hops", "weighted"])
def test_one_start_at_size_stays_within_a_capped_address_space(weighted):
    # All pairs of 20k nodes would be 400M rows (about 13 GB); one start needs memory linear in the graph.
    n, m = 20_000, 40_000
    child = run_capped(_SINGLE_SOURCE.format(n=n, m=m, weighted=weighted), 4 * 1024**3)
    assert child.returncode == 0, child.stderr[-2000:]
    got = json.loads(child.stdout.strip().splitlines()[-1])
    rnd = random.Random(5)
    oracle = nx.DiGraph()
    oracle.add_nodes_from(f"n{i}" for i in range(n))
    for _ in range(m):
        a, b, weight = f"n{rnd.randrange(n)}", f"n{rnd.randrange(n)}", float(rnd.randint(1, 9))
        if not oracle.has_edge(a, b):
            oracle.add_edge(a, b, weight=weight)
        else:  # parallel edges stay separate in the engine: the lighter one decides a distance
            oracle[a][b]["weight"] = min(weight, oracle[a][b]["weight"])
    lengths = nx.single_source_dijkstra_path_length(oracle, "n0") if weighted else \
        nx.single_source_shortest_path_length(oracle, "n0")
    assert got["distance"] == pytest.approx({k: float(v) for k, v in lengths.items()})
    assert got["reachable"] == sorted(lengths)


def test_a_grouped_query_counts_what_each_bound_start_reaches(loaded):
    from veldra_duckdb import count

    model, graph, pairs = loaded
    u, v = graph.Node.ref("u"), graph.Node.ref("v")
    query = model.select(u.id, count(v)).where(graph.reachable(from_=u)(u, v), u.id.isin(SOME))
    expected = {start: sum(1 for a, _ in pairs if a == start) for start in SOME}
    assert dict(query.to_df().itertuples(index=False)) == expected


_ALL_PAIRS = """
import json, random
import duckdb
from veldra_duckdb.model import Model
from veldra_duckdb.reasoners.graph import Graph
from graph_helpers import load_bulk
n, m = 20000, 40000
rnd = random.Random(5)
model = Model()
graph = Graph(model, directed=False, weighted=False)
load_bulk(model, graph, [f"n{{i}}" for i in range(n)],
          [(f"n{{rnd.randrange(n)}}", f"n{{rnd.randrange(n)}}") for _ in range(m)])
try:
    outcome = len(graph.{algorithm}().to_df())
except duckdb.Error as error:
    outcome = str(error)
s, t = graph.Node.ref("s"), graph.Node.ref("t")
after = len(model.select(t.id).where(graph.reachable(from_=s)(s, t), s.id == "n0").to_df())
print(json.dumps({{"outcome": outcome, "after": after}}))
"""


@pytest.mark.parametrize("algorithm", ["distance", "reachable"])
def test_every_pair_of_a_large_graph_is_refused_in_a_sentence_not_a_crash(algorithm):
    # The giant component holds nearly all 20k nodes: some 380M pairs, far past a 4 GB address space.
    child = run_capped(_ALL_PAIRS.format(algorithm=algorithm), 4 * 1024**3)
    assert child.returncode == 0, child.stderr[-2000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert isinstance(report["outcome"], str)
    # The engine's own refusal, or DuckDB's when the pairs, computed a chunk of starts at a time, pile up in the result.
    assert re.search(rf'The graph algorithm "{algorithm}" failed: The (result outgrew the memory this process can '
                     r'hold after \d+ node pairs|graph of 20000 nodes and \d+ edges needs more memory)|Out of Memory',
                     report["outcome"]), report["outcome"]
    assert report["after"] > 1000  # the model still answers a bounded query


@pytest.mark.parametrize("algorithm", ["jaccard_similarity", "adamic_adar", "preferential_attachment"])
def test_between_gives_the_similar_pairs_within_the_node_set(loaded, algorithm):
    model, graph, _ = loaded
    _u, v, w = graph.Node.ref("u"), graph.Node.ref("v"), graph.Node.ref("w")
    score = vd.Float.ref("score")
    every = {(a, b): s for a, b, s in getattr(graph, algorithm)().to_df().itertuples(index=False)}
    expected = {pair: s for pair, s in every.items() if pair[0] in SOME and pair[1] in SOME}
    query = model.select(w.id, v.id, score).where(getattr(graph, algorithm)(between=w)(w, v, score), w.id.isin(SOME))
    got = {(a, b): s for a, b, s in query.to_df().itertuples(index=False)}
    assert expected and got == pytest.approx(expected)
