"""Coverage windows, their weights and their combination, and the ensemble prediction end to end."""

from __future__ import annotations

import math

import pandas as pd
import pytest

from veldra_duckdb.reasoners.predictive.predictive_tabicl import TabICL, _combine_window_results

from tabicl_support import customers, estimator, table


@pytest.fixture
def shop():
    return customers()


def _frame(n=10):
    return pd.DataFrame({"id": range(100, 100 + n), "label": [i % 2 for i in range(n)]})


@pytest.mark.parametrize("mode, k, cap, sizes", [
    ("independent", 3, None, [3, 3, 3]), ("independent", 3, 8, [8, 8, 8]), ("independent", 3, 50, [10, 10, 10]),
    ("independent", 20, None, [1] * 20), ("disjoint", 3, None, [4, 3, 3]), ("disjoint", 3, 3, [3, 3, 3]),
    ("disjoint", 3, 2, [2, 2, 2]), ("disjoint", 10, None, [1] * 10),
])
def test_window_sizes_and_draws(shop, mode, k, cap, sizes):
    train = _frame()
    windows = TabICL(shop.model)._make_coverage_windows(train, k, mode, cap)
    assert [len(w) for w in windows] == sizes
    if mode == "independent":
        for i, window in enumerate(windows):
            assert list(window["id"]) == list(train.sample(n=sizes[i], random_state=42 + i)["id"])
            assert window["id"].is_unique
    else:
        shuffled = list(train.sample(frac=1.0, random_state=42)["id"])
        starts = [0]
        for size in ([4, 3, 3] if k == 3 else [1] * 10)[:-1]:
            starts.append(starts[-1] + size)
        assert [list(w["id"]) for w in windows] == [shuffled[s:s + n] for s, n in zip(starts, sizes)]


def _class_windows(accuracies, n=10):
    """Window result tables over ids 0..n-1 whose accuracy against all-"a" labels is each given share."""
    frames = []
    for share in accuracies:
        hits = round(share * n)
        yhat = ["a"] * hits + ["b"] * (n - hits)
        frames.append(pd.DataFrame({"id": range(n), "yhat": yhat, "yhat_score": 0.5,
                                    "proba": [{label: 1.0} for label in yhat]}))
    return frames, pd.DataFrame({"vid": range(n), "label": ["a"] * n})


def test_weights_by_validation_score_and_the_mean(shop):
    est = TabICL(shop.model)
    frames, val = _class_windows([0.8, 0.6, 0.7])
    weights = est._determine_ensemble_weights(frames, "val_performance_weighting", val, "id")
    assert weights == pytest.approx([0.666663, 0.000003, 0.333333], abs=1e-6)
    assert est._determine_ensemble_weights(frames + frames[:1], "mean", None, "id") == [0.25] * 4
    no_overlap = [frame.assign(id=frame["id"] + 1000) for frame in frames]
    with pytest.raises(ValueError, match=r"^predict_ensemble\(\): a coverage window scored -inf against validation"):
        est._determine_ensemble_weights(no_overlap, "ensemble_selection", val, "id")


def test_selection_keeps_a_mix_that_beats_each_window(shop):
    est = TabICL(shop.model, task_type="regression")
    val = pd.DataFrame({"id": [1, 2], "label": [0.0, 0.0]})
    high = pd.DataFrame({"id": [1, 2, 3], "yhat": [2.0, 0.0, 5.0], "yhat_score": None})
    low = pd.DataFrame({"id": [1, 2, 3], "yhat": [-2.0, 0.0, 7.0], "yhat_score": None})
    weights = est._ensemble_selection_weights([high, low], val, "id")
    assert weights == [0.5, 0.5]
    mixed = _combine_window_results([high, low], weights, "id", "regression")
    assert est._score_window_on_validation(mixed, val, "id") == 0.0
    assert all(est._score_window_on_validation(w, val, "id") == -math.sqrt(2) for w in (high, low))
    assert est._ensemble_selection_weights([high], val, "id") == [1.0]


