"""A procedure run inside a transaction its caller holds open writes into that transaction: the caller's earlier
writes stay, and the caller's COMMIT or ROLLBACK decides for all of them. Random procedures are checked against an
interpreter of the same statements written here."""

import random

import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.types import Integer


@pytest.fixture
def network(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    node = model.Concept("Node", identify_by={"id": Integer})
    node.dist = model.Property(f"{node} has {Integer:dist}")
    edge = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    yield model, node, edge
    model.con.close()


def _state(model):
    dist = dict(model.con.execute("SELECT id, dist FROM node").fetchall())
    return dist, set(model.con.execute("SELECT src, dst FROM edge").fetchall())


def _step(rng):
    kind = rng.choice(["shift", "upsert", "empty", "reverse", "upsert link", "two hops"])
    return kind, rng.randint(-2, 3), rng.randint(1, 6)


def _interpret(step, dist, edges):
    """The statement's effect on (dist, edges): an assign replaces the member, so rows it gives no value lose theirs."""
    kind, k, x = step
    if kind == "shift":
        return {i: (d + k if d is not None and d < 5 else None) for i, d in dist.items()}, edges
    if kind == "upsert":
        return {**dist, **({x: k} if x in dist else {})}, edges
    if kind == "empty":
        return {i: None for i in dist}, edges
    if kind == "reverse":
        return dist, {(t, s) for s, t in edges}
    if kind == "two hops":
        return dist, {(s, u) for s, t in edges for v, u in edges if t == v}
    return dist, edges | ({(x, 1)} if x in dist else set())


def _run(p, step, node, edge):
    kind, k, x = step
    n, o = node.ref(), node.ref()
    if kind == "shift":
        p.assign(n.dist(n.dist + k), n.dist < 5)
    elif kind == "upsert":
        p.with_arity(1).upsert(n.dist(k), n.id == x)
    elif kind == "empty":
        p.empty(node.dist)
    elif kind == "reverse":
        p.assign(edge(n, o), edge(o, n))
    elif kind == "two hops":
        m = node.ref()  # two paths through different middles give one link
        p.assign(edge(n, o), edge(n, m), edge(m, o))
    else:
        p.with_arity(0).upsert(edge(n, o), n.id == x, o.id == 1)


@pytest.mark.parametrize("seed", range(8))
def test_a_procedure_inside_the_callers_transaction_keeps_the_callers_writes(network, seed):
    model, node, edge = network
    rng = random.Random(seed)
    model.con.execute("INSERT INTO node VALUES " + ", ".join(f"({i}, {rng.randint(0, 6)})" for i in range(1, 6)))
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (4, 2), (1, 4), (4, 3)")
    before = _state(model)
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO node VALUES (6, 1)")
    model.con.execute("INSERT INTO edge VALUES (6, 5)")
    dist, edges = _state(model)
    steps = [_step(rng) for _ in range(rng.randint(1, 4))]
    with model.procedure(node.dist, edge) as p:
        for step in steps:
            _run(p, step, node, edge)
    for step in steps:
        dist, edges = _interpret(step, dist, edges)
    assert _state(model) == (dist, edges), steps
    if rng.random() < 0.5:
        model.con.execute("COMMIT")
        assert _state(model) == (dist, edges)
    else:
        model.con.execute("ROLLBACK")
        assert _state(model) == before
