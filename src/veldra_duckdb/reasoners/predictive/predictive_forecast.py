"""Multi-step time-series forecasts by recursive one-step tabular regression.

Every known observation becomes a labelled row (calendar parts, lags and rolling means of earlier rows of its series);
the next time step of every series becomes an unlabelled row with the same features read off the latest rows. A
private regression `TabICL` predicts those rows, the predictions are appended to a working table, and the next step
reads them back as history.
"""

from __future__ import annotations

import contextlib

import pandas as pd

from ...loader_helpers import quote_identifier
from .predictive_tabicl import TabICL, _tabicl_rowid_select, _unregistering
from .predictive_tabicl_sql import default_train_view_name

_FREQ_INTERVALS = {
    "H": "1 hour",
    "D": "1 day",
    "W": "1 week",
    "M": "1 month",
    "Q": "3 month",
    "Y": "1 year",
}
_SINGLE_SERIES_ITEM_ID = "__single_series__"
_RESERVED_COLUMN_NAMES = frozenset({"item_id", "time_col", "target_col", "__tabicl_rowid"})
_CALENDAR_COLUMNS = ("time_col_year", "time_col_month", "time_col_dow")
_CALENDAR_SELECTS = ("EXTRACT(year FROM time_col) AS time_col_year",
                     "EXTRACT(month FROM time_col) AS time_col_month",
                     "EXTRACT(dow FROM time_col) AS time_col_dow")
_ROW_ID_SELECT = "item_id || '_' || CAST(time_col AS VARCHAR) AS row_id"


def _row_counts(values, name: str, default: list) -> list:
    """Distinct positive integer row counts (lags or windows), in the caller's order; `default` when none given.

    They are written into SQL as numbers, so anything else (a text, a bool, 0 or a negative count that would copy the
    label or read the future, a repeat that would duplicate a feature column) is refused here.
    """
    if values is None or len(values) == 0:
        return list(default)
    counts = []
    for value in values:
        if isinstance(value, bool) or not isinstance(value, int) or value < 1:
            raise ValueError(f"TabICLForecaster: {name} must be integers >= 1, got {value!r}.")
        if value in counts:
            raise ValueError(f"TabICLForecaster: {name} must be distinct, got {value!r} twice.")
        counts.append(int(value))
    return counts


