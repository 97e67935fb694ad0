"""Evaluation metrics of the predictive estimators: the supported names, their direction and their values."""

from __future__ import annotations

import math
from typing import Any

import numpy as np

_CLASSIFICATION = "classification"
_REGRESSION = "regression"
_METRIC_KINDS = {
    "accuracy": _CLASSIFICATION, "roc_auc": _CLASSIFICATION, "macro_f1": _CLASSIFICATION, "f1": _CLASSIFICATION,
    "precision": _CLASSIFICATION, "recall": _CLASSIFICATION,
    "rmse": _REGRESSION, "mse": _REGRESSION, "mae": _REGRESSION, "r2": _REGRESSION,
}
_HIGHER_IS_BETTER = {"accuracy", "roc_auc", "macro_f1", "f1", "precision", "recall", "r2"}


def _task_kind(task_type: Any) -> str:
    return _REGRESSION if task_type == _REGRESSION else _CLASSIFICATION


def validate_eval_metric(eval_metric: Any, task_type: Any):
    """The metric name trimmed and in lower case, or None for None; ValueError for a name this task cannot use."""
    if eval_metric is None:
        return None
    name = str(eval_metric).strip().lower()
    kind = _task_kind(task_type)
    supported = ", ".join(sorted(n for n, k in _METRIC_KINDS.items() if k == kind))
    if name not in _METRIC_KINDS:
        raise ValueError(f"eval_metric={eval_metric!r} is not a supported metric. Supported for "
                         f"task_type={task_type!r}: {supported}.")
    if _METRIC_KINDS[name] != kind:
        raise ValueError(f"eval_metric={eval_metric!r} is a {_METRIC_KINDS[name]} metric, but task_type="
                         f"{task_type!r} is a {kind} task. Supported here: {supported}.")
    return name


def higher_is_better(name: str) -> bool:
    """Whether larger values of the metric are better; KeyError for a name outside the metric table."""
    _METRIC_KINDS[name]
    return name in _HIGHER_IS_BETTER


def _rank_sum_auc(y_true: list, y_score: Any):
    classes = sorted(set(y_true))
    if len(classes) != 2:
        return None
    positive = np.array([value == classes[1] for value in y_true])
    scores = np.asarray(y_score, dtype=np.float64)
    order = np.argsort(scores, kind="mergesort")
    ranks = np.empty(len(scores), dtype=np.float64)
    ranks[order] = np.arange(1, len(scores) + 1)
    for value in np.unique(scores):
        tied = scores == value
        ranks[tied] = ranks[tied].mean()
    n_pos = int(positive.sum())
    n_neg = len(positive) - n_pos
    return float((ranks[positive].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _f1_parts(y_true: list, y_pred: list, positive: Any) -> tuple:
    tp = sum(1 for t, p in zip(y_true, y_pred) if t == positive and p == positive)
    fp = sum(1 for t, p in zip(y_true, y_pred) if t != positive and p == positive)
    fn = sum(1 for t, p in zip(y_true, y_pred) if t == positive and p != positive)
    precision = tp / (tp + fp) if tp + fp > 0 else 0.0
    recall = tp / (tp + fn) if tp + fn > 0 else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    return precision, recall, f1


def _regression_metric(name: str, y_true: list, y_pred: list):
    truth = np.asarray(y_true, dtype=np.float64)
    errors = truth - np.asarray(y_pred, dtype=np.float64)
    if name == "mse":
        return float(np.mean(errors ** 2))
    if name == "rmse":
        return float(math.sqrt(np.mean(errors ** 2)))
    if name == "mae":
        return float(np.mean(np.abs(errors)))
    ss_tot = float(np.sum((truth - truth.mean()) ** 2))
    if ss_tot == 0.0:
        return None
    return float(1.0 - np.sum(errors ** 2) / ss_tot)


def compute_metric(name: str, y_true: Any, y_pred: Any = None, y_score: Any = None):
    """The named metric as a float, or None when it cannot be computed on these inputs."""
    y_true = list(y_true)
    if len(y_true) == 0 or name not in _METRIC_KINDS:
        return None
    if name == "roc_auc":
        return None if y_score is None else _rank_sum_auc(y_true, y_score)
    if y_pred is None:
        return None
    y_pred = list(y_pred)
    if _METRIC_KINDS[name] == _REGRESSION:
        return _regression_metric(name, y_true, y_pred)
    if name == "accuracy":
        return float(np.mean([t == p for t, p in zip(y_true, y_pred)]))
    if name == "macro_f1":
        labels = list(dict.fromkeys(y_true + y_pred))
        return float(np.mean([_f1_parts(y_true, y_pred, label)[2] for label in labels]))
    precision, recall, f1 = _f1_parts(y_true, y_pred, max(set(y_true) | set(y_pred)))
    return float({"precision": precision, "recall": recall, "f1": f1}[name])
