"""Numeric feature matrices, fill statistics, and quantile regression against an echoing engine stand-in."""

from __future__ import annotations

import math

import duckdb
import numpy as np
import pandas as pd
import pytest

from veldra_duckdb.reasoners.predictive.predictive_tabicl_quantiles import (
    TabICLQuantiles,
    _check_features_are_numeric,
    _compute_train_fill_stats,
    _extract_xy,
    double_literal,
)

from numeric_support import readings

def quantiles(model, reading, path, key="id", **options):
    estimator = TabICLQuantiles(model, model.select(getattr(reading, key), reading.y), onnx_model_path=path, **options)
    estimator._tabicl._ext_loaded = True
    return estimator


@pytest.fixture
def view():
    con = duckdb.connect()
    con.execute("CREATE TABLE t (k INTEGER, d DECIMAL(10,2), flag BOOLEAN, h HUGEINT, s VARCHAR, day DATE, "
                "ts TIMESTAMP, u UHUGEINT, l DOUBLE[], y DOUBLE)")
    return con


def test_numeric_test_lists_every_offender_in_feature_order(view):
    _check_features_are_numeric(view, "t", ["k", "d", "flag", "h"], "Caller")
    with pytest.raises(ValueError) as failure:
        _check_features_are_numeric(view, "t", ["s", "k", "day", "ts", "u", "l", "gone"], "Caller",
                                    mechanism="this thing")
    assert str(failure.value).startswith(
        "Caller: non-numeric feature column(s) [('s', 'VARCHAR'), ('day', 'DATE'), ('ts', 'TIMESTAMP'), "
        "('u', 'UHUGEINT'), ('l', 'DOUBLE[]'), ('gone', '?')] -- unlike TabICL.predict()")
    assert "this thing only accepts numeric features directly." in str(failure.value)


@pytest.mark.parametrize("rows, expected_means, expected_nulls", [
    ([(1.0, None, 5), (3.0, None, 6), (None, 2.0, None)], {"p": 2.0, "q": 0.0}, {"q"}),
    ([(1.0, 4.0, 5), (None, 1.0, 6), (7.0, None, None)], {"p": 1.0, "q": 2.5}, {"p"}),
    ([(1.0, 4.0, None)], {"p": 0.0, "q": 0.0}, set()),
])
def test_fill_statistics_come_from_labelled_rows(rows, expected_means, expected_nulls):
    con = duckdb.connect()
    con.execute('CREATE TABLE v (p DOUBLE, q DOUBLE, "the target" INTEGER)')
    con.executemany("INSERT INTO v VALUES (?, ?, ?)", [list(row) for row in rows])
    assert _compute_train_fill_stats(con, "v", "the target", ["p", "q"]) == (expected_means, expected_nulls)


def test_extract_xy_follows_the_pairs_and_checks_rows_before_nulls():
    full = pd.DataFrame({"pk": ["1", "2", "7"], "f": [1.0, np.nan, 7.0], "g": [10, 20, 70]})
    pairs = pd.DataFrame({"key": [7, 1], "target": ["b", "a"]})
    x, y = _extract_xy(full, pairs, "pk", ["g", "f"])
    assert x.dtype == np.float64 and x.tolist() == [[70.0, 7.0], [10.0, 1.0]] and y.tolist() == ["b", "a"]
    assert pairs["key"].tolist() == [7, 1]
    with pytest.raises(ValueError, match=r"^Caller: feature column\(s\) \['f'\] contain a NULL value"):
        _extract_xy(full, pd.DataFrame({"key": [2], "t": [0]}), "pk", ["g", "f"], caller_name="Caller")
    with pytest.raises(ValueError, match="had no matching feature row"):
        _extract_xy(full, pd.DataFrame({"key": [2, 3], "t": [0, 1]}), "pk", ["g", "f"])


