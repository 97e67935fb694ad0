"""A link table another program wrote without a key may hold the same link twice: that is one fact, for a recursive
least value over the link's cost and for a query reading the cost (checked against networkx)."""

import random

import networkx as nx
import pytest

from rules_support import rows
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_a_link_stored_twice_is_one_fact(model, seed):
    rng = random.Random(seed)
    links = sorted({(rng.randrange(1, 8), rng.randrange(1, 8)): float(rng.randrange(0, 4))
                    for _ in range(14)}.items())
    stored = [(s, t, w) for (s, t), w in links]
    stored += [rng.choice(stored) for _ in range(4)]  # the same links again, with the same cost
    model.con.execute("CREATE TABLE rel_node_to_node (source_id BIGINT, target_id BIGINT, cost DOUBLE)")
    model.con.executemany("INSERT INTO rel_node_to_node VALUES (?, ?, ?)", stored)
    node = model.Concept("Node", identify_by={"id": Integer})
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.Relationship(f"{node} link {node:to} cost {Float:cost}")
    model.define(*[node.new(id=k) for k in range(1, 8)])
    a, b, w = node.ref(), node.ref(), Float.ref("w")
    got = model.where(a.to(b, w)).select(a.id, b.id, w).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(set(stored))
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(a.to(b, w)).define(b.dist(agg.min(a.dist + w)))
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(stored)
    expected = nx.single_source_dijkstra_path_length(graph, 1) if 1 in graph else {}
    expected = {**expected, 1: 0.0}
    assert {k: v for k, v in rows(model, "SELECT id, dist FROM node") if v is not None} == pytest.approx(expected)
