"""A recursive aggregate is folded as it asks: a `max` rule under a semiring that folds by MAX gives the largest
value (checked against a fixpoint computed here), one declared with a semiring that folds the other way is refused in
words, and the advice of the refusal names a semiring that folds as the rule asks."""

import random
import warnings

import pandas as pd
import pytest

from rules_support import best_paths, weighted_model
from veldra_duckdb import where
from veldra_duckdb.compiler.datalog_semiring import TROPICAL, Semiring
from veldra_duckdb.std import aggregates as agg

LONGEST = Semiring("longest", "MAX", "+", float("-inf"), 0)


def _random_dag(seed):
    rng = random.Random(seed)
    edges = {(s, t) for s, t in ((rng.randrange(1, 9), rng.randrange(1, 9)) for _ in range(16)) if s < t}
    return [(s, t, 1.0) for s, t in sorted(edges | {(1, 2)})]


def _stored_depths(model):
    return {k: v for k, v in model.con.execute("SELECT nid, val FROM node").fetchall() if v is not None}


def _queried_depths(node):
    frame = where(node.nid > 0).select(node.nid, node.val).to_df()
    return {int(k): int(v) for k, v in zip(frame.iloc[:, 0], frame.iloc[:, 1]) if not pd.isna(v)}


def _longest_chain_rules(model, edges, semiring):
    node, edge = weighted_model(model, edges, weight_type="Integer")
    if semiring is not None:
        node.val.semiring = semiring
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 1).define(a.val(0))
    model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.max(a.val + 1)))
    return node


@pytest.mark.parametrize("seed", range(5))
def test_a_longest_chain_under_a_max_semiring_is_the_longest(model, seed):
    edges = _random_dag(seed)
    node = _longest_chain_rules(model, edges, LONGEST)
    expected = best_paths(edges, 1, lambda x, w: x + 1, lambda x, y: x > y, 0)
    assert _queried_depths(node) == expected
    assert _stored_depths(model) == expected


@pytest.mark.parametrize("declared", [TROPICAL, Semiring("least", "MIN", "+", float("inf"), 0)],
                         ids=["tropical", "own min"])
def test_a_semiring_folding_the_other_way_is_refused_in_words(model, declared):
    # E reached by E->D->C->A and E->A: the least fold would answer one step where the rule asks for three.
    node = _longest_chain_rules(model, [(1, 2, 1.0), (2, 3, 1.0), (3, 5, 1.0), (1, 5, 1.0)], declared)
    with pytest.raises(RuntimeError, match="folds its values by MIN, but its rules take the max") as refusal:
        _queried_depths(node)
    assert "SPANNING" in str(refusal.value) and "TROPICAL for" not in str(refusal.value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert _stored_depths(model) == {}  # nothing written from the refused fold


def test_the_advice_for_a_max_names_a_max_semiring_and_following_it_evaluates(model):
    node = _longest_chain_rules(model, [(1, 2, 1.0), (2, 3, 1.0), (3, 5, 1.0), (1, 5, 1.0)], None)
    with pytest.raises(RuntimeError) as refusal:
        _queried_depths(node)
    advice = str(refusal.value)
    assert "by MAX" in advice and "SPANNING" in advice and "TROPICAL" not in advice
    assert 'Semiring("longest", "MAX", "+", float("-inf"), 0)' in advice
    node.val.semiring = LONGEST  # as the advice writes it, after the refusal
    assert _queried_depths(node) == {1: 0, 2: 1, 3: 2, 5: 3}


_SUBTRACTING = {
    "literal": (lambda a, e: agg.min(a.val - 1), lambda x, w: x - 1),
    "weight": (lambda a, e: agg.min(a.val - e.w), lambda x, w: x - w),
}


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("form", sorted(_SUBTRACTING))
def test_a_least_value_over_a_subtracting_step_evaluates(model, form, seed):
    step, combine = _SUBTRACTING[form]
    rng = random.Random(seed)
    edges = [(s, t, float(rng.choice([0, 1, 2]))) for s, t, _ in _random_dag(seed)]
    node, edge = weighted_model(model, edges)
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 1).define(a.val(0.0))
    model.where(e.src == a.nid, e.dst == b.nid).define(b.val(step(a, e)))
    expected = best_paths(edges, 1, combine, lambda x, y: x < y, 0.0)
    assert _queried_depths(node) == pytest.approx(expected)


def test_a_subtracting_step_around_a_cycle_is_refused_in_words(model):
    node, edge = weighted_model(model, [(1, 2, 1.0), (2, 3, 1.0), (3, 2, 1.0)])
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 1).define(a.val(0.0))
    model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.min(a.val - 1)))
    with pytest.raises(RuntimeError, match="negative total weight"):
        _queried_depths(node)