@pytest.mark.parametrize("value", [2.5, 0.0, 1e-05, 0.1, float("nan"), float("inf"), -float("inf")])
def test_double_literals_read_back_as_the_same_value(value):
    back = duckdb.connect().execute(f"SELECT {double_literal(value)}").fetchone()[0]
    assert back == value or (math.isnan(value) and math.isnan(back))


NAN = float("nan")


@pytest.mark.parametrize("mode, by_id", [
    # Features in view order (b, a), then indicators of a and b: a lacks a labelled value, b one of each kind.
    ("error", {5: [5.0, NAN], 4: [NAN, 4.0]}),
    ("mean", {5: [5.0, 2.5], 4: [2.0, 4.0]}),
    ("indicator", {5: [5.0, 2.5, 1.0, 0.0], 4: [2.0, 4.0, 0.0, 1.0]}),
])
def test_prediction_per_missing_value_mode(tmp_path, mode, by_id):
    model, reading, path = readings(tmp_path)
    frame = quantiles(model, reading, path, handle_missing=mode).predict()
    assert list(frame.columns) == ["id", "predicted_value", "quantiles"]
    # Context rows paired in row-id order with their targets (2*20 + 1*10 + 3*30 with b's mean 2 filled in for
    # "mean"/"indicator"; the sum meets b's NULL in "error"), then the model path arrives whole.
    pairing = 140.0 if mode != "error" else NAN
    expected = {key: [*features, 3.0, pairing, float(len(path))] for key, features in by_id.items()}
    got = dict(zip(frame["id"], frame["quantiles"]))
    assert got.keys() == expected.keys()
    for key, values in expected.items():
        np.testing.assert_array_equal(got[key], values)
    assert frame["predicted_value"].tolist() == pytest.approx([np.mean(q) for q in frame["quantiles"]], nan_ok=True)


def test_domain_keeps_named_unlabelled_rows_matched_as_text(tmp_path):
    model, reading, path = readings(tmp_path)
    frame = quantiles(model, reading, path, handle_missing="mean").predict(
        domain=model.select(reading.id).where(reading.id >= 3))
    assert frame["id"].tolist() in ([5, 4], [4, 5]) and frame.index.tolist() == [0, 1]
    narrow = quantiles(model, reading, path, handle_missing="mean").predict(
        domain=model.select(reading.id).where(reading.id == 4))
    assert narrow["id"].tolist() == [4]


@pytest.mark.parametrize("options, key, text_feature, error, message", [
    ({"handle_missing": "median"}, "id", False, ValueError,
     r"^TabICLQuantiles: handle_missing must be one of \['error', 'indicator', 'mean'\], got 'median'\.$"),
    ({"onnx_model_path": "/nonexistent/q.onnx"}, "id", False, RuntimeError,
     r"^TabICLQuantiles: no ONNX model found at '/nonexistent/q.onnx' -- run scripts/export_tabicl_quantile_onnx"),
    ({}, "quantiles", False, ValueError, r"PK column is named 'quantiles', which collides with this function's own "
                                         r"output/internal column name\(s\) \(\['predicted_value', 'quantiles'\]\)"),
    ({}, "id", True, ValueError, r"^TabICLQuantiles: non-numeric feature column\(s\) \[\('note', 'VARCHAR'\)\]"),
])
def test_refusals(tmp_path, options, key, text_feature, error, message):
    model, reading, path = readings(tmp_path, key=key, text_feature=text_feature)
    options = {"onnx_model_path": path, **options}
    with pytest.raises(error, match=message):
        estimator = TabICLQuantiles(model, model.select(getattr(reading, key), reading.y), **options)
        estimator._tabicl._ext_loaded = True
        estimator.predict()


def test_missing_model_file_is_reported_before_any_statement(tmp_path):
    estimator = TabICLQuantiles(None, None, onnx_model_path="")
    assert estimator.onnx_model_path.endswith("/.cache/vesk/tabicl_quantile_regress.onnx")
    estimator.onnx_model_path = str(tmp_path / "absent.onnx")
    with pytest.raises(RuntimeError, match="no ONNX model found"):
        estimator.predict()  # a model of None would fail on any statement
