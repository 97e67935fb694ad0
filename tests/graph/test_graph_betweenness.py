"""Betweenness centrality on random graphs of more than a hundred nodes against networkx's exact values, and the
estimate from a few source nodes that a caller can ask for."""

import random

import networkx as nx
import pytest

from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_bulk, rows


def _random_graph(kind, directed, weighted, seed):
    if kind == "barabasi-albert":
        graph = nx.barabasi_albert_graph(180, 2, seed=seed)
    else:
        graph = nx.gnp_random_graph(140, 0.03, seed=seed, directed=directed)
    if directed and not graph.is_directed():
        # Each edge one way or the other, so that hubs keep their paths through them in one direction only.
        chooser = random.Random(seed)
        graph = nx.DiGraph((u, v) if chooser.random() < 0.5 else (v, u) for u, v in graph.edges)
        graph.add_nodes_from(range(180))
    chooser = random.Random(seed + 1)
    for u, v in graph.edges:
        # Small whole weights, so that shortest paths tie often and the counting of tied paths is checked.
        graph[u][v]["weight"] = float(chooser.randint(1, 4)) if weighted else 1.0
    return nx.relabel_nodes(graph, lambda node: f"n{node:03d}")


def _load(model, oracle, directed, weighted):
    graph = Graph(model, directed=directed, weighted=weighted)
    edges = [(u, v, data["weight"]) for u, v, data in oracle.edges(data=True)]
    load_bulk(model, graph, sorted(oracle.nodes), edges)
    return graph


@pytest.mark.parametrize("seed", [3, 11])
@pytest.mark.parametrize("kind", ["barabasi-albert", "gnp"])
@pytest.mark.parametrize(("directed", "weighted"), [(False, False), (False, True), (True, False), (True, True)],
                         ids=["undirected", "undirected-weighted", "directed", "directed-weighted"])
def test_the_default_is_exact_on_graphs_above_a_hundred_nodes(model, kind, directed, weighted, seed):
    oracle = _random_graph(kind, directed, weighted, seed)
    graph = _load(model, oracle, directed, weighted)
    expected = nx.betweenness_centrality(oracle, weight="weight" if weighted else None)
    actual = dict(rows(graph.betweenness_centrality()))
    assert actual.keys() == expected.keys()
    for node, value in expected.items():
        assert actual[node] == pytest.approx(value, abs=1e-9), node
    assert max(actual, key=actual.get) == max(expected, key=expected.get)


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
def test_num_pivots_estimates_from_evenly_spaced_sources(model, directed):
    oracle = _random_graph("barabasi-albert", directed, False, 5)
    graph = _load(model, oracle, directed, False)
    nodes = sorted(oracle.nodes)
    n, pivots = len(nodes), 30
    sources = [nodes[i * n // pivots] for i in range(pivots)]
    # networkx halves the pair counts of an undirected graph; the estimate scales the sources' share up to n.
    dependency = nx.betweenness_centrality_subset(oracle, sources, nodes, normalized=False)
    scale = (1.0 if directed else 2.0) * n / pivots / ((n - 1) * (n - 2))
    actual = dict(rows(graph.betweenness_centrality(num_pivots=pivots)))
    for node in nodes:
        assert actual[node] == pytest.approx(dependency[node] * scale, abs=1e-9), node
    # As many pivots as nodes is the exact answer again.
    exact = nx.betweenness_centrality(oracle)
    every = dict(rows(graph.betweenness_centrality(num_pivots=n)))
    assert every == pytest.approx(exact, abs=1e-9)
