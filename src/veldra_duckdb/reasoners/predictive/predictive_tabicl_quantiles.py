"""Numeric feature matrices of a tabular data view, their missing-value statistics, and quantile regression.

The consumers that accept numbers only (an ONNX graph in the engine, the `tabicl` package's own estimator) share
the numeric test, the missing-value modes, one statement of fill statistics over the labelled rows, and the join
of (id, target) rows with feature rows into float64 arrays.
"""

from __future__ import annotations

import os

import numpy as np
import pandas as pd

from ...loader_helpers import quote_identifier
from ...transaction_state import refuse_inside_transaction
from .predictive_data import get_df
from .predictive_tabicl import TabICL
from .predictive_tabicl_sql import _ROWID_COL, sql_text

_NUMERIC_SQL_TYPE_NAMES = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                                     "UINTEGER", "UBIGINT", "FLOAT", "DOUBLE", "DECIMAL", "BOOLEAN"})
_SUPPORTED_HANDLE_MISSING = frozenset({"error", "mean", "indicator"})


def check_handle_missing(caller_name: str, handle_missing) -> None:
    if handle_missing not in _SUPPORTED_HANDLE_MISSING:
        raise ValueError(f"{caller_name}: handle_missing must be one of {sorted(_SUPPORTED_HANDLE_MISSING)}, got "
                         f"{handle_missing!r}.")


def _check_features_are_numeric(con, data_view, feature_cols, caller_name, mechanism="this ONNX graph") -> None:
    """Refuse, all at once, every feature column whose type is not a number (or that the view lacks)."""
    types = {row[0]: row[1] for row in con.execute(f"DESCRIBE {quote_identifier(data_view)};").fetchall()}
    offenders = []
    for name in feature_cols:
        type_text = types.get(name, "")
        if type_text.split("(", 1)[0].strip().upper() not in _NUMERIC_SQL_TYPE_NAMES:
            offenders.append((name, types.get(name, "?")))
    if len(offenders) > 0:
        raise ValueError(
            f"{caller_name}: non-numeric feature column(s) {offenders} -- unlike TabICL.predict() (which routes "
            f"categorical/text features through anofox-tabfm's own encoding), {mechanism} only accepts numeric "
            "features directly. Restrict the schema to numeric properties for this call.")


def _compute_train_fill_stats(con, data_view, target_col, feature_cols):
    """Per feature: its mean over the labelled rows (0.0 without a value), and whether a labelled row lacks it."""
    q_target = quote_identifier(target_col)
    items = []
    for name in feature_cols:
        q_col = quote_identifier(name)
        items.append(f"AVG({q_col}) FILTER (WHERE {q_target} IS NOT NULL) AS {quote_identifier(name + '__mean')}")
        items.append(f"COUNT(*) FILTER (WHERE {q_col} IS NULL AND {q_target} IS NOT NULL) AS "
                     f"{quote_identifier(name + '__nulls')}")
    row = con.execute(f"SELECT {', '.join(items)} FROM {quote_identifier(data_view)};").fetchone()
    means, columns_with_nulls = {}, set()
    for i, name in enumerate(feature_cols):
        average, nulls = row[2 * i], row[2 * i + 1]
        means[name] = 0.0 if average is None else float(average)
        if nulls != 0:
            columns_with_nulls.add(name)
    return means, columns_with_nulls


def fill_missing(frame: pd.DataFrame, feature_cols: list, means: dict, columns_with_nulls, indicators: bool) -> list:
    """Add the `<column>_was_null` indicators (sorted by column) before filling every mean; return the features."""
    features = list(feature_cols)
    if indicators:
        for name in sorted(columns_with_nulls):
            frame[f"{name}_was_null"] = frame[name].isna().astype(np.int64)
            features.append(f"{name}_was_null")
    for name, mean in means.items():
        frame[name] = pd.to_numeric(frame[name], errors="coerce").astype(float).fillna(mean)
    return features


def read_numeric_features(con, data_view, target_col, pk_col, feature_cols, handle_missing, with_rowid=False):
    """The data view's key (as text) and feature columns, filled by mode; returns the frame and the feature list."""
    columns = [pk_col, _ROWID_COL] if with_rowid else [pk_col]
    q_view = quote_identifier(data_view)
    order = f" ORDER BY {quote_identifier(_ROWID_COL)}" if with_rowid else ""
    frame = con.execute(f"SELECT {', '.join(quote_identifier(name) for name in [*columns, *feature_cols])} "
                        f"FROM {q_view}{order};").df()
    frame[pk_col] = frame[pk_col].astype(str)
    if handle_missing == "error":
        return frame, list(feature_cols)
    means, columns_with_nulls = _compute_train_fill_stats(con, data_view, target_col, feature_cols)
    return frame, fill_missing(frame, feature_cols, means, columns_with_nulls, handle_missing == "indicator")


def labelled_pairs(id_target_df: pd.DataFrame) -> pd.DataFrame:
    """The (id, target) rows that carry a target: a selection also lists the entities whose target is unset."""
    return id_target_df[id_target_df.iloc[:, 1].notna()]


