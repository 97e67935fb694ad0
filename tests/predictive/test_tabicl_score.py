"""Scoring against a validation relation, tuning the context cap, and the rank-sum AUROC."""

from __future__ import annotations

import math

import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive.predictive_tabicl import TabICL, _binary_auroc

from tabicl_support import customers, estimator


def _error(cap):
    """The oracle stand-in's regression error under a context cap."""
    return math.sqrt(1 + (cap / 1000) ** 2)


@pytest.fixture
def oracle():
    return customers("oracle")


def test_regression_score_and_tune_are_exact(oracle):
    model, customer = oracle.model, oracle.customer
    spend = model.select(customer.id, customer.spend)
    est = TabICL(model, spend, spend, task_type="regression", eval_metric="MAE")
    est._ext_loaded = True
    metrics = est.score(context_rows=2000)
    e = _error(2000)
    # Labels: six 0.0 and six 1.0 (sum of squared deviations 3.0); every prediction is off by e.
    assert metrics == pytest.approx({"rmse": e, "mae": e, "r2": 1 - 12 * e ** 2 / 3.0, "n": 12,
                                     "eval_metric": "mae", "eval_score": e})
    assert list(metrics) == ["rmse", "mae", "r2", "n", "eval_metric", "eval_score"]
    assert est.eval_score == pytest.approx(e)
    tuned = est.tune([3000, 1000, 2000, 1000])
    assert tuned["best_context_rows"] == 1000
    assert list(tuned["results"]) == [3000, 1000, 2000]
    assert tuned["results"][3000]["rmse"] == pytest.approx(_error(3000))
    assert est.eval_score == pytest.approx(_error(1000))   # the last candidate scored


@pytest.mark.parametrize("target, validation_ages", [("churned", 90), ("grade", 90)])
def test_classification_score(target, validation_ages):
    shop = customers()
    model, customer = shop.model, shop.customer
    val = model.select(customer.id, getattr(customer, target)).where(customer.age < validation_ages)
    est = estimator(shop, target, validation=val, eval_metric="roc_auc")
    metrics = est.score()
    assert metrics == {"accuracy": 1.0, "n": 8, "auroc": 1.0, "eval_metric": "roc_auc", "eval_score": 1.0}
    assert est.tune([10, 20]) == {"best_context_rows": 10, "results": {10: metrics, 20: metrics}}


def test_score_and_tune_refusals(oracle):
    est = TabICL(oracle.model)
    with pytest.raises(ValueError, match=r"^TabICL\.score\(\): no validation relation given and no self\.val_rel set\.$"):
        est.score()
    with pytest.raises(ValueError, match=r"^TabICL\.score\(\): `validation` must select \(id, target\) columns\.$"):
        est.score(oracle.model.select(oracle.customer.id))
    with pytest.raises(ValueError, match=r"^TabICL\.tune\(\): self\.val_rel must be set to score candidates"):
        est.tune()


@pytest.mark.parametrize("positive, scores, area", [
    ([False, True, False, True], [0.1, 0.4, 0.35, 0.8], 1.0),
    ([False, True, False, True], [0.1, 0.4, 0.4, 0.8], 0.875),
    ([True, False], [0.5, 0.5], 0.5),
    ([True, False], [0.1, 0.9], 0.0),
])
def test_binary_auroc(positive, scores, area):
    assert _binary_auroc(positive, scores) == area


@pytest.mark.parametrize("positive", [[True, True], [False, False]])
def test_binary_auroc_needs_both_classes(positive):
    assert math.isnan(_binary_auroc(positive, [0.1, 0.2]))


def test_binary_auroc_matches_pairwise_counting():
    rng = np.random.default_rng(3)
    positive = rng.random(200) < 0.4
    scores = rng.integers(0, 20, 200).astype(float)      # many ties
    pos, neg = scores[positive], scores[~positive]
    pairs = (pos[:, None] > neg[None, :]).sum() + 0.5 * (pos[:, None] == neg[None, :]).sum()
    assert _binary_auroc(positive, scores) == pytest.approx(pairs / (len(pos) * len(neg)))