class TabICLForecaster:
    """Forecasts every series of one table some steps ahead with a tabular in-context regression model."""

    def __init__(self, model, table, target_col, time_col, item_id_col=None, covariate_cols=None, freq="D",
                 lags=None, rolling_windows=None, seed=42, tabfm_model="tabicl-v2"):
        if freq not in _FREQ_INTERVALS:
            raise ValueError(f"freq must be one of {sorted(_FREQ_INTERVALS)}, got {freq!r}")
        self.model = model
        self.table_name = table.table_name if hasattr(table, "table_name") else table
        self.target_col = target_col
        self.time_col = time_col
        self.item_id_col = item_id_col
        self.covariate_cols = [] if covariate_cols is None else list(covariate_cols)
        collisions = set(self.covariate_cols) & _RESERVED_COLUMN_NAMES
        if len(collisions) > 0:
            raise ValueError(f"TabICLForecaster: covariate_cols cannot use reserved names {sorted(collisions)}.")
        self.freq = freq
        self.lags = _row_counts(lags, "lags", [1, 2, 3, 7])
        self.rolling_windows = _row_counts(rolling_windows, "rolling_windows", [7, 28])
        self.seed = seed
        self.tabfm_model = tabfm_model
        self._name = f"tabicl_forecast_{id(self)}"
        self._tabicl = TabICL(model, task_type="regression", seed=seed, tabfm_model=tabfm_model)

    # -- working table and feature queries ---------------------------------------------------------------------

    def _working_table(self) -> str:
        return f"vesk_{self._name}_working"

    def _init_working_table(self) -> None:
        q_working = quote_identifier(self._working_table())
        q_source = quote_identifier(self.table_name)
        if self.item_id_col is not None and self.item_id_col != "":
            item_id_select = quote_identifier(self.item_id_col)
        else:
            item_id_select = f"'{_SINGLE_SERIES_ITEM_ID}'"
        cov_select = "".join(f", {quote_identifier(c)} AS {quote_identifier(c)}" for c in self.covariate_cols)
        pad = " " * 12
        self.model.con.execute(
            f"\n{pad}CREATE OR REPLACE TABLE {q_working} AS"
            f"\n{pad}SELECT {item_id_select} AS item_id,"
            f"\n{pad}       {quote_identifier(self.time_col)} AS time_col,"
            f"\n{pad}       {quote_identifier(self.target_col)} AS target_col"
            f"\n{pad}       {cov_select}"
            f"\n{pad}FROM {q_source};"
            f"\n{pad}")

    def _lag_pairs(self):
        """(column read, lag, feature name) of every lag feature, in feature order."""
        for k in self.lags:
            yield "target_col", k, f"target_lag_{k}"
            for c in self.covariate_cols:
                yield quote_identifier(c), k, f"{c}_lag_{k}"

    def _feature_columns(self) -> list:
        names = ["item_id", *_CALENDAR_COLUMNS]
        names.extend(name for _, _, name in self._lag_pairs())
        names.extend(f"target_rollmean_{n}" for n in self.rolling_windows)
        return names

    def _historical_features_sql(self) -> str:
        items = ["item_id", _ROW_ID_SELECT, "target_col", *_CALENDAR_SELECTS]
        items.extend(f"LAG({column}, {k}) OVER w AS {quote_identifier(name)}"
                     for column, k, name in self._lag_pairs())
        items.extend(f"AVG(target_col) OVER (PARTITION BY item_id ORDER BY time_col ROWS BETWEEN {n} PRECEDING "
                     f"AND 1 PRECEDING) AS {quote_identifier(f'target_rollmean_{n}')}" for n in self.rolling_windows)
        return ("SELECT " + ",\n       ".join(items) + "\nFROM " + quote_identifier(self._working_table())
                + "\nWINDOW w AS (PARTITION BY item_id ORDER BY time_col)")

    def _step_features_sql(self) -> str:
        agg_selects = ["item_id",
                       f"MAX(time_col) FILTER (WHERE rn = 1) + INTERVAL '{_FREQ_INTERVALS[self.freq]}' AS time_col"]
        agg_selects.extend(f"MAX({column}) FILTER (WHERE rn = {k}) AS {quote_identifier(name)}"
                           for column, k, name in self._lag_pairs())
        agg_selects.extend(f"AVG(target_col) FILTER (WHERE rn <= {n}) AS {quote_identifier(f'target_rollmean_{n}')}"
                           for n in self.rolling_windows)
        feature_only_cols = [quote_identifier(name) for name in self._feature_columns()
                             if name not in ("item_id", *_CALENDAR_COLUMNS)]
        outer_selects = ["item_id", "time_col", _ROW_ID_SELECT, "CAST(NULL AS DOUBLE) AS target_col",
                         *_CALENDAR_SELECTS, *feature_only_cols]
        return ("WITH ranked AS (\n    SELECT *, ROW_NUMBER() OVER (PARTITION BY item_id ORDER BY time_col DESC) AS rn "
                f"FROM {quote_identifier(self._working_table())}\n),\nagg AS (\n    SELECT "
                + ",\n           ".join(agg_selects) + "\n    FROM ranked\n    GROUP BY item_id\n)\nSELECT "
                + ",\n       ".join(outer_selects) + "\nFROM agg")

    # -- the recursive loop ------------------------------------------------------------------------------------

    def _create_step_views(self) -> tuple:
        """The step view (history and next-step rows, the row id computed once) and its view of next-step rows."""
        con = self.model.con
        step_view = f"vesk_{self._name}_step"
        test_view = f"{step_view}_test"
        combined_sql = f"({self._historical_features_sql()})\nUNION ALL BY NAME\n({self._step_features_sql()})"
        con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(step_view)} AS SELECT *, "
                    f"{_tabicl_rowid_select('row_id')} FROM ({combined_sql});")
        # Only the next-step rows are asked for: predictions of the history would be thrown away.
        con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(test_view)} AS SELECT * EXCLUDE (target_col) "
                    f"FROM {quote_identifier(step_view)} WHERE target_col IS NULL;")
        return step_view, test_view

    def _predict_one_step(self, context_rows) -> pd.DataFrame:
        step_view, test_view = self._create_step_views()
        result_df = self._tabicl._run_tabfm(step_view, "row_id", "target_col", self._feature_columns(),
                                            context_rows=context_rows, test_view_name=test_view)
        con = self.model.con
        next_steps = con.execute(f"SELECT item_id, time_col, {_ROW_ID_SELECT} FROM "
                                 f"({self._step_features_sql()});").df()
        merged = next_steps.merge(result_df[["row_id", "yhat"]], on="row_id", how="inner", sort=False)
        return merged[["item_id", "time_col", "yhat"]].rename(columns={"yhat": "target_col"})

    def _check_time_resolution(self) -> None:
        """An hourly step on a DATE column would be stored back as the same day: refuse it before anything runs."""
        if self.freq != "H":
            return
        described = self.model.con.execute(f"DESCRIBE SELECT {quote_identifier(self.time_col)} FROM "
                                           f"{quote_identifier(self.table_name)};").fetchone()
        if described[1] == "DATE":
            raise ValueError(f"TabICLForecaster: freq 'H' needs a time column with a time of day, but "
                             f"'{self.time_col}' is a DATE column.")

    def _drop_working_objects(self) -> None:
        """Drop the working table and the step views over it (the views first): they hold nothing the caller gets
        that the returned frame does not, and each forecaster would otherwise leave four objects in the database."""
        step_view = f"vesk_{self._name}_step"
        con = self.model.con
        for kind, name in (("VIEW", f"{step_view}_test"), ("VIEW", default_train_view_name(step_view)),
                           ("VIEW", step_view), ("TABLE", self._working_table())):
            con.execute(f"DROP {kind} IF EXISTS {quote_identifier(name)};")

    def forecast(self, prediction_length, context_rows=None) -> pd.DataFrame:
        """Forecast every series `prediction_length` steps ahead: one row per series and step (`item_id`,
        `time_col`, `predicted_value`, `step`). The working table and views are dropped before it returns."""
        if prediction_length < 1:
            raise ValueError(f"prediction_length must be >= 1, got {prediction_length}")
        self._check_time_resolution()
        self._tabicl._ensure_extension_loaded()
        try:
            result = self._forecast_steps(prediction_length, context_rows)
        except BaseException:
            with contextlib.suppress(Exception):  # the failure the caller needs to see is the one raised
                self._drop_working_objects()
            raise
        self._drop_working_objects()
        return result

    def _forecast_steps(self, prediction_length, context_rows) -> pd.DataFrame:
        self._init_working_table()
        con = self.model.con
        all_predictions = []
        q_working = quote_identifier(self._working_table())
        insert_cols = ["item_id", "time_col", "target_col", *self.covariate_cols]
        q_cols = ", ".join(quote_identifier(name) for name in insert_cols)
        insert_name = f"vesk_{self._name}_step_insert"
        for step in range(1, prediction_length + 1):
            step_predictions = self._predict_one_step(context_rows).copy()
            step_predictions["step"] = step
            all_predictions.append(step_predictions)
            insert_df = step_predictions[["item_id", "time_col", "target_col"]].copy()
            for covariate in self.covariate_cols:
                insert_df[covariate] = None
            _unregistering(con, insert_name, insert_df,
                           f"INSERT INTO {q_working} ({q_cols}) SELECT {q_cols} FROM {quote_identifier(insert_name)};")
        result = pd.concat(all_predictions, ignore_index=True)
        return result.rename(columns={"target_col": "predicted_value"})
