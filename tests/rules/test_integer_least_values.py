"""A least value kept by `min` in recursive rules on an Integer member, with a negation or two members recursive
through each other: depth in a hierarchy whose roots have no parent, and shortest even and odd walk lengths, checked
against plain fixpoints computed here."""

import random

import pytest

from rules_support import rows
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Integer


def _depths(parents, closed):
    depth = {k: 0 for k, p in parents.items() if p is None}
    changed = True
    while changed:
        changed = False
        for k, p in parents.items():
            if p in depth and k not in closed and (k not in depth or depth[p] + 1 < depth[k]):
                depth[k] = depth[p] + 1
                changed = True
    return depth


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_depth_avoiding_closed_nodes(model, seed):
    rng = random.Random(seed)
    parents = {k: (None if k == 1 or rng.random() < 0.15 else rng.randrange(1, k)) for k in range(1, 12)}
    closed = {k for k in parents if rng.random() < 0.2 and parents[k] is not None}
    node = model.Concept("Node", identify_by={"id": Integer})
    node.parent = model.Property(f"{node} has {Integer:parent}")
    node.depth = model.Property(f"{node} has {Integer:depth}")
    node.closed = model.Property(f"{node} has {Integer:closed}")
    model.define(*[node.new(id=k, parent=p, closed=1 if k in closed else None) for k, p in parents.items()])
    a, b = node.ref(), node.ref()
    model.where(not_(a.parent)).define(a.depth(0))
    model.where(b.parent == a.id, not_(b.closed == 1)).define(b.depth(agg.min(a.depth + 1)))
    assert {k: d for k, d in rows(model, "SELECT id, depth FROM node") if d is not None} == _depths(parents, closed)


def _walks(edges):
    even, odd = {1: 0}, {}
    changed = True
    while changed:
        changed = False
        for s, t in edges:
            for source, target in ((even, odd), (odd, even)):
                if s in source and (t not in target or source[s] + 1 < target[t]):
                    target[t] = source[s] + 1
                    changed = True
    return even, odd


@pytest.mark.parametrize("seed", [0, 1])
def test_shortest_even_and_odd_walks(model, seed):
    rng = random.Random(seed)
    edges = sorted({(rng.randrange(1, 8), rng.randrange(1, 8)) for _ in range(12)})
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"eid": Integer})
    model.Property("{Concept:Edge} has {Primitive:Integer:src}")
    model.Property("{Concept:Edge} has {Primitive:Integer:dst}")
    node.even = model.Property(f"{node} has {Integer:even}")
    node.odd = model.Property(f"{node} has {Integer:odd}")
    model.define(*[node.new(id=k) for k in range(1, 8)])
    model.define(*[edge.new(eid=i, src=s, dst=t) for i, (s, t) in enumerate(edges)])
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.id == 1).define(a.even(0))
    model.where(e.src == a.id, e.dst == b.id).define(b.odd(agg.min(a.even + 1)))
    model.where(e.src == a.id, e.dst == b.id).define(b.even(agg.min(a.odd + 1)))
    even, odd = _walks(edges)
    got = rows(model, "SELECT id, even, odd FROM node")
    assert {k: v for k, v, _ in got if v is not None} == even
    assert {k: v for k, _, v in got if v is not None} == odd