def test_combination_averages_maps_and_votes_without_them():
    first = pd.DataFrame({"k": [1, 2, 3], "yhat": ["A", "x", "A"], "yhat_score": 0.0,
                          "proba": [{"A": 0.6, "B": 0.4}, None, {"A": 0.5}]})
    second = pd.DataFrame({"k": [2, 1], "yhat": ["y", "B"], "yhat_score": 0.0,
                           "proba": [None, {"B": 0.7, "A": 0.3}]})
    combined = _combine_window_results([first, second], [0.5, 0.5], "k", "classification")
    assert list(combined.columns) == ["k", "yhat", "yhat_score", "proba"]
    assert list(combined["k"]) == [1, 2]
    assert combined.loc[0, "yhat"] == "B" and combined.loc[0, "yhat_score"] == pytest.approx(0.55)
    assert list(combined.loc[0, "proba"]) == ["A", "B"]
    # No window had a map for id 2: a weighted vote, ties to the first label seen, and an empty map.
    assert (combined.loc[1, "yhat"], combined.loc[1, "yhat_score"], combined.loc[1, "proba"]) == ("x", 0.5, {})
    doubled = _combine_window_results([first], [2.0], "k", "classification")
    assert doubled.loc[0, "yhat_score"] == pytest.approx(1.2)


@pytest.mark.parametrize("kwargs, message", [
    ({"coverage_mode": "both"}, "coverage_mode must be one of ['disjoint', 'independent'], got 'both'"),
    ({"combiner": "max"}, "combiner must be one of ['ensemble_selection', 'mean', 'val_performance_weighting'], "
                          "got 'max'"),
    ({"combiner": "ensemble_selection"}, "predict_ensemble(combiner='ensemble_selection') requires self.val_rel to "
                                         "score windows against."),
    ({"coverage_members": 0}, "coverage_members must be >= 1, got 0"),
    ({"coverage_members": 13, "coverage_mode": "disjoint"},
     "coverage_members (13) must be <= the number of labeled training rows (12) for coverage_mode='disjoint'."),
])
def test_ensemble_refusals(shop, kwargs, message):
    est = estimator(shop, loaded="coverage_members" in kwargs and "coverage_mode" in kwargs)
    with pytest.raises(ValueError) as caught:
        est.predict_ensemble(**kwargs)
    assert str(caught.value) == message


def test_ensemble_prediction_end_to_end(shop):
    model, customer = shop.model, shop.customer
    labelled = model.select(customer.id, customer.churned).where(customer.age < 90)
    est = TabICL(model, labelled, labelled)
    est._ext_loaded = True
    est.predict_ensemble(coverage_members=2, coverage_mode="disjoint", combiner="ensemble_selection",
                         domain=model.select(customer.id).where(customer.age > 20))
    pred = table(model, f"vesk_tabicl_pred_{est.tabicl_name}")
    assert list(pred["id"]) == [str(i) for i in range(3, 13)]
    # Each window holds 4 of the 8 labels; the combination answers every customer from its nearest labelled ones.
    assert set(pred["predicted_label"]) <= {"yes", "no"} and len(pred) == 10
    views = model.con.execute("SELECT view_name FROM duckdb_views() WHERE view_name LIKE "
                              f"'vesk_tabicl_data_{est.tabicl_name}_w%' ORDER BY 1").fetchall()
    prefix = f"vesk_tabicl_data_{est.tabicl_name}_"
    assert [v[0][len(prefix):] for v in views] == ["w0", "w0_test", "w0_train", "w1", "w1_test", "w1_train"]


def test_one_window_over_every_row_matches_plain_prediction(shop):
    est = estimator(shop)
    est.predict()
    single = table(shop.model, f"vesk_tabicl_pred_{est.tabicl_name}")
    est.predict_ensemble(coverage_members=1)
    combined = table(shop.model, f"vesk_tabicl_pred_{est.tabicl_name}")
    # The combination re-derives each label from the averaged map: the same answers, scored by that map.
    assert combined[["id", "probs", "predicted_label"]].equals(single[["id", "probs", "predicted_label"]])
