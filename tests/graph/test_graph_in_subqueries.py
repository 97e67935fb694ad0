"""A graph call inside an existence test or a count (`not_exists(...)`, `exists(...)`, `count(...).where(...)`)
answers as any other condition there does, against networkx on random graphs, and follows writes between calls."""

import random

import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph
from veldra_duckdb.std.aggregates import count, exists, not_exists

from graph_helpers import load_graph

NODES = [f"n{i:02d}" for i in range(18)]
STARTS = ["n00", "n05", "n16"]


@pytest.fixture(params=[(directed, seed) for directed in (True, False) for seed in (3, 4)],
                ids=[f"{'directed' if d else 'undirected'}-{s}" for d in (True, False) for s in (3, 4)])
def loaded(request, model):
    directed, seed = request.param
    rnd = random.Random(seed)
    edges = [(rnd.choice(NODES[:15]), rnd.choice(NODES[:15])) for _ in range(16)]  # n15..n17 without edges
    edges += [edges[0], (NODES[1], NODES[1])]
    graph = Graph(model, directed=directed, weighted=False)
    load_graph(model, graph, NODES, edges)
    oracle = (nx.MultiDiGraph if directed else nx.MultiGraph)()
    oracle.add_nodes_from(NODES)
    oracle.add_edges_from(edges)
    return model, graph, oracle


def _hops(oracle, start):
    return nx.single_source_shortest_path_length(oracle, start)


def _column(query):
    return sorted(query.to_df().iloc[:, 0])


@pytest.mark.parametrize("start", STARTS)
def test_nodes_not_reachable_and_reachable_from_a_start(loaded, start):
    model, graph, oracle = loaded
    s, t = graph.Node.ref("s"), graph.Node.ref("t")
    reached = set(_hops(oracle, start))
    unreached = model.where(not_exists(s).where(graph.reachable(from_=s)(s, t), s.id == start)).select(t.id)
    assert _column(unreached) == sorted(set(NODES) - reached)
    some = model.where(exists(s).where(graph.reachable(from_=s)(s, t), s.id == start)).select(t.id)
    assert _column(some) == sorted(reached)
    # Beside a condition of the outer query's own.
    few = model.where(t.id < "n09", not_exists(s).where(graph.reachable(from_=s)(s, t), s.id == start)).select(t.id)
    assert _column(few) == sorted(n for n in set(NODES) - reached if n < "n09")


def test_a_value_filter_inside_the_test_and_a_write_between_calls(loaded):
    model, graph, oracle = loaded
    s, t = graph.Node.ref("s"), graph.Node.ref("t")
    d = vd.Float.ref("d")
    far = model.where(not_exists(s).where(graph.distance(from_=s)(s, t, d), s.id == "n00", d <= 2)).select(t.id)
    assert _column(far) == sorted(n for n in NODES if _hops(oracle, "n00").get(n, 99) > 2)
    node = graph._node_concept
    model.define(graph.Edge.new(node.lookup(id="n00"), node.lookup(id="n17")))
    oracle.add_edge("n00", "n17")
    assert _column(far) == sorted(n for n in NODES if _hops(oracle, "n00").get(n, 99) > 2)


def test_a_count_of_the_nodes_each_start_reaches(loaded):
    model, graph, oracle = loaded
    s, t = graph.Node.ref("s"), graph.Node.ref("t")
    query = model.where(s.id.isin(STARTS)).select(s.id, count(t).where(graph.reachable(from_=s)(s, t)).alias("n"))
    assert dict(query.to_df().itertuples(index=False)) == {start: len(_hops(oracle, start)) for start in STARTS}
