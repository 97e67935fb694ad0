"""Neighbourhood measures (similarities, link prediction, common neighbours), degrees and triangles on random graphs
with self-loops, parallel edges and isolated nodes, directed and undirected, weighted or not, against networkx.

A similarity reads the graph's simple undirected neighbour sets (a node with a self-loop is its own neighbour) and
answers as networkx's link prediction does on them: the common neighbours of u and v leave out u and v themselves,
and a degree counts a self-loop twice. Pairs of distinct nodes with a score of zero are left out of the result.
"""

import math
import random

import networkx as nx
import pytest

from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_graph, rows

CASES = [(True, False, None), (True, True, None), (False, False, None), (False, True, "sum"), (False, False, "max")]
CASE_IDS = ["directed", "directed-weighted", "undirected-multigraph", "undirected-summed", "undirected-merged"]


def _random_graph(seed):
    """(node keys, edges (src, dst, weight)): self-loops, parallel and opposite edges, and some isolated nodes."""
    rng = random.Random(seed)
    nodes = [f"v{i:02d}" for i in range(rng.randint(5, 14))]
    linked = nodes[: max(2, len(nodes) - rng.randint(0, 2))]
    edges = []
    for _ in range(rng.randint(len(linked), 3 * len(linked))):
        edges.append((rng.choice(linked), rng.choice(linked), rng.choice([0.5, 1.0, 2.0, 3.5])))
    for _ in range(rng.randint(1, 3)):
        loop = rng.choice(linked)
        edges.append((loop, loop, 1.5))
    for src, dst, _ in rng.sample(edges, min(3, len(edges))):
        edges.append((src, dst, 0.25))
        edges.append((dst, src, 4.0))
    return nodes, edges


def _simple(nodes, edges):
    simple = nx.Graph()
    simple.add_nodes_from(nodes)
    simple.add_edges_from((src, dst) for src, dst, _ in edges)
    return simple


def _scores(relationship):
    return {(u, v): score for u, v, score in rows(relationship)}


def _close(actual, expected):
    assert set(actual) == set(expected)
    for key, value in expected.items():
        assert actual[key] == pytest.approx(value, rel=1e-9, abs=1e-12), key


@pytest.fixture(params=[(case, seed) for case in CASES for seed in range(4)],
                ids=[f"{name}-{seed}" for name in CASE_IDS for seed in range(4)])
def random_graph(request, model):
    (directed, weighted, aggregator), seed = request.param
    nodes, edges = _random_graph(seed)
    graph = Graph(model, directed=directed, weighted=weighted, aggregator=aggregator)
    load_graph(model, graph, nodes, edges if weighted else [(src, dst) for src, dst, _ in edges])
    return graph, nodes, edges, (directed, weighted, aggregator)


def test_similarities_and_link_prediction_match_networkx(random_graph):
    graph, nodes, edges, _ = random_graph
    simple = _simple(nodes, edges)
    pairs = [(u, v) for u in nodes for v in nodes if u != v]

    def kept(triples):
        return {(u, v): float(s) for u, v, s in triples if s != 0}

    _close(_scores(graph.jaccard_similarity()), kept(nx.jaccard_coefficient(simple, pairs)))
    _close(_scores(graph.adamic_adar()), kept(nx.adamic_adar_index(simple, pairs)))
    _close(_scores(graph.preferential_attachment()), kept(nx.preferential_attachment(simple, pairs)))
    cosine = ((u, v, len(nx.common_neighbors(simple, u, v)) / math.sqrt(len(simple[u]) * len(simple[v])))
              for u, v in pairs if len(simple[u]) and len(simple[v]))
    _close(_scores(graph.cosine_similarity()), kept(cosine))
    triples = {(u, v, w) for u in nodes for v in nodes for w in nx.common_neighbors(simple, u, v)}
    assert set(rows(graph.common_neighbor())) == triples


def test_degrees_neighbours_and_triangles_match_networkx(random_graph):
    graph, nodes, edges, (directed, weighted, aggregator) = random_graph
    if aggregator is None:
        oracle = nx.MultiDiGraph() if directed else nx.MultiGraph()
        oracle.add_nodes_from(nodes)
        oracle.add_weighted_edges_from(edges if weighted else [(s, d, 1.0) for s, d, _ in edges])
    else:
        oracle = nx.Graph()
        oracle.add_nodes_from(nodes)
        for src, dst, weight in edges:
            weight = weight if weighted else 1.0
            if oracle.has_edge(src, dst):
                old = oracle[src][dst]["weight"]
                weight = old + weight if aggregator == "sum" else max(old, weight)
            oracle.add_edge(src, dst, weight=weight)
    per_node = {name: dict(rows(getattr(graph, name)())) for name in (
        "degree", "indegree", "outdegree", "weighted_degree", "triangle_count", "local_clustering_coefficient")}
    assert per_node["degree"] == dict(oracle.degree())
    assert per_node["indegree"] == dict(oracle.in_degree() if directed else oracle.degree())
    assert per_node["outdegree"] == dict(oracle.out_degree() if directed else oracle.degree())
    _close(per_node["weighted_degree"], dict(oracle.degree(weight="weight")))
    assert rows(graph.num_edges()) == [(oracle.number_of_edges(),)]
    simple = _simple(nodes, edges)
    assert set(rows(graph.neighbor())) == {(u, v) for u in nodes for v in simple.neighbors(u)}
    assert per_node["triangle_count"] == nx.triangles(simple)
    _close(per_node["local_clustering_coefficient"], nx.clustering(simple))
    assert rows(graph.num_triangles()) == [(sum(nx.triangles(simple).values()) // 3,)]
