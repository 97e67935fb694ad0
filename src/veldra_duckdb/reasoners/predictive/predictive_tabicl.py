"""The TabICL estimator: tabular in-context predictions of one property of a root concept.

The outside `anofox_tabfm` extension makes the predictions from one flat view of the root concept and the labelled
rows of the training relation; the estimator builds the views, makes the call, maps the answers back to primary keys
by the row id and writes them into the model in the shape the GNN estimator uses.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import pandas as pd

from ... import model_connection
from ...compiler.utils import get_pk_column
from ...loader_helpers import quote_identifier
from .predictive import get_target_property_name
from .predictive_data import get_df, resolve_concept_name
from .predictive_flatten import FlattenError, check_flatten_supported, create_flatten_view
from .predictive_metrics import compute_metric, higher_is_better, validate_eval_metric
from .predictive_tabicl_combine import (  # noqa: F401  (the estimator's module offers the pure helpers too)
    _MULTI_LABEL_SEPARATOR,
    _binary_auroc,
    _combine_window_results,
    _decode_labeled_powerset,
    _encode_labeled_powerset,
    encode_label_column,
    ensemble_selection_weights,
    make_coverage_windows,
    positive_class,
    shifted_weights,
    text_keyed,
    window_score,
)
from .predictive_tabicl_sql import (  # noqa: F401
    _MAX_UNCAPPED_CONTEXT_ROWS,
    _ROWID_COL,
    _check_context_rows_guard,
    _tabicl_rowid_select,
    create_train_view,
    default_train_view_name,
    index_argument,
    tabfm_call_sql,
)

_ALLOWED_TABFM_MODELS = frozenset({"tabicl-v2"})
_TASK_TYPES = ("classification", "regression")
_STAGING_NAME = "vesk_tabicl_predresult_tmp"
_DEFAULT_CONTEXT_CANDIDATES = (1000, 5000, 10000)
# Columns the write-back adds to the source table: never fed back to the model as features.
_WRITE_BACK_COLUMNS = ("predictions_probs", "predictions_predicted_labels", "predictions_predicted_value")
_PREDICTION_MEMBERS = (("probs", "Float"), ("predicted_labels", "Integer"), ("predicted_value", "Float"),
                       ("predicted_label", "String"))


def _text_set(frame: pd.DataFrame) -> set:
    return {str(value) for value in frame.iloc[:, 0]}


def _proba_map(value: Any):
    """A row's class probabilities as a map from label text, from a map or a list of key/value records."""
    if isinstance(value, dict):
        return {str(key): prob for key, prob in value.items()}
    if isinstance(value, (list, tuple, np.ndarray)):
        return {str(entry["key"]): entry["value"] for entry in value}
    return value


def _nan_mean(values: np.ndarray) -> float:
    kept = values[~np.isnan(values)]
    return float(kept.mean()) if len(kept) > 0 else float("nan")


def _unregistering(con: Any, name: str, frame: pd.DataFrame, sql: str) -> None:
    """Run one statement over `frame` registered as `name`; the registration ends with the statement."""
    con.register(name, frame)
    try:
        con.execute(sql)
    finally:
        con.unregister(name)


