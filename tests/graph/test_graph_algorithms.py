"""Every algorithm the engine computes, on small graphs, against networkx or answers worked out here."""

import math

import duckdb
import networkx as nx
import pytest

from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_graph, rows

NODES = [f"n{i:02d}" for i in range(12)]
# Two dense groups joined by n04-n05, a tail, a lone node (n11) and a 2-cycle.
EDGES = [
    ("n00", "n01", 1.0), ("n01", "n02", 2.0), ("n02", "n00", 1.5), ("n00", "n03", 1.0), ("n03", "n01", 3.0),
    ("n02", "n03", 0.5), ("n03", "n04", 2.5), ("n04", "n05", 1.0), ("n05", "n06", 1.0), ("n06", "n07", 2.0),
    ("n07", "n05", 1.0), ("n06", "n08", 4.0), ("n08", "n07", 1.0), ("n09", "n10", 1.0), ("n10", "n09", 2.0),
]

CASES = [(True, False), (True, True), (False, False), (False, True)]
CASE_IDS = ["directed", "directed-weighted", "undirected", "undirected-weighted"]


@pytest.fixture(params=CASES, ids=CASE_IDS)
def loaded(request, model):
    directed, weighted = request.param
    # Undirected, the 2-cycle is a pair of parallel edges: merged by their sum, as the oracle's Graph does.
    graph = Graph(model, directed=directed, weighted=weighted, aggregator=None if directed else "sum")
    load_graph(model, graph, NODES, EDGES)
    oracle = nx.DiGraph() if directed else nx.Graph()
    oracle.add_nodes_from(NODES)
    for src, dst, weight in EDGES:
        weight = weight if weighted else 1.0
        if oracle.has_edge(src, dst) and not directed:
            weight += oracle[src][dst]["weight"] if weighted else 0.0
        oracle.add_edge(src, dst, weight=weight)
    return graph, oracle, weighted


def _per_node(relationship):
    return {node: value for node, value in rows(relationship)}


def _close(actual, expected, tolerance=1e-4):
    assert set(actual) == set(expected)
    for key, value in expected.items():
        assert actual[key] == pytest.approx(value, abs=tolerance), key


def test_counts_degrees_and_neighbours(loaded):
    graph, oracle, _ = loaded
    assert rows(graph.num_nodes()) == [(12,)]
    assert rows(graph.num_edges()) == [(oracle.number_of_edges(),)]
    assert _per_node(graph.degree()) == dict(oracle.degree())
    in_degree = dict(oracle.in_degree()) if oracle.is_directed() else dict(oracle.degree())
    out_degree = dict(oracle.out_degree()) if oracle.is_directed() else dict(oracle.degree())
    assert _per_node(graph.indegree()) == in_degree
    assert _per_node(graph.outdegree()) == out_degree
    _close(_per_node(graph.weighted_degree()), dict(oracle.degree(weight="weight")))
    _close(_per_node(graph.degree_centrality()), nx.degree_centrality(oracle))
    undirected = oracle.to_undirected()
    assert set(rows(graph.neighbor())) == {(u, v) for u in NODES for v in undirected.neighbors(u)}
    successors = oracle.successors if oracle.is_directed() else oracle.neighbors
    predecessors = oracle.predecessors if oracle.is_directed() else oracle.neighbors
    assert set(rows(graph.outneighbor())) == {(u, v) for u in NODES for v in successors(u)}
    assert set(rows(graph.inneighbor())) == {(u, v) for u in NODES for v in predecessors(u)}


def test_reachability_distance_and_connectivity(loaded):
    graph, oracle, weighted = loaded
    lengths = dict(nx.shortest_path_length(oracle, weight="weight" if weighted else None))
    expected = {(u, v): float(d) for u, targets in lengths.items() for v, d in targets.items()}
    assert set(rows(graph.reachable())) == set(expected)
    _close({(u, v): d for u, v, d in rows(graph.distance())}, expected)
    components = {frozenset(c) for c in nx.weakly_connected_components(oracle)} if oracle.is_directed() else {
        frozenset(c) for c in nx.connected_components(oracle)}
    labels = _per_node(graph.weakly_connected_component())
    assert {frozenset(n for n in NODES if labels[n] == label) for label in set(labels.values())} == components
    assert rows(graph.is_connected()) == [(False,)]
    acyclic = nx.is_directed_acyclic_graph(oracle) if oracle.is_directed() else nx.is_forest(oracle)
    assert rows(graph.is_acyclic()) == [(acyclic,)]
    hops = dict(nx.shortest_path_length(oracle))
    diameter = max(d for targets in hops.values() for d in targets.values())
    low, high = graph.diameter_range()
    assert rows(low) == rows(high) == [(diameter,)]


