"""Pure helpers of the tabular estimator: label-set encoding, window sampling and combination, rank-sum AUROC."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd

_MULTI_LABEL_SEPARATOR = "|"


def _encode_labeled_powerset(labels: Any) -> str:
    """One class text for a label set: the labels' texts sorted and joined; no labels give the empty text."""
    if labels is None or (isinstance(labels, float) and math.isnan(labels)):
        return ""
    return _MULTI_LABEL_SEPARATOR.join(sorted(str(label) for label in labels))


def _decode_labeled_powerset(encoded: Any) -> list:
    """The label texts a combined class text stands for."""
    if encoded is None or encoded == "":
        return []
    return encoded.split(_MULTI_LABEL_SEPARATOR)


def encode_label_column(frame: pd.DataFrame) -> pd.DataFrame:
    """A copy of an (id, labels) frame whose second column holds each row's combined class text."""
    encoded = frame.copy()
    encoded[encoded.columns[1]] = [_encode_labeled_powerset(value) for value in frame.iloc[:, 1]]
    return encoded


def positive_class(train_df: pd.DataFrame):
    """The greatest label text of a training frame (code-point order), or None when it has no label."""
    texts = sorted({str(value) for value in train_df.iloc[:, 1].dropna()})
    return texts[-1] if len(texts) > 0 else None


def make_coverage_windows(train_df: pd.DataFrame, k: int, mode: str, context_rows: Any, seed: int) -> list:
    """`k` labelled windows: independent samples (seeds seed, seed+1, ...) or disjoint chunks of one shuffle."""
    n = len(train_df)
    if n == 0:
        raise ValueError("predict_ensemble(): no labeled training rows to sample windows from.")
    if mode == "independent":
        size = min(context_rows, n) if context_rows is not None else max(1, n // k)
        return [train_df.sample(n=size, random_state=seed + i, replace=False) for i in range(k)]
    shuffled = train_df.sample(frac=1.0, random_state=seed).reset_index(drop=True)
    base, remainder = divmod(n, k)
    windows, start = [], 0
    for i in range(k):
        size = base + 1 if i < remainder else base
        chunk = shuffled.iloc[start:start + size]
        if context_rows is not None and len(chunk) > context_rows:
            chunk = chunk.iloc[:context_rows]
        windows.append(chunk)
        start += size
    return windows


def _combined_class_row(row: Any, weights: list) -> tuple:
    combined: dict = {}
    for i, weight in enumerate(weights):
        proba = row.get(f"proba__{i}")
        if isinstance(proba, dict):
            for label, probability in proba.items():
                combined[label] = combined.get(label, 0.0) + weight * float(probability)
    if len(combined) > 0:
        best = max(combined, key=combined.__getitem__)
        return best, combined[best], combined
    votes: dict = {}
    for i, weight in enumerate(weights):
        label = row.get(f"yhat__{i}")
        votes[label] = votes.get(label, 0.0) + weight
    best = max(votes, key=votes.__getitem__)
    return best, votes[best], {}


def _combine_window_results(result_dfs: list, weights: list, pk_col: str, task_type: str) -> pd.DataFrame:
    """Merge window result tables by weight: averaged probability maps (vote without any), or a weighted sum."""
    aligned = None
    for i, frame in enumerate(result_dfs):
        suffixed = frame.rename(columns={c: f"{c}__{i}" for c in frame.columns if c != pk_col})
        aligned = suffixed if aligned is None else aligned.merge(suffixed, on=pk_col, how="inner", sort=False)
    keys = list(aligned[pk_col])
    rows = aligned.to_dict("records")
    records = []
    for key, row in zip(keys, rows):
        if task_type == "classification":
            yhat, score, proba = _combined_class_row(row, weights)
            records.append({pk_col: key, "yhat": yhat, "yhat_score": score, "proba": proba})
        else:
            value = sum(weight * float(row.get(f"yhat__{i}")) for i, weight in enumerate(weights))
            records.append({pk_col: key, "yhat": value, "yhat_score": None})
    return pd.DataFrame(records)


def _binary_auroc(actual_bool: Any, scores: Any) -> float:
    """Area under the ROC curve by the rank-sum identity, tied scores sharing their mean rank."""
    positive = np.asarray(actual_bool, dtype=bool)
    values = np.asarray(scores, dtype=np.float64)
    n_pos = int(positive.sum())
    n_neg = len(positive) - n_pos
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    ranks = pd.Series(values).rank(method="average").to_numpy()
    return float((ranks[positive].sum() - n_pos * (n_pos + 1) / 2.0) / (n_pos * n_neg))


def text_keyed(frame: pd.DataFrame, column: str) -> pd.DataFrame:
    """A copy of `frame` whose `column` holds texts, for joins on ids of any type."""
    copy = frame.copy()
    copy[column] = copy[column].astype(str)
    return copy


def window_score(result_df: pd.DataFrame, val_df: pd.DataFrame, pk_col: str, task_type: str) -> float:
    """One table's validation score, higher better: accuracy, or minus the RMSE; -inf without any overlap."""
    val = text_keyed(val_df.set_axis(["id", "actual"], axis=1), "id")
    joined = val.merge(text_keyed(result_df, pk_col), left_on="id", right_on=pk_col, how="inner")
    if len(joined) == 0:
        return float("-inf")
    if task_type == "classification":
        return float((joined["actual"].astype(str) == joined["yhat"].astype(str)).mean())
    errors = pd.to_numeric(joined["yhat"], errors="raise").astype(float) - joined["actual"].astype(float)
    squared = (errors ** 2).dropna()
    if len(squared) == 0:
        return float("nan")
    return -math.sqrt(float(squared.mean()))


def shifted_weights(scores: list) -> list:
    floor = min(scores)
    shifted = [(score - floor) + 1e-06 for score in scores]
    total = sum(shifted)
    return [value / total for value in shifted]


def ensemble_selection_weights(result_dfs: list, val_df: pd.DataFrame, pk_col: str, task_type: str) -> list:
    """Greedy forward selection with replacement; the weights of the best-scoring prefix of selections.

    A round in which no trial scores finitely ends the search: the best prefix found so far stands.
    """
    val_ids = {str(value) for value in val_df.iloc[:, 0]}
    slices = [frame[frame[pk_col].astype(str).isin(val_ids)] for frame in result_dfs]
    m = len(result_dfs)
    counts = [0] * m
    best_score, best_counts = float("-inf"), [1] * m
    for _ in range(max(m, min(2 * m, 10))):
        candidate, candidate_score = None, float("-inf")
        for i in range(m):
            trial = list(counts)
            trial[i] += 1
            total = sum(trial)
            combined = _combine_window_results(slices, [c / total for c in trial], pk_col, task_type)
            score = window_score(combined, val_df, pk_col, task_type)
            if score > candidate_score:
                candidate, candidate_score = i, score
        if candidate is None:
            break
        counts[candidate] += 1
        if candidate_score > best_score:
            best_score, best_counts = candidate_score, list(counts)
    total = sum(best_counts)
    return [count / total for count in best_counts]
