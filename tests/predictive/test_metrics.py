"""Evaluation metrics: names and their validation, label alignment, and the metrics against scikit-learn."""

from __future__ import annotations

import math
import sys

import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive.predictive_metrics import (
    align_classification_labels,
    compute_metric,
    format_metric,
    higher_is_better,
    supported_metrics,
    validate_eval_metric,
)

CLASSIFICATION = "accuracy, f1, macro_f1, precision, recall, roc_auc"
REGRESSION = "mae, mse, r2, rmse"


@pytest.mark.parametrize("metric, task, expected", [
    (None, None, None),
    (" ROC_AUC ", "binary_classification", "roc_auc"),
    ("F1", "multiclass_classification", "f1"),
    ("r2", "regression", "r2"),
    ("r2", "quantile_regression", "r2"),
])
def test_accepted_metric_names_are_normalised(metric, task, expected):
    assert validate_eval_metric(metric, task) == expected


@pytest.mark.parametrize("metric, task, message", [
    ("AUC", "binary_classification",
     f"eval_metric='AUC' is not a supported metric. Supported for task_type='binary_classification': "
     f"{CLASSIFICATION}."),
    (5, "regression", f"eval_metric=5 is not a supported metric. Supported for task_type='regression': {REGRESSION}."),
    ("rmse", "binary_classification",
     "eval_metric='rmse' is a regression metric, but task_type='binary_classification' is a classification task. "
     f"Supported here: {CLASSIFICATION}."),
    ("accuracy", "regression",
     f"eval_metric='accuracy' is a classification metric, but task_type='regression' is a regression task. "
     f"Supported here: {REGRESSION}."),
    ("r2", "Regression",
     "eval_metric='r2' is a regression metric, but task_type='Regression' is a classification task. "
     f"Supported here: {CLASSIFICATION}."),
])
def test_refused_metric_names(metric, task, message):
    with pytest.raises(ValueError) as caught:
        validate_eval_metric(metric, task)
    assert str(caught.value) == message


def test_metric_lists_direction_and_lines():
    assert supported_metrics(None) == supported_metrics("classification") == CLASSIFICATION.split(", ")
    assert [higher_is_better(name) for name in ("r2", "accuracy", "rmse", "mse", "mae")] == [
        True, True, False, False, False]
    with pytest.raises(KeyError):
        higher_is_better("RMSE")
    assert [format_metric("accuracy", 0.875), format_metric("r2", -0.25), format_metric("mae", 1),
            format_metric("roc_auc", None)] == [
        "accuracy: 0.875000", "r2: -0.250000", "mae: 1.000000", "roc_auc: not computable on this validation split"]


@pytest.mark.parametrize("y_true, y_pred, aligned_true, aligned_pred", [
    (["1", "0", "1"], [1, 0, 0], [1, 0, 1], [1, 0, 0]),
    (["1.0", "0.0"], [1, 0], [1, 0], [1, 0]),
    (["0.6", "1.5", "2.5", "3.5"], [0, 0, 0, 0], [1, 2, 2, 4], [0, 0, 0, 0]),
    (["fraud", "legit", "legit"], [0, 1, 1], [0, 1, 1], [0, 1, 1]),
    ([0, 1], ["legit", "fraud"], [0, 1], [1, 0]),
    (["true", "false"], [1, 0], [1, 0], [1, 0]),
    (["cat", "dog"], ["dog", "dog"], [0, 1], [1, 1]),
    (["yes", "no"], ["maybe"], [2, 1], [0]),
    ([1, "x"], [1.0, "x"], [0, 2], [1, 2]),
    ([True, False], [1, 0], [1, 0], [1, 0]),
    ([], [], [], []),
])
def test_label_alignment(y_true, y_pred, aligned_true, aligned_pred):
    got_true, got_pred = align_classification_labels(y_true, y_pred)
    assert got_true.tolist() == aligned_true and got_pred.tolist() == aligned_pred


