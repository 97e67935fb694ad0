"""Evaluation metrics of the predictive estimators: metric names, label alignment and the metrics themselves.

A metric that has no value on the data at hand is None, never a stand-in number.
"""

from __future__ import annotations

import numpy as np

_METRICS = {
    "accuracy": ("classification", True),
    "roc_auc": ("classification", True),
    "macro_f1": ("classification", True),
    "f1": ("classification", True),
    "precision": ("classification", True),
    "recall": ("classification", True),
    "rmse": ("regression", False),
    "mse": ("regression", False),
    "mae": ("regression", False),
    "r2": ("regression", True),
}

_LABEL_METRICS = ("accuracy", "macro_f1", "f1", "precision", "recall")
_REGRESSION_METRICS = ("rmse", "mse", "mae", "r2")


def _task_kind(task_type):
    """"regression" for every task spelling that contains it, "classification" for everything else."""
    if task_type is None or not task_type:
        return "classification"
    return "regression" if "regression" in str(task_type) else "classification"


def supported_metrics(task_type):
    kind = _task_kind(task_type)
    return sorted(name for name, (applies_to, _) in _METRICS.items() if applies_to == kind)


def validate_eval_metric(eval_metric, task_type):
    """The normalised metric name (None for None); ValueError for an unknown name or one of the other task kind."""
    if eval_metric is None:
        return None
    name = str(eval_metric).strip().lower()
    supported = ", ".join(supported_metrics(task_type))
    if name not in _METRICS:
        raise ValueError(
            f"eval_metric={eval_metric!r} is not a supported metric. Supported for task_type={task_type!r}: "
            f"{supported}.")
    kind = _task_kind(task_type)
    applies_to = _METRICS[name][0]
    if applies_to != kind:
        raise ValueError(
            f"eval_metric={eval_metric!r} is a {applies_to} metric, but task_type={task_type!r} is a {kind} task. "
            f"Supported here: {supported}.")
    return name


def higher_is_better(name):
    return _METRICS[name][1]


def format_metric(name, value):
    if value is None:
        return f"{name}: not computable on this validation split"
    return f"{name}: {value:.6f}"


# --- label alignment -------------------------------------------------------------------------------------------


def align_classification_labels(y_true, y_pred):
    """Truth and predicted labels in one integer domain: numbers numerically, text by its sorted class list.

    When one side is text classes and the other numbers, the numbers are read as indices into the text side's
    sorted classes, the convention of every model that predicts the arg-max over that order.
    """

    def _numeric(values):
        for value in values:
            try:
                float(value)
            except (TypeError, ValueError):
                return False
        return True

    def _to_class(v):
        return round(float(v))

    def _encode(values, index):
        return np.array([index[str(v)] for v in values], dtype=int)

    def _classes(values):
        return {name: position for position, name in enumerate(sorted({str(v) for v in values}))}

    true_numeric = _numeric(y_true)
    pred_numeric = _numeric(y_pred)
    if true_numeric and pred_numeric:
        return (np.array([_to_class(v) for v in y_true], dtype=int),
                np.array([_to_class(v) for v in y_pred], dtype=int))
    if true_numeric or pred_numeric:
        categorical, numeric = (y_pred, y_true) if true_numeric else (y_true, y_pred)
        cat_encoded = _encode(categorical, _classes(categorical))
        num_encoded = np.array([_to_class(v) for v in numeric], dtype=int)
        return (num_encoded, cat_encoded) if true_numeric else (cat_encoded, num_encoded)
    index = _classes(list(y_true) + list(y_pred))
    return _encode(y_true, index), _encode(y_pred, index)


# --- metric computation ----------------------------------------------------------------------------------------


def compute_metric(name, y_true, y_pred=None, y_score=None):
    """The metric `name` as a float, or None when it has no value here (empty truth, one class for roc_auc, ...)."""
    y_true = np.asarray(y_true)
    if y_true.size == 0:
        return None
    if name == "roc_auc":
        if y_score is None or len(np.unique(y_true)) > 2:
            return None
        return _binary_roc_auc(y_true, y_score)
    if name in _LABEL_METRICS:
        if y_pred is None:
            return None
        y_pred = np.asarray(y_pred)
        if name == "accuracy":
            return float(np.mean(y_true == y_pred))
        classes = np.unique(np.concatenate([y_true, y_pred]))
        if name == "macro_f1":
            return float(np.mean([_prf(y_true, y_pred, cls)[2] for cls in classes]))
        precision, recall, f1 = _prf(y_true, y_pred, classes[-1])
        return float({"precision": precision, "recall": recall, "f1": f1}[name])
    if name in _REGRESSION_METRICS:
        if y_pred is None:
            return None
        pred = np.asarray(y_pred, dtype=np.float64)
        truth = y_true.astype(np.float64)
        error = truth - pred
        if name == "mse":
            return float(np.mean(error ** 2))
        if name == "rmse":
            return float(np.sqrt(np.mean(error ** 2)))
        if name == "mae":
            return float(np.mean(np.abs(error)))
        denominator = float(np.sum((truth - truth.mean()) ** 2))
        if denominator == 0.0:
            return None
        return float(1.0 - np.sum(error ** 2) / denominator)
    return None


def _binary_roc_auc(y_true, scores):
    """Mann-Whitney area under the ROC curve with tied scores sharing their average rank; None unless two classes."""
    y_true = np.asarray(y_true)
    scores = np.asarray(scores, dtype=np.float64)
    labels = np.unique(y_true)
    if len(labels) != 2:
        return None
    negative_label, positive_label = labels[0], labels[1]
    n_pos = int(np.sum(y_true == positive_label))
    n_neg = int(np.sum(y_true == negative_label))
    if n_pos == 0 or n_neg == 0:
        return None
    order = np.argsort(scores, kind="stable")
    ranks = np.empty(len(scores), dtype=np.float64)
    ranks[order] = np.arange(1, len(scores) + 1, dtype=np.float64)
    sorted_scores = scores[order]
    i = 0
    while i < len(scores):
        j = i
        while j + 1 < len(scores) and sorted_scores[j + 1] == sorted_scores[i]:
            j += 1
        if j > i:
            ranks[order[i:j + 1]] = (i + 1 + j + 1) / 2.0
        i = j + 1
    rank_sum_pos = float(np.sum(ranks[y_true == positive_label]))
    return float((rank_sum_pos - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def _prf(y_true, y_pred, positive):
    """(precision, recall, f1) of the class `positive`; 0.0 wherever a ratio has nothing to divide by."""
    predicted = np.asarray(y_pred) == positive
    actual = np.asarray(y_true) == positive
    tp = np.float64(np.sum(predicted & actual))
    fp = np.float64(np.sum(predicted & ~actual))
    fn = np.float64(np.sum(~predicted & actual))
    precision = float(tp / (tp + fp)) if tp + fp > 0 else 0.0
    recall = float(tp / (tp + fn)) if tp + fn > 0 else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall > 0 else 0.0
    return precision, recall, f1