def _extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name="TabICLFineTuner"):
    """The float64 features and the targets of the (id, target) rows, in that frame's order."""
    # Internal names for the pair: a target may share its name with a feature (or the id with the key).
    pairs = pd.DataFrame({"__vesk_id": id_target_df.iloc[:, 0].astype(str).to_numpy(),
                          "__vesk_target": id_target_df.iloc[:, 1].to_numpy()})
    features = full_df[[pk_col, *feature_cols]]
    joined = pairs.merge(features, how="left", left_on="__vesk_id", right_on=pk_col, sort=False,
                         indicator="__vesk_matched")
    if (joined["__vesk_matched"] != "both").any():
        raise ValueError(f"{caller_name}: some rows in `train`/`validation` had no matching feature row -- check "
                         "that every id selected there actually exists in the root concept's table.")
    missing = [name for name in feature_cols if joined[name].isna().any()]
    if len(missing) > 0:
        raise ValueError(f"{caller_name}: feature column(s) {missing} contain a NULL value on an otherwise-matched "
                         "row (every id was found -- this is not a missing-row problem) -- clean the underlying "
                         "data, or pass a handle_missing option if this class offers one.")
    x = joined[list(feature_cols)].to_numpy(dtype=np.float64)
    return x, joined["__vesk_target"].to_numpy()


_DEFAULT_ONNX_MODEL_PATH = os.path.expanduser("~/.cache/vesk/tabicl_quantile_regress.onnx")
_RESERVED_PREDICT_OUTPUT_NAMES = frozenset({"predicted_value", "quantiles"})


def double_literal(value: float) -> str:
    """A DOUBLE literal that reads back as the same value: a bare 0.1 would be a DECIMAL, a bare nan a column."""
    return f"'{float(value)!r}'::DOUBLE"


def _feature_items(con, data_view, target_col, feature_cols, handle_missing) -> list:
    """The x query's feature items: as they are, or filled with the training means (plus sorted indicators)."""
    if handle_missing == "error":
        return [quote_identifier(name) for name in feature_cols]
    means, columns_with_nulls = _compute_train_fill_stats(con, data_view, target_col, feature_cols)
    items = [f"COALESCE({quote_identifier(name)}, {double_literal(means[name])}) AS {quote_identifier(name)}"
             for name in feature_cols]
    if handle_missing == "indicator":
        items += [f"({quote_identifier(name)} IS NULL)::INTEGER AS {quote_identifier(name + '_was_null')}"
                  for name in sorted(columns_with_nulls)]
    return items


class TabICLQuantiles:
    """999 quantiles of a numeric target for every unlabelled row, from an ONNX graph run inside the engine."""

    def __init__(self, model, train=None, validation=None, seed=42, onnx_model_path=None, handle_missing="error"):
        check_handle_missing("TabICLQuantiles", handle_missing)
        self.model = model
        self.onnx_model_path = (_DEFAULT_ONNX_MODEL_PATH if onnx_model_path is None or onnx_model_path == ""
                                else onnx_model_path)
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type="regression", seed=seed)

    def predict(self, domain=None) -> pd.DataFrame:
        """Quantiles and their mean per unlabelled row (of `domain` when given), in the engine's row order."""
        path = self.onnx_model_path
        if not os.path.exists(path):
            raise RuntimeError(
                f"TabICLQuantiles: no ONNX model found at '{path}' -- run scripts/export_tabicl_quantile_onnx first "
                "(requires `CALL tabfm_download('regression', ...)` via anofox_tabfm and `pip install tabicl`; see "
                "that script's own docstring for the full rationale and setup).")
        tabicl, con = self._tabicl, self.model.con
        refuse_inside_transaction(
            con, "TabICLQuantiles.predict()",
            "the engine reads the feature rows on a connection of its own, which sees committed data only, so it "
            "would predict from rows (and a feature view) this transaction has changed.")
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = f"vesk_tabicl_qdata_{tabicl.tabicl_name}"
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        if pk_col in _RESERVED_PREDICT_OUTPUT_NAMES:
            raise ValueError(
                f"TabICLQuantiles.predict(): the root concept's PK column is named {pk_col!r}, which collides with "
                f"this function's own output/internal column name(s) ({sorted(_RESERVED_PREDICT_OUTPUT_NAMES)}) -- "
                "rename the PK property to something else.")
        if len(feature_cols) == 0:
            raise ValueError("TabICLQuantiles.predict(): the flatten view has no feature columns.")
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLQuantiles")
        q_view, q_target = quote_identifier(data_view), quote_identifier(target_col)
        q_rowid = quote_identifier(_ROWID_COL)
        features = ", ".join(_feature_items(con, data_view, target_col, feature_cols, self.handle_missing))
        # One ordered statement: the engine pairs the first y-count rows with the targets by position.
        x_query = (f"SELECT {q_rowid} AS id, {features} FROM {q_view} "
                   f"ORDER BY ({q_target} IS NULL), {q_rowid}")
        y_query = f"SELECT {q_target} FROM {q_view} WHERE {q_target} IS NOT NULL ORDER BY {q_rowid}"
        result = con.execute(f"SELECT id, quantiles FROM vesk_onnx_quantile_regress({sql_text(path)}, "
                             f"{sql_text(x_query)}, {sql_text(y_query)});").df()
        rowids = con.execute(f'SELECT DISTINCT {q_rowid} AS "__tabicl_predict_rowid", {quote_identifier(pk_col)} AS '
                             f'"__tabicl_predict_pk" FROM {q_view};').df()
        result["id"] = result["id"].astype(str)
        rowids["__tabicl_predict_rowid"] = rowids["__tabicl_predict_rowid"].astype(str)
        mapped = result.merge(rowids, how="left", left_on="id", right_on="__tabicl_predict_rowid", sort=False)
        mapped = mapped.drop(columns=["id", "__tabicl_predict_rowid"]).rename(columns={"__tabicl_predict_pk": pk_col})
        mapped["predicted_value"] = [float(np.mean(values)) for values in mapped["quantiles"]]
        if domain is not None:
            wanted = {str(value) for value in get_df(tabicl, domain).iloc[:, 0]}
            mapped = mapped[mapped[pk_col].astype(str).isin(wanted)]
        return mapped[[pk_col, "predicted_value", "quantiles"]].reset_index(drop=True)