@pytest.mark.parametrize("truth, error", [([1, float("nan")], ValueError), (["1", "inf"], OverflowError)])
def test_alignment_of_non_finite_numbers_fails(truth, error):
    with pytest.raises(error):
        align_classification_labels(truth, [0, 1])


@pytest.mark.parametrize("name, y_true, y_pred, y_score, expected", [
    ("roc_auc", [0, 0, 1, 1], None, [0.1, 0.4, 0.35, 0.8], 0.75),
    ("roc_auc", [1, 0, 1, 0], [0, 0, 0, 0], [0.9, 0.1, 0.7, 0.7], 0.875),
    ("roc_auc", [1, 0, 0, 1], None, [0.3] * 4, 0.5),
    ("roc_auc", ["no", "yes", "yes"], None, [0.9, 0.2, 0.1], 0.0),
    ("roc_auc", [1, 1], None, [0.2, 0.3], None),
    ("roc_auc", [0, 1, 2], None, [0.2, 0.3, 0.4], None),
    ("roc_auc", [0, 1], None, None, None),
    ("roc_auc", [0.0, float("nan")], None, [0.1, 0.2], None),
    ("precision", [1, 1], [0, 0], None, 0.0),
    ("recall", [0, 0], [1, 0], None, 0.0),
    ("macro_f1", [0, 0], [0, 1], None, 1 / 3),
    ("f1", [0, 1], [0, 2], None, 0.0),
    ("r2", [3.0, 3.0], [1.0, 2.0], None, None),
    ("r2", [3.0], [1.0], None, None),
    ("rmse", ["1.5"], [-0.5], None, 2.0),
    ("accuracy", [], [], None, None),
    ("ACCURACY", [1], [1], None, None),
])
def test_metric_cases(name, y_true, y_pred, y_score, expected):
    got = compute_metric(name, y_true, y_pred=y_pred, y_score=y_score)
    assert got == (None if expected is None else pytest.approx(expected))
    assert got is None or type(got) is float


def test_metrics_agree_with_scikit_learn():
    if "torch" in sys.modules and sys.modules["torch"] is None:
        pytest.skip("scikit-learn's array helpers fail while torch is blocked")
    metrics = pytest.importorskip("sklearn.metrics")
    rng = np.random.default_rng(3)
    truth = rng.integers(0, 2, 200)
    scores = np.round(rng.random(200), 1)  # rounded: many ties
    predicted = (scores > 0.5).astype(int)
    classes = rng.integers(0, 4, 200)
    guesses = rng.integers(0, 4, 200)
    values, estimates = rng.normal(size=200), rng.normal(size=200)
    pairs = [
        (compute_metric("roc_auc", truth, y_score=scores), metrics.roc_auc_score(truth, scores)),
        (compute_metric("accuracy", truth, y_pred=predicted), metrics.accuracy_score(truth, predicted)),
        (compute_metric("f1", truth, y_pred=predicted), metrics.f1_score(truth, predicted)),
        (compute_metric("precision", truth, y_pred=predicted), metrics.precision_score(truth, predicted)),
        (compute_metric("recall", truth, y_pred=predicted), metrics.recall_score(truth, predicted)),
        (compute_metric("macro_f1", classes, y_pred=guesses), metrics.f1_score(classes, guesses, average="macro")),
        (compute_metric("mse", values, y_pred=estimates), metrics.mean_squared_error(values, estimates)),
        (compute_metric("rmse", values, y_pred=estimates), math.sqrt(metrics.mean_squared_error(values, estimates))),
        (compute_metric("mae", values, y_pred=estimates), metrics.mean_absolute_error(values, estimates)),
        (compute_metric("r2", values, y_pred=estimates), metrics.r2_score(values, estimates)),
    ]
    assert [ours for ours, _ in pairs] == pytest.approx([theirs for _, theirs in pairs], rel=1e-12)
