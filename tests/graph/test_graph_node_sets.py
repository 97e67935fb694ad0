"""Restriction options (`of`, `from_`, `to`, `between`) given a subtype of the node concept, a view concept over the
nodes, or a reference to one: the result keeps to that concept's nodes, against networkx on random graphs (and
against the unrestricted result for similarity)."""

import random

import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_graph, rows

NODES = [f"n{i:02d}" for i in range(16)]


def _edges(seed):
    rnd = random.Random(seed)
    edges = [(rnd.choice(NODES[:13]), rnd.choice(NODES[:13])) for _ in range(26)]  # n13..n15 without edges
    return edges + [edges[0], (NODES[3], NODES[3])]  # a parallel edge and a self-loop


@pytest.fixture(params=[(seed, kind) for seed in (1, 2) for kind in ("subtype", "view")],
                ids=[f"{seed}-{kind}" for seed in (1, 2) for kind in ("subtype", "view")])
def loaded(request, model):
    seed, kind = request.param
    edges = _edges(seed)
    graph = Graph(model, directed=True, weighted=False)
    node = graph._node_concept
    node.kind = model.Property(f"{node} has {vd.String:kind}")
    members = sorted(random.Random(seed).sample(NODES, 7))
    if kind == "subtype":
        chosen = model.Concept("Act", extends=[node])
        load_graph(model, graph, NODES, edges)
        model.define(*[chosen.new(id=key) for key in members])
    else:
        load_graph(model, graph, NODES, edges)
        model.define(*[node.lookup(id=key).kind("act") for key in members])
        chosen = model.Concept("Act", identify_by={"id": vd.String})
        n = node.ref()
        model.define(chosen, model.where(n.kind == "act").select(n.id.alias("id")))
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from(NODES)
    oracle.add_edges_from(edges)
    return model, graph, chosen, set(members), oracle


def _pairs(oracle):
    return {(u, v): float(d) for u, ends in nx.shortest_path_length(oracle) for v, d in ends.items()}


def _jaccard(graph):
    """Every pair's similarity, unrestricted: what a restriction keeps part of."""
    return {(u, v): score for u, v, score in rows(graph.jaccard_similarity())}


OPTIONS = ["from_", "to", "between"]
KEEPS = {"from_": lambda a, b, s: a in s, "to": lambda a, b, s: b in s, "between": lambda a, b, s: a in s and b in s}


@pytest.mark.parametrize("option", OPTIONS)
def test_the_concept_itself_restricts_the_pairs_to_its_nodes(loaded, option):
    model, graph, chosen, members, oracle = loaded
    u, v = graph.Node.ref("u"), graph.Node.ref("v")
    d, score = vd.Float.ref("d"), vd.Float.ref("score")
    keep = KEEPS[option]
    distance = model.select(u.id, v.id, d).where(graph.distance(**{option: chosen})(u, v, d)).to_df()
    assert {(a, b): x for a, b, x in distance.itertuples(index=False)} == {
        pair: x for pair, x in _pairs(oracle).items() if keep(*pair, members)}
    reach = model.select(u.id, v.id).where(graph.reachable(**{option: chosen})(u, v)).to_df()
    assert set(map(tuple, reach.itertuples(index=False))) == {p for p in _pairs(oracle) if keep(*p, members)}
    similar = model.select(u.id, v.id, score).where(graph.jaccard_similarity(**{option: chosen})(u, v, score)).to_df()
    assert {(a, b): x for a, b, x in similar.itertuples(index=False)} == pytest.approx(
        {pair: x for pair, x in _jaccard(graph).items() if keep(*pair, members)})


def test_between_a_reference_to_the_concept_keeps_both_ends_in_it(loaded):
    model, graph, chosen, members, oracle = loaded
    a, v = chosen.ref("a"), graph.Node.ref("v")
    d, score = vd.Float.ref("d"), vd.Float.ref("score")
    inside = {pair: x for pair, x in _pairs(oracle).items() if pair[0] in members and pair[1] in members}
    distance = model.select(a.id, v.id, d).where(graph.distance(between=a)(a, v, d)).to_df()
    assert {(x, y): z for x, y, z in distance.itertuples(index=False)} == inside
    reach = model.select(a.id, v.id).where(graph.reachable(between=a)(a, v)).to_df()
    assert set(map(tuple, reach.itertuples(index=False))) == set(inside)
    similar = model.select(a.id, v.id, score).where(graph.jaccard_similarity(between=a)(a, v, score)).to_df()
    assert {(x, y): z for x, y, z in similar.itertuples(index=False)} == pytest.approx(
        {pair: x for pair, x in _jaccard(graph).items() if pair[0] in members and pair[1] in members})
    # A condition on the reference narrows the set further.
    few = model.select(a.id, v.id, d).where(graph.distance(between=a)(a, v, d), a.id < "n08").to_df()
    assert {(x, y) for x, y, _ in few.itertuples(index=False)} == {p for p in inside if p[0] < "n08" and p[1] < "n08"}


def test_of_the_concept_gives_its_nodes_only_and_follows_writes(loaded):
    model, graph, chosen, members, oracle = loaded
    degree = dict(oracle.degree())
    assert dict(rows(graph.degree(of=chosen))) == {n: degree[n] for n in members}
    a, k = chosen.ref("a"), vd.Integer.ref("k")
    by_reference = model.select(a.id, k).where(graph.degree(of=a)(a, k)).to_df()
    assert dict(by_reference.itertuples(index=False)) == {n: degree[n] for n in members}
    # The whole node concept, passed itself, restricts nothing.
    assert dict(rows(graph.degree(of=graph._node_concept))) == degree
    model.define(graph.Edge.new(graph._node_concept.lookup(id="n14"), graph._node_concept.lookup(id="n15")))
    degree["n14"] += 1
    degree["n15"] += 1
    assert dict(rows(graph.degree(of=chosen))) == {n: degree[n] for n in members}
