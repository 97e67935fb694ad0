"""Louvain and Leiden raise the modularity networkx and igraph define, self-loops and parallel edges counted as they
count them, and reach what networkx's and igraph's Louvain reach on random graphs with planted groups."""

import random

import igraph as ig
import networkx as nx
import pytest

from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_bulk, load_graph, rows

CLIQUE_AND_LOOP = [("a", "b", 1.0), ("a", "c", 1.0), ("a", "d", 1.0), ("b", "c", 1.0), ("b", "d", 1.0),
                   ("c", "d", 1.0), ("x", "a", 1.0), ("x", "x", 5.0)]


def _parts(relationship):
    parts = {}
    for node, label in rows(relationship):
        parts.setdefault(label, set()).add(node)
    return sorted(map(frozenset, parts.values()), key=sorted)


def _modularity(edges, nodes, parts):
    oracle = nx.MultiGraph()
    oracle.add_nodes_from(nodes)
    oracle.add_weighted_edges_from(edges)
    return nx.community.modularity(oracle, parts)


def _networkx_mean(edges, nodes):
    """The mean modularity networkx's Louvain reaches on the same multigraph over five seeds."""
    oracle = nx.MultiGraph()
    oracle.add_nodes_from(nodes)
    oracle.add_weighted_edges_from(edges)
    found = [nx.community.modularity(oracle, nx.community.louvain_communities(oracle, seed=seed)) for seed in range(5)]
    return sum(found) / len(found)


@pytest.mark.parametrize("directed", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("algorithm", ["louvain", "leiden"])
def test_a_self_loop_is_weight_inside_its_node(model, algorithm, directed):
    graph = Graph(model, directed=directed, weighted=True)
    load_graph(model, graph, ["a", "b", "c", "d", "x"], CLIQUE_AND_LOOP)
    parts = _parts(getattr(graph, algorithm)())
    assert parts == [frozenset("abcd"), frozenset("x")]
    assert _modularity(CLIQUE_AND_LOOP, "abcdx", parts) == pytest.approx(0.41319, abs=1e-4)


def _planted(seed, groups=4, size=12):
    """Groups tied densely inside and faintly across, with self-loops, parallel edges and a few lone nodes."""
    rnd = random.Random(seed)
    nodes = [f"n{i:03d}" for i in range(groups * size + 3)]
    edges = []
    for i in range(groups * size):
        for j in range(i + 1, groups * size):
            if rnd.random() < (0.45 if i // size == j // size else 0.04):
                edges.append((nodes[i], nodes[j], float(rnd.randint(1, 4))))
    for _ in range(groups * size // 4):
        edges.append(rnd.choice(edges))  # a parallel edge
        node = rnd.choice(nodes[:groups * size])
        edges.append((node, node, float(rnd.randint(1, 6))))  # a self-loop
    rnd.shuffle(edges)
    return nodes, edges


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_communities_of_random_multigraphs_reach_the_references_modularity(model, seed):
    nodes, edges = _planted(seed)
    graph = Graph(model, directed=False, weighted=True)
    load_bulk(model, graph, nodes, edges)
    reference = _networkx_mean(edges, nodes)
    for relationship in (graph.louvain(max_levels=10), graph.leiden()):
        parts = _parts(relationship)
        assert sorted(n for part in parts for n in part) == nodes
        assert _modularity(edges, nodes, parts) >= 0.99 * reference


# networkx's Louvain on that graph (seed 1; 0.287 to 0.294 over seeds): a figure, since it takes seconds to find.
NETWORKX_PLANTED = 0.2900


def test_louvain_over_several_levels_keeps_moving_while_the_modularity_rises(model):
    # Six faint groups of 500: a first level needs more sweeps than one level's ten before its moves settle, and
    # nodes visited in key order (group after group) settle on poor communities.
    planted = nx.planted_partition_graph(6, 500, 0.02, 0.004, seed=7)
    nodes = [f"n{i:04d}" for i in planted.nodes]
    edges = [(nodes[u], nodes[v], 1.0) for u, v in planted.edges]
    graph = Graph(model, directed=False, weighted=False)
    load_bulk(model, graph, nodes, edges)
    multi = ig.Graph(n=len(nodes), edges=list(planted.edges))
    for relationship in (graph.louvain(max_levels=10), graph.leiden()):
        parts = _parts(relationship)
        membership = [0] * len(nodes)
        for label, part in enumerate(parts):
            for node in part:
                membership[int(node[1:])] = label
        assert multi.modularity(membership) >= 0.99 * NETWORKX_PLANTED


def _random_small_graph(seed):
    """A planted partition (2 to 6 groups of 4 to 15) or an Erdős-Rényi graph of 8 to 80 nodes, the node keys
    shuffled; odd seeds weigh the edges 1 to 9."""
    rnd = random.Random(seed)
    if seed % 4 < 2:
        groups, size = rnd.randint(2, 6), rnd.randint(4, 15)
        p_in, p_out = rnd.uniform(0.3, 0.8), rnd.uniform(0.01, 0.12)
        count = groups * size
        pairs = [(i, j) for i in range(count) for j in range(i + 1, count)
                 if rnd.random() < (p_in if i // size == j // size else p_out)]
    else:
        count = rnd.randint(8, 80)
        p = rnd.uniform(1.5, 6) / count
        pairs = [(i, j) for i in range(count) for j in range(i + 1, count) if rnd.random() < p]
    keys = list(range(count))
    rnd.shuffle(keys)
    nodes = [f"n{i:03d}" for i in range(count)]
    weighted = seed % 2 == 1
    edges = [(nodes[keys[a]], nodes[keys[b]], float(rnd.randint(1, 9)) if weighted else 1.0) for a, b in pairs]
    return weighted, nodes, edges


@pytest.mark.parametrize("seed", range(12))
def test_default_calls_reach_networkx_modularity_on_random_small_graphs(model, seed):
    """The default calls work through every level that raises the modularity and keep the best of several visiting
    orders: a first level alone, or one unlucky order, stops 3-30% short of networkx on graphs like these."""
    weighted, nodes, edges = _random_small_graph(seed)
    graph = Graph(model, directed=False, weighted=weighted)
    load_bulk(model, graph, nodes, edges)
    oracle = nx.MultiGraph()
    oracle.add_nodes_from(nodes)
    oracle.add_weighted_edges_from(edges)
    reference = nx.community.modularity(oracle, nx.community.louvain_communities(oracle, seed=seed))
    for relationship in (graph.louvain(), graph.leiden()):
        parts = _parts(relationship)
        assert sorted(n for part in parts for n in part) == nodes
        assert _modularity(edges, nodes, parts) >= 0.99 * reference


def test_the_same_seed_gives_the_same_communities(model):
    weighted, nodes, edges = _random_small_graph(5)
    graph = Graph(model, directed=False, weighted=weighted)
    load_bulk(model, graph, nodes, edges)
    assert rows(graph.louvain(randomization_seed=3)) == rows(graph.louvain(randomization_seed=3))
    assert rows(graph.leiden()) == rows(graph.leiden())