class TabICL:
    """Predicts one property of a root concept with an outside tabular in-context model."""

    _COVERAGE_MODES = frozenset({"independent", "disjoint"})
    _COMBINERS = frozenset({"mean", "val_performance_weighting", "ensemble_selection"})

    def __init__(self, model, train=None, validation=None, task_type="classification", eval_metric=None, seed=42,
                 tabfm_model="tabicl-v2", multi_label=False, cutoff_col=None, child_time_cols=None, windows=None,
                 label_history=None, max_depth=1, max_columns=None, categorical_topk=None, min_category_share=0.01):
        if task_type not in _TASK_TYPES:
            raise ValueError(f"TabICL task_type must be 'classification' or 'regression', got {task_type!r}")
        if tabfm_model not in _ALLOWED_TABFM_MODELS:
            raise ValueError(f"tabfm_model must be one of {sorted(_ALLOWED_TABFM_MODELS)}, got {tabfm_model!r} -- "
                             "see THIRD_PARTY_LICENSES.md for why (e.g. tabfm-v1 is non-commercial and gated).")
        if multi_label and task_type != "classification":
            raise ValueError("TabICL multi_label=True requires task_type='classification'.")
        if label_history is not None and cutoff_col is None:
            raise ValueError("TabICL: label_history requires cutoff_col to also be set.")
        seed = index_argument(seed, "seed", optional=False)
        self.cutoff_col = cutoff_col
        self.child_time_cols = child_time_cols
        self.windows = windows
        self.max_depth = max_depth
        self.max_columns = max_columns
        self.categorical_topk = categorical_topk
        self.min_category_share = min_category_share
        self.label_history = label_history
        self.model = model
        self.train_rel = train
        self.val_rel = validation
        self.task_type = task_type
        self.eval_metric = validate_eval_metric(eval_metric, task_type)
        self.eval_score = None
        self.seed = seed
        self.tabfm_model = tabfm_model
        self.multi_label = multi_label
        self.tabicl_name = f"tabicl_{id(self)}"
        self._ext_loaded = False

    # -- setup -------------------------------------------------------------------------------------------------

    def _ensure_extension_loaded(self) -> None:
        if self._ext_loaded:
            return
        if not model_connection.load_anofox_tabfm_extension(self.model):
            raise RuntimeError(
                "anofox_tabfm extension could not be loaded -- TabICL runs on this outside DuckDB extension. Set "
                "VESK_ANOFOX_TABFM_PATH to the path of an anofox_tabfm.duckdb_extension file, or set "
                "VESK_ANOFOX_TABFM_INSTALL=1 to install it from DuckDB's community extension repository.")
        self._ext_loaded = True

    def _resolve_root(self, rel):
        name = resolve_concept_name(rel)
        if name is None or name not in self.model._concepts:
            raise ValueError(f"TabICL could not resolve a root concept from {rel!r} -- pass e.g. "
                             "Customer.select(Customer.id, Customer.churned).")
        return self.model._concepts[name]

    # -- views -------------------------------------------------------------------------------------------------

    def _flatten_view_name(self) -> str:
        return f"vesk_tabicl_flat_{self.tabicl_name}"

    def _build_flatten_view(self, root_concept):
        reasons = check_flatten_supported(self.model, root_concept, max_depth=self.max_depth,
                                          cutoff_col=self.cutoff_col, child_time_cols=self.child_time_cols,
                                          windows=self.windows)
        if len(reasons) > 0:
            raise FlattenError(f"{root_concept._concept_name} can't be flattened for TabICL ({'; '.join(reasons)}); "
                               "use the GNN estimator for this schema instead.")
        return create_flatten_view(self.model, root_concept, self._flatten_view_name(), max_depth=self.max_depth,
                                   max_columns=self.max_columns, categorical_topk=self.categorical_topk,
                                   min_category_share=self.min_category_share, cutoff_col=self.cutoff_col,
                                   child_time_cols=self.child_time_cols, windows=self.windows)

    def _describe(self, view: str) -> list:
        return [row[0] for row in self.model.con.execute(f"DESCRIBE {quote_identifier(view)};").fetchall()]

    def _build_data_view(self, root_concept, target_col, labeled_df, view_name):
        ids = labeled_df.iloc[:, 0].dropna()
        repeated = ids[ids.duplicated()]
        if len(repeated) > 0:
            first = repeated.iloc[0]
            first = first.item() if isinstance(first, np.generic) else first
            raise ValueError(f"TabICL: the labeled rows hold the id {first!r} more than once -- each "
                             "entity can carry one label only.")
        con = self.model.con
        pk_col = get_pk_column(root_concept)
        q_flat, q_view = quote_identifier(self._flatten_view_name()), quote_identifier(view_name)
        q_pk, q_target = quote_identifier(pk_col), quote_identifier(target_col)
        q_label_id, q_label = quote_identifier(labeled_df.columns[0]), quote_identifier(labeled_df.columns[1])
        labels_table = f"vesk_tabicl_labels_{self.tabicl_name}"
        registration = f"{labels_table}_reg"
        _unregistering(con, registration, labeled_df, f"CREATE OR REPLACE TABLE {quote_identifier(labels_table)} "
                                                      f"AS SELECT * FROM {quote_identifier(registration)};")
        stored = root_concept.properties.get(target_col)
        stored_col = getattr(stored, "column_name", None) if stored is not None else None
        if stored_col is None or stored_col == "":
            stored_col = target_col
        flat_cols = set(self._describe(self._flatten_view_name()))
        excluded = [name for name in (stored_col, *_WRITE_BACK_COLUMNS) if name in flat_cols]
        exclusion = (" EXCLUDE (" + ", ".join(quote_identifier(name) for name in excluded) + ")"
                     if len(excluded) > 0 else "")
        select_text, join_text = "", ""
        if self.label_history is not None:
            from .predictive_label_history import label_history_join_clauses_and_columns

            joins, selects = label_history_join_clauses_and_columns(
                self.model, root_concept, self.label_history, target_col, self.cutoff_col, flat_alias="flat",
                prefix="label_history")
            select_text = "".join(",\n" + fragment for fragment in selects)
            join_text = "".join("\n" + clause for clause in joins)
        con.execute(
            f"CREATE OR REPLACE VIEW {q_view} AS\nSELECT flat.*{exclusion}, {_tabicl_rowid_select('flat.' + q_pk)},"
            f"\nlbl.{q_label} AS {q_target}{select_text}\nFROM {q_flat} AS flat\n"
            f"LEFT JOIN {quote_identifier(labels_table)} AS lbl\nON flat.{q_pk} = lbl.{q_label_id}{join_text};")
        feature_cols = [name for name in self._describe(view_name) if name not in (pk_col, target_col, _ROWID_COL)]
        return pk_col, feature_cols

    # -- the model call ----------------------------------------------------------------------------------------

    def _run_tabfm(self, data_view, pk_col, target_col, feature_cols, context_rows=None, test_view_name=None,
                   train_view_name=None):
        context_rows = index_argument(context_rows, "context_rows")
        con = self.model.con
        options = {"seed": str(self.seed)}
        if context_rows is not None:
            options["context_rows"] = str(context_rows)
        if train_view_name is None:
            train_view_name = default_train_view_name(data_view)
            create_train_view(con, data_view, target_col, train_view_name)
        labelled = con.execute(f"SELECT COUNT(*) FROM {quote_identifier(train_view_name)};").fetchone()[0]
        if labelled == 0:
            raise ValueError(f"TabICL: '{target_col}' has no non-NULL (labeled) rows to train on -- label at least one "
                             "row before calling predict()/autocomplete()/etc.")
        if test_view_name is None:
            test_view_name = f"{data_view}_test"
            con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(test_view_name)} AS SELECT * EXCLUDE "
                        f"({quote_identifier(target_col)}) FROM {quote_identifier(data_view)};")
        sql = tabfm_call_sql(self.task_type, train_view_name, target_col, test_view_name, self.tabfm_model,
                             [*feature_cols, _ROWID_COL], options)
        result = con.execute(sql).df()
        if "proba" in result.columns:
            result["proba"] = [_proba_map(value) for value in result["proba"]]
        q_rowid = quote_identifier(_ROWID_COL)
        rowids = con.execute(f"SELECT DISTINCT {q_rowid}, {quote_identifier(pk_col)} FROM "
                             f"{quote_identifier(data_view)};").df()
        mapped = result.merge(rowids, on=_ROWID_COL, how="left", sort=False)
        return mapped.drop(columns=[_ROWID_COL])

    # -- prediction --------------------------------------------------------------------------------------------

    def _resolve_predict_inputs(self):
        self._ensure_extension_loaded()
        root_concept = self._resolve_root(self.train_rel)
        target_col = get_target_property_name(self.train_rel)
        if target_col is None or target_col == "":
            raise ValueError("TabICL: could not resolve a target property from `train` -- pass e.g. "
                             "Customer.select(Customer.id, Customer.churned).")
        self._build_flatten_view(root_concept)
        train_df = get_df(self, self.train_rel)
        if len(train_df.columns) < 2:
            raise ValueError("TabICL: `train` must select (id, target) columns.")
        if self.multi_label:
            train_df = encode_label_column(train_df)
        return root_concept, target_col, train_df

    def _positive_class(self, train_df):
        return positive_class(train_df) if self.task_type == "classification" else None

    def _in_domain(self, result_df, pk_col, domain):
        if domain is None:
            return result_df
        wanted = _text_set(get_df(self, domain))
        return result_df[result_df[pk_col].astype(str).isin(wanted)]

    def predict(self, domain=None, context_rows=None):
        """Predict the target for every entity of the root concept (or those of `domain`) and write it back."""
        context_rows = index_argument(context_rows, "context_rows")
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        _check_context_rows_guard(len(train_df), context_rows)
        data_view = f"vesk_tabicl_data_{self.tabicl_name}"
        pk_col, feature_cols = self._build_data_view(root_concept, target_col, train_df, data_view)
        result_df = self._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows)
        result_df = self._in_domain(result_df, pk_col, domain)
        return self._materialize_predictions(root_concept, pk_col, result_df, self._positive_class(train_df))

    # -- write-back --------------------------------------------------------------------------------------------

    def _prediction_frame(self, result_df, pk_col, positive):
        frame = pd.DataFrame({"id": result_df[pk_col].astype(str)}, index=result_df.index)
        n = len(result_df)
        if self.task_type != "classification":
            frame["probs"] = np.ones(n)
            frame["predicted_value"] = result_df["yhat"].astype(float)
            frame["predicted_labels"] = np.zeros(n, dtype=np.int64)
            frame["predicted_label"] = pd.Series([""] * n, index=result_df.index, dtype=str)
            return frame
        if positive is not None and "proba" in result_df.columns:
            probs = [float(value.get(positive, 0.0)) if isinstance(value, dict) else 0.0
                     for value in result_df["proba"]]
        else:
            probs = pd.to_numeric(result_df["yhat_score"]).astype(float).fillna(0.0).tolist()
        frame["probs"] = np.asarray(probs, dtype=np.float64)
        frame["predicted_value"] = np.zeros(n)
        try:
            frame["predicted_labels"] = result_df["yhat"].astype(np.int64)
        except (ValueError, TypeError):
            frame["predicted_labels"] = np.zeros(n, dtype=np.int64)
        frame["predicted_label"] = result_df["yhat"].astype(str)
        return frame

    def _materialize_predictions(self, root_concept, pk_col, result_df, positive_class=None):
        from .predictive_write_back import write_predictions

        frame = self._prediction_frame(result_df, pk_col, positive_class)
        names = {"table": f"vesk_tabicl_pred_{self.tabicl_name}", "staging": _STAGING_NAME,
                 "companion": f"TabICLPredictions_{self.tabicl_name}", "alias": f"tabicl_preds_{self.tabicl_name}",
                 "members": _PREDICTION_MEMBERS}
        return write_predictions(self.model, root_concept, frame, names)

    # -- coverage-window ensemble ------------------------------------------------------------------------------

    def predict_ensemble(self, domain=None, context_rows=None, coverage_members=3, coverage_mode="independent",
                         combiner="mean"):
        """One model call per sampled context window; the windows' answers combined, then written back."""
        if coverage_mode not in self._COVERAGE_MODES:
            raise ValueError(f"coverage_mode must be one of {sorted(self._COVERAGE_MODES)}, got {coverage_mode!r}")
        if combiner not in self._COMBINERS:
            raise ValueError(f"combiner must be one of {sorted(self._COMBINERS)}, got {combiner!r}")
        if combiner != "mean" and self.val_rel is None:
            raise ValueError(f"predict_ensemble(combiner={combiner!r}) requires self.val_rel to score windows "
                             "against.")
        coverage_members = index_argument(coverage_members, "coverage_members", optional=False)
        if coverage_members < 1:
            raise ValueError(f"coverage_members must be >= 1, got {coverage_members}")
        context_rows = index_argument(context_rows, "context_rows")
        root_concept, target_col, train_df = self._resolve_predict_inputs()
        n = len(train_df)
        if coverage_mode == "disjoint" and coverage_members > n:
            raise ValueError(f"coverage_members ({coverage_members}) must be <= the number of labeled training rows "
                             f"({n}) for coverage_mode='disjoint'.")
        windows = self._make_coverage_windows(train_df, coverage_members, coverage_mode, context_rows)
        pk_col, result_dfs = None, []
        for i, window in enumerate(windows):
            data_view = f"vesk_tabicl_data_{self.tabicl_name}_w{i}"
            pk_col, feature_cols = self._build_data_view(root_concept, target_col, window, data_view)
            result_dfs.append(self._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows))
        val_df = None
        if combiner != "mean":
            val_df = get_df(self, self.val_rel)
            if self.multi_label:
                val_df = encode_label_column(val_df)
        weights = self._determine_ensemble_weights(result_dfs, combiner, val_df, pk_col)
        combined = _combine_window_results(result_dfs, weights, pk_col, self.task_type)
        combined = self._in_domain(combined, pk_col, domain)
        return self._materialize_predictions(root_concept, pk_col, combined, self._positive_class(train_df))

    def _make_coverage_windows(self, train_df, coverage_members, coverage_mode, context_rows):
        return make_coverage_windows(train_df, coverage_members, coverage_mode, context_rows, self.seed)

    def _score_window_on_validation(self, result_df, val_df, pk_col):
        return window_score(result_df, val_df, pk_col, self.task_type)

    def _determine_ensemble_weights(self, result_dfs, combiner, val_df, pk_col):
        m = len(result_dfs)
        if combiner == "mean":
            return [1.0 / m] * m
        scores = [self._score_window_on_validation(frame, val_df, pk_col) for frame in result_dfs]
        if not all(math.isfinite(score) for score in scores):
            raise ValueError("predict_ensemble(): a coverage window scored -inf against validation (no validation "
                             "rows overlapped its predictions) -- check that val_rel's ids match the root concept's "
                             "primary key.")
        if combiner == "val_performance_weighting":
            return shifted_weights(scores)
        return self._ensemble_selection_weights(result_dfs, val_df, pk_col)

    def _ensemble_selection_weights(self, result_dfs, val_df, pk_col):
        return ensemble_selection_weights(result_dfs, val_df, pk_col, self.task_type)

    # -- scoring and tuning ------------------------------------------------------------------------------------

    def score(self, validation=None, context_rows=None):
        """Predict with the current settings and compare the written predictions with a validation relation."""
        rel = validation if validation is not None else self.val_rel
        if rel is None:
            raise ValueError("TabICL.score(): no validation relation given and no self.val_rel set.")
        context_rows = index_argument(context_rows, "context_rows")
        val_df = get_df(self, rel)
        if len(val_df.columns) < 2:
            raise ValueError("TabICL.score(): `validation` must select (id, target) columns.")
        if self.multi_label:
            val_df = encode_label_column(val_df)
        self.predict(context_rows=context_rows)
        pred = self.model.con.execute(
            f"SELECT * FROM {quote_identifier('vesk_tabicl_pred_' + self.tabicl_name)};").df()
        val = text_keyed(val_df.set_axis(["id", "actual"], axis=1), "id")
        joined = val.merge(text_keyed(pred, "id"), on="id", how="inner", sort=False)
        if self.task_type == "classification":
            metrics, y_true, y_pred, y_score = self._classification_metrics(joined)
        else:
            metrics, y_true, y_pred, y_score = self._regression_metrics(joined)
        self._record_eval_metric(metrics, y_true, y_pred, y_score)
        return metrics

    @staticmethod
    def _classification_metrics(joined):
        actual_text = joined["actual"].astype(str)
        try:
            converted = joined["actual"].astype(joined["predicted_labels"].dtype)
            hits = converted.astype(str) == joined["predicted_labels"].astype(str)
        except Exception:  # labels that are no integers are compared as texts
            hits = actual_text == joined["predicted_label"].astype(str)
        metrics = {"accuracy": _nan_mean(hits.to_numpy(dtype=np.float64)), "n": len(joined)}
        classes = sorted(set(actual_text))
        if len(classes) != 2:
            return metrics, list(actual_text), list(joined["predicted_label"].astype(str)), None
        positive = classes[1]
        is_positive = (actual_text == positive).to_numpy()
        metrics["auroc"] = _binary_auroc(is_positive, joined["probs"])
        y_pred = (joined["predicted_label"].astype(str) == positive).astype(int).tolist()
        y_score = list(joined["probs"]) if "probs" in joined.columns else None
        return metrics, is_positive.astype(int).tolist(), y_pred, y_score

    @staticmethod
    def _regression_metrics(joined):
        actual = joined["actual"].astype(float).to_numpy()
        predicted = joined["predicted_value"].astype(float).to_numpy()
        errors = predicted - actual
        squared = errors ** 2
        ss_res = float(np.nansum(squared))
        labels = actual[~np.isnan(actual)]
        ss_tot = float(np.sum((labels - labels.mean()) ** 2)) if len(labels) > 0 else 0.0
        metrics = {
            "rmse": float(math.sqrt(_nan_mean(squared))) if len(squared) > 0 else float("nan"),
            "mae": _nan_mean(np.abs(errors)),
            "r2": 1.0 - ss_res / ss_tot if ss_tot > 0 else float("nan"),
            "n": len(joined),
        }
        return metrics, list(actual), list(predicted), None

    def _record_eval_metric(self, metrics, y_true, y_pred, y_score):
        if self.eval_metric is None:
            return
        self.eval_score = compute_metric(self.eval_metric, y_true, y_pred=y_pred, y_score=y_score)
        metrics["eval_metric"] = self.eval_metric
        metrics["eval_score"] = self.eval_score

    def tune(self, context_rows_candidates=None):
        """Score each candidate context cap against the validation relation; the best one and every result."""
        if self.val_rel is None:
            raise ValueError("TabICL.tune(): self.val_rel must be set to score candidates against.")
        candidates = list(context_rows_candidates) if context_rows_candidates is not None else []
        if len(candidates) == 0:
            candidates = list(_DEFAULT_CONTEXT_CANDIDATES)
        candidates = [index_argument(value, "context_rows_candidates", optional=False) for value in candidates]
        if self.eval_metric is not None:
            key, higher = "eval_score", higher_is_better(self.eval_metric)
        elif self.task_type == "classification":
            key, higher = "auroc", True
        else:
            key, higher = "rmse", False
        results = {}
        for candidate in candidates:
            results[candidate] = self.score(context_rows=candidate)
        usable = [(candidate, metrics[key] if key in metrics else metrics.get("accuracy"))
                  for candidate, metrics in results.items()]
        usable = [(candidate, value) for candidate, value in usable if value is not None]
        if len(usable) == 0:
            raise RuntimeError("TabICL.tune(): no candidate produced a usable score.")
        best, best_value = usable[0]
        for candidate, value in usable[1:]:
            if (value > best_value) if higher else (value < best_value):
                best, best_value = candidate, value
        return {"best_context_rows": best, "results": results}
