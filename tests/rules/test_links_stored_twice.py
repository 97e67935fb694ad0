"""A link table another program wrote without a key may hold the same link twice: that is one fact, for a recursive
least value over the link's cost and for a query reading the cost, and for counts, sums, rules and the library's
own writes over plain links (checked against networkx and sums written here)."""

import random

import networkx as nx
import pandas as pd
import pytest

from rules_support import rows
from veldra_duckdb import JoinTable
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


def _keyless_links(model, stored):
    """Nodes 1..7 with a value each, and plain links in a table another program made without a key."""
    model.con.execute("CREATE TABLE follows (src BIGINT, dst BIGINT)")
    if len(stored) > 0:
        model.con.executemany("INSERT INTO follows VALUES (?, ?)", [list(p) for p in stored])
    node = model.Concept("Node", identify_by={"id": Integer})
    node.val = model.Property(f"{node} has {Integer:val}")
    node.outsum = model.Property(f"{node} has {Integer:outsum}")
    node.link = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("follows", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:far}")
    model.define(*[node.new(id=k, val=10 * k) for k in range(1, 8)])
    return node


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_a_plain_link_stated_twice_is_one_fact_for_queries_and_rules(model, seed):
    rng = random.Random(seed)
    pairs = [(rng.randrange(1, 8), rng.randrange(1, 8)) for _ in range(10)]
    stored = pairs + [rng.choice(pairs) for _ in range(5)]  # another program wrote some links twice
    node = _keyless_links(model, stored)
    # The library states links again, by every road: two defines, a frame holding a row twice, a lookup define run
    # again; what it writes stays a set.
    again = rng.sample(sorted(set(pairs)), 2)
    fresh = (rng.randrange(1, 8), rng.randrange(1, 8))
    for s, t in again + [fresh, fresh]:
        model.define(node.link(node.lookup(id=s), node.lookup(id=t)))
    frame = model.data(pd.DataFrame({"s": [fresh[0], fresh[0], again[0][0]], "t": [fresh[1], fresh[1], again[0][1]]}))
    model.define(node.link(node.lookup(id=frame.s), node.lookup(id=frame.t)))
    for _ in range(2):
        model.where().define(node.link(node.lookup(id=[fresh[0]]), node.lookup(id=[fresh[1]])))
    links = set(pairs) | {fresh}
    written = rows(model, "SELECT src, dst FROM follows")
    assert set(written) == links and len(written) == len(stored) + (0 if fresh in set(stored) else 1)

    a, b, c = node.ref(), node.ref(), node.ref()
    counts = model.where(a.link(b)).select(a.id, agg.count(b).per(a)).to_df()
    assert {int(k): int(v) for k, v in counts.values.tolist()} == {s: sum(1 for x, _ in links if x == s)
                                                                    for s, _ in links}
    got = model.where(a.link(b)).select(a.id, b.id).to_df()
    assert sorted(map(tuple, got.values.tolist())) == sorted(links)  # each link once
    sums = model.where(a.link(b)).select(a.id, agg.sum(b.val).per(a)).to_df()
    expected = {}
    for s, t in links:
        expected[s] = expected.get(s, 0) + 10 * t
    assert {int(k): int(v) for k, v in sums.values.tolist()} == expected

    model.where(a.link(b)).define(a.reach(b))
    model.where(a.reach(b), b.link(c)).define(a.reach(c))
    model.where(a.link(b)).define(a.outsum(agg.sum(b.val).per(a)))
    graph = nx.DiGraph(sorted(links))
    closure = {(s, t) for s in graph for t in graph if any(nx.has_path(graph, n, t) for n in graph.successors(s))}
    assert set(rows(model, "SELECT source_id, target_id FROM rel_node_reach_node")) == closure
    assert {k: v for k, v in rows(model, "SELECT id, outsum FROM node") if v is not None} == expected
