"""A semiring's zero is a value like any other: a path of probability 0.0, a cost of 0, a count of 0 given by a
fact stay values; a value not derived contributes nothing. Checked against fixpoints computed here, on the engine's
plan and on the library's own rounds (a negation in the rules)."""

import random

import pytest

from rules_support import best_paths, rows, weighted_model
from veldra_duckdb.compiler.datalog_semiring import COUNTING
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Integer


def _values(model):
    return {k: v for k, v in rows(model, "SELECT nid, val FROM node") if v is not None}


def _random_edges(seed):
    rng = random.Random(seed)
    edges = {(rng.randrange(1, 9), rng.randrange(1, 9)) for _ in range(14)}
    return [(s, t, rng.choice([0.0, 0.0, 0.5, 0.25, 1.0])) for s, t in sorted(edges)]


_BEST = [
    ("max", lambda a, e: agg.max(a.val * e.w), lambda x, w: x * w, lambda x, y: x > y, 1.0),
    ("min", lambda a, e: agg.min(a.val + e.w), lambda x, w: x + w, lambda x, y: x < y, 0.0),
]


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
@pytest.mark.parametrize("fold, step, combine, better, start", _BEST, ids=[b[0] for b in _BEST])
@pytest.mark.parametrize("with_negation", [False, True], ids=["engine plan", "library rounds"])
def test_best_values_keep_zeros(model, seed, fold, step, combine, better, start, with_negation):
    edges = _random_edges(seed) + [(1, 9, 0.0)]
    node, edge = weighted_model(model, edges)
    closed = set()
    if with_negation:
        node.shut = model.Property(f"{node} has {Integer:shut}")
        closed = {random.Random(seed).randrange(2, 9)}
        model.define(*[node.new(nid=k, shut=1) for k in closed])
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 1).define(a.val(start))
    filters = [e.src == a.nid, e.dst == b.nid]
    if with_negation:
        filters.append(not_(b.shut == 1))
    model.where(*filters).define(b.val(step(a, e)))
    kept = [(s, t, w) for s, t, w in edges if t not in closed]
    assert _values(model) == pytest.approx(best_paths(kept, 1, combine, better, start))
    assert _values(model)[9] == 0.0  # reached over a link of 0.0


def test_a_count_of_zero_given_by_a_fact_stays(model):
    node, edge = weighted_model(model, [(1, 2, 1.0), (2, 3, 1.0)], weight_type="Integer")
    node.val.semiring = COUNTING
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 1).define(a.val(0))
    model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.sum(a.val)))
    assert _values(model) == {1: 0, 2: 0, 3: 0}