@pytest.mark.parametrize(
    "edges",
    [[("a", "b"), ("b", "c"), ("c", "d")], [("a", "b"), ("c", "b"), ("c", "d")],
     [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d"), ("d", "c")], [("a", "b"), ("c", "d")]],
    ids=["one-way-path", "opposed-arcs", "strongly-connected", "two-parts"],
)
def test_is_connected_of_a_directed_graph_means_weakly_connected(model, edges):
    graph = Graph(model, directed=True, weighted=False)
    load_graph(model, graph, list("abcd"), edges)
    assert rows(graph.is_connected()) == [(nx.is_weakly_connected(nx.DiGraph(edges)),)]


def test_centralities(loaded):
    graph, oracle, weighted = loaded
    weight = "weight" if weighted else None
    _close(_per_node(graph.pagerank()), nx.pagerank(oracle, alpha=0.85, tol=1e-6, weight=weight))
    _close(_per_node(graph.betweenness_centrality()), nx.betweenness_centrality(oracle, weight=weight))
    if not oracle.is_directed() and not weighted:
        _close(_per_node(graph.eigenvector_centrality()),
               nx.eigenvector_centrality(oracle, tol=1e-6, max_iter=200, weight=weight), tolerance=1e-3)
    with pytest.raises(duckdb.Error, match=r'"eigenvector_centrality" failed: .*did not converge within max_iter=2 '):
        graph.eigenvector_centrality(max_iter=2).to_df()


def test_triangles_and_clustering(loaded):
    graph, oracle, _ = loaded
    simple = nx.Graph(oracle.to_undirected())
    triangles = nx.triangles(simple)
    assert rows(graph.num_triangles()) == [(sum(triangles.values()) // 3,)]
    assert _per_node(graph.triangle_count()) == triangles
    _close(_per_node(graph.local_clustering_coefficient()), nx.clustering(simple))
    assert rows(graph.average_clustering_coefficient())[0][0] == pytest.approx(nx.average_clustering(simple))
    unique = set(rows(graph.unique_triangle()))
    cliques = {tuple(sorted(c)) for c in nx.enumerate_all_cliques(simple) if len(c) == 3}
    assert unique == cliques
    assert len(rows(graph.triangle())) == 6 * len(cliques)


def test_similarity_and_link_prediction(loaded):
    graph, oracle, _ = loaded
    simple = nx.Graph(oracle.to_undirected())
    pairs = [(u, v) for u in NODES for v in NODES if u != v]
    common = {(u, v): set(nx.common_neighbors(simple, u, v)) for u, v in pairs}
    shared = [pair for pair in pairs if common[pair]]
    jaccard = {(u, v): s for u, v, s in nx.jaccard_coefficient(simple, shared)}
    _close({(u, v): s for u, v, s in rows(graph.jaccard_similarity())}, jaccard)
    cosine = {(u, v): len(common[u, v]) / math.sqrt(simple.degree(u) * simple.degree(v)) for u, v in shared}
    _close({(u, v): s for u, v, s in rows(graph.cosine_similarity())}, cosine)
    adamic = {(u, v): s for u, v, s in nx.adamic_adar_index(simple, shared)}
    _close({(u, v): s for u, v, s in rows(graph.adamic_adar())}, adamic)
    attachment = {(u, v): float(s) for u, v, s in nx.preferential_attachment(simple, pairs) if s > 0}
    _close({(u, v): s for u, v, s in rows(graph.preferential_attachment())}, attachment)
    triples = {(u, v, w) for u in NODES for v in NODES for w in simple.neighbors(u) if simple.has_edge(v, w)}
    assert set(rows(graph.common_neighbor())) == triples


def _partition(labels):
    return {frozenset(n for n in labels if labels[n] == label) for label in set(labels.values())}


def test_communities(loaded):
    graph, oracle, _ = loaded
    simple = nx.Graph(oracle.to_undirected())
    for name in ("louvain", "leiden", "label_propagation", "infomap"):
        labels = _per_node(getattr(graph, name)())
        assert set(labels) == set(NODES)
        communities = _partition(labels)
        assert {"n09", "n10"} in [set(c) for c in communities]
        assert all(labels[n] != labels["n11"] for n in NODES if n != "n11")
        if name in ("louvain", "leiden"):
            # Every community is connected, and the split finds the two groups' modularity.
            assert all(nx.is_connected(simple.subgraph(c)) for c in communities)
            reference = nx.community.modularity(simple, nx.community.louvain_communities(simple, seed=1))
            assert nx.community.modularity(simple, communities) >= 0.9 * reference
    # Deterministic: the same graph gives the same labels.
    assert rows(graph.leiden()) == rows(graph.leiden())


@pytest.mark.parametrize(
    ("aggregator", "edges", "weighted_degree"),
    [(None, 2, 4.0), ("sum", 1, 4.0), ("max", 1, 3.0), ("MIN", 1, 1.0), ("mean", 1, 2.0), ("avg", 1, 2.0)],
)
def test_parallel_edges_are_merged_by_the_aggregator(model, aggregator, edges, weighted_degree):
    graph = Graph(model, directed=True, weighted=True, aggregator=aggregator)
    load_graph(model, graph, ["a", "b"], [("a", "b", 1.0), ("a", "b", 3.0)])
    assert rows(graph.num_edges()) == [(edges,)]
    assert _per_node(graph.weighted_outdegree()) == {"a": weighted_degree, "b": 0.0}
    assert _per_node(graph.outdegree()) == {"a": edges, "b": 0}


def test_empty_graph(model):
    graph = Graph(model, directed=True, weighted=False)
    load_graph(model, graph, [], [])
    assert rows(graph.num_nodes()) == [(0,)] and rows(graph.num_triangles()) == [(0,)]
    assert rows(graph.pagerank()) == [] and graph.distance().to_dict() == []


@pytest.mark.parametrize(
    "oracle",
    [nx.les_miserables_graph(), nx.barabasi_albert_graph(1500, 3, seed=1)],
    ids=["les-miserables", "barabasi-albert"],
)
def test_more_louvain_levels_reach_the_oracles_modularity(model, oracle):
    from graph_helpers import load_bulk

    oracle = nx.relabel_nodes(oracle, str)
    graph = Graph(model, directed=False, weighted=False)
    load_bulk(model, graph, list(oracle.nodes), list(oracle.edges))
    reference = nx.community.modularity(oracle, nx.community.louvain_communities(oracle, seed=1, weight=None),
                                        weight=None)

    def modularity(levels):
        labels = _per_node(graph.louvain(max_levels=levels))
        return nx.community.modularity(oracle, _partition(labels), weight=None)

    one, ten = modularity(1), modularity(10)
    assert ten >= one
    assert ten >= 0.99 * reference
