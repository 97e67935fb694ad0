"""Shapley importances through a stand-in `tabicl` package whose explainer echoes the query rows."""

from __future__ import annotations

from types import SimpleNamespace

import pandas as pd
import pytest

from veldra_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer

import tabicl_package_standin
from numeric_support import readings

# The readings' feature rows (b, a) after the "mean" fill, by id; row ids order the keys 2, 5, 1, 3, 4.
FILLED = {"1": [1.0, 2.5], "2": [2.0, 2.0], "3": [3.0, 3.0], "4": [2.0, 4.0], "5": [5.0, 2.5]}
ROWID_ORDER = ["2", "5", "1", "3", "4"]


@pytest.fixture
def shop(tmp_path):
    model, reading, _ = readings(tmp_path)
    return model, reading


def explain(shop, monkeypatch, task_type="regression", handle_missing="mean", **call):
    made = tabicl_package_standin.install(monkeypatch)
    model, reading = shop
    exp = TabICLExplainer(model, model.select(reading.id, reading.y), task_type=task_type,
                          handle_missing=handle_missing)
    exp._tabicl._ext_loaded = True
    concept = exp.explain_features(method="shap", **call)
    published = model.con.execute(f'SELECT id, feature, importance, rowid FROM "{concept.table_name}" '
                                  "ORDER BY rowid").fetchall()
    return made, published


@pytest.mark.parametrize("call, keys", [
    ({"sample_size": 3, "context_rows": 5}, ROWID_ORDER[:3]),
    ({"sample_size": 99}, ROWID_ORDER),
    ({"sample_size": 2.9}, ROWID_ORDER[:2]),
    ({"domain": [4, 1, 4, 77]}, ["1", "4"]),
])
def test_published_values_follow_row_ids_then_features(shop, monkeypatch, call, keys):
    if "domain" in call:  # ids in any order, one twice, one unknown
        ids = call["domain"]
        call = {"domain": SimpleNamespace(to_df=lambda: pd.DataFrame({"key": ids}))}
    made, published = explain(shop, monkeypatch, **call)
    expected = [(key, feature, value) for key in keys for feature, value in zip(["b", "a"], FILLED[key])]
    assert [row[:3] for row in published] == expected
    regressor = made[0]
    assert type(regressor).__name__ == "TabICLRegressor"
    assert regressor.kwargs == {"random_state": 42, "allow_auto_download": False}
    x, y, _ = regressor.fit_args
    assert sorted(map(tuple, x.tolist())) == sorted(tuple(FILLED[key]) for key in "123")
    assert sorted(y.tolist()) == [10.0, 20.0, 30.0]


@pytest.mark.parametrize("targets, factor", [
    ((10, 20, 30), 3),   # labels 10.0, 20.0, 30.0: the last text is 30.0, the third class
    ((2, 10, 2), 2),     # labels 10.0 and 2.0: as text 2.0 sorts last, the second class
])
def test_classification_reports_the_class_whose_text_sorts_last(shop, monkeypatch, targets, factor):
    model, _ = shop
    for key, target in zip((1, 2, 3), targets):
        model.con.execute(f"UPDATE reading SET y = {target} WHERE id = {key}")
    made, published = explain(shop, monkeypatch, task_type="classification", sample_size=1)
    assert type(made[0]).__name__ == "TabICLClassifier"
    assert [row[2] for row in published] == [factor * value for value in FILLED["2"]]


def test_indicator_features_follow_in_column_order(shop, monkeypatch):
    _, published = explain(shop, monkeypatch, handle_missing="indicator", sample_size=1)
    assert [row[1:3] for row in published] == [("b", 2.0), ("a", 2.0), ("a_was_null", 0.0), ("b_was_null", 1.0)]


def test_error_mode_lets_unlabelled_nulls_through_as_nan(shop, monkeypatch):
    model, _ = shop
    model.con.execute("UPDATE reading SET a = 9 WHERE id = 1; UPDATE reading SET b = 9 WHERE id = 2")
    _, published = explain(shop, monkeypatch, handle_missing="error", domain=model.select(shop[1].id))
    by_key = {(row[0], row[1]): row[2] for row in published}
    # The explainer saw NaN for the unlabelled rows' NULLs; published, they are NULL.
    assert by_key[("4", "b")] is None and by_key[("5", "a")] is None and by_key[("2", "b")] == 9.0


@pytest.mark.parametrize("mode, call, message", [
    ("mean", {"sample_size": 0}, r"explain_features\(\): no rows matched `domain` to explain\."),
    ("mean", {"sample_size": -1}, r"explain_features\(\): no rows matched `domain` to explain\."),
    ("error", {"sample_size": 5}, r"^TabICLExplainer: feature column\(s\) \['b', 'a'\] contain a NULL"),
])
def test_refusals_before_the_estimator_is_made(shop, monkeypatch, mode, call, message):
    with pytest.raises(ValueError, match=message):
        explain(shop, monkeypatch, handle_missing=mode, **call)
    assert tabicl_package_standin._Recorder.made == []


def test_missing_package_draws_no_call_name_and_creates_nothing(shop, monkeypatch):
    tabicl_package_standin.hide(monkeypatch)
    model, reading = shop
    exp = TabICLExplainer(model, model.select(reading.id, reading.y), task_type="regression")
    with pytest.raises(RuntimeError, match=r"pip install \"tabicl\[shap\]\"") as failure:
        exp.explain_features(method="shap")
    assert isinstance(failure.value.__cause__, ImportError) and exp._explain_call_count == 0
    assert [row for row in model.con.execute("SHOW TABLES").fetchall() if "explain" in row[0]] == []
