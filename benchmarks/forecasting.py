"""The forecaster's step view against the same features by a hand-written window query, and the forecast loop.

Run: .venv/bin/python benchmarks/forecasting.py [series]   (default 1,000 series x 365 days for the step view)
- step view: the step view (history plus one next-step row per series, with the row id) materialised in full, against
  one hand-written DuckDB query that appends the next-step rows and computes every feature with window functions; the
  rows are checked equal before timing;
- forecast: `forecast(28)` on 100 series x 365 days with the test suite's `series_mean` stand-in of the outside model,
  the rows the model is asked to predict per step (only the next-step rows, against the whole step view when the
  history is predicted too) and the wall time of each way.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

from harness import Ratio, median_seconds, print_table

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "predictive"))

from tabfm_standins import install_standin  # noqa: E402

from veldra_duckdb import Model  # noqa: E402
from veldra_duckdb.loader_helpers import quote_identifier  # noqa: E402
from veldra_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster  # noqa: E402

SERIES, DAYS = 1_000, 365


def _sales(series: int, days: int):
    model = Model("bench_forecast")
    model.con.execute(f"CREATE TABLE sales AS SELECT 's' || (i // {days}) AS store, "
                      f"DATE '2023-01-01' + CAST(i % {days} AS INTEGER) AS day, "
                      f"CAST(hash(i) % 100 AS DOUBLE) AS units, CAST(hash(i * 7) % 2 AS INTEGER) AS promo "
                      f"FROM range({series * days}) t(i)")
    install_standin(model, "series_mean")
    forecaster = TabICLForecaster(model, "sales", "units", "day", "store", ["promo"])
    forecaster._tabicl._ext_loaded = True
    return model, forecaster


def _hand_written(forecaster) -> str:
    """The same rows with window functions only: each series gets its next row, then every row its lags."""
    lags = "".join(f", LAG(target_col, {k}) OVER w AS target_lag_{k}, LAG(promo, {k}) OVER w AS promo_lag_{k}"
                   for k in forecaster.lags)
    means = "".join(f", AVG(target_col) OVER (w ROWS BETWEEN {n} PRECEDING AND 1 PRECEDING) AS target_rollmean_{n}"
                    for n in forecaster.rolling_windows)
    working = quote_identifier(forecaster._working_table())
    return f"""
        WITH rows_ AS (
            SELECT item_id, CAST(time_col AS TIMESTAMP) AS t, time_col, target_col, promo, FALSE AS upcoming
            FROM {working}
            UNION ALL
            SELECT item_id, MAX(time_col) + INTERVAL '1 day', NULL, NULL, NULL, TRUE FROM {working} GROUP BY item_id
        ),
        feats AS (
            SELECT item_id, CASE WHEN upcoming THEN t END AS time_col,
                   item_id || '_' || CASE WHEN upcoming THEN CAST(t AS VARCHAR) ELSE CAST(time_col AS VARCHAR) END
                       AS row_id,
                   CAST(target_col AS DOUBLE) AS target_col, year(t) AS time_col_year, month(t) AS time_col_month,
                   dayofweek(t) AS time_col_dow{lags}{means}
            FROM rows_
            WINDOW w AS (PARTITION BY item_id ORDER BY t)
        )
        SELECT *, ROW_NUMBER() OVER (ORDER BY hash(row_id), row_id) AS "__tabicl_rowid" FROM feats"""


def _columns(forecaster) -> str:
    names = ["row_id", "item_id", "time_col", "target_col", *forecaster._feature_columns()[1:], "__tabicl_rowid"]
    return ", ".join(quote_identifier(name) for name in names)


def _same_rows(con, left: str, right: str, columns: str) -> bool:
    a = con.execute(f"SELECT {columns} FROM ({left}) ORDER BY row_id").fetchnumpy()
    b = con.execute(f"SELECT {columns} FROM ({right}) ORDER BY row_id").fetchnumpy()
    for name in a:
        x, y = a[name], b[name]
        if x.dtype.kind == "f" or y.dtype.kind == "f":
            if not np.allclose(np.asarray(x, dtype=float), np.asarray(y, dtype=float), equal_nan=True):
                return False
        elif not (np.asarray(x, dtype=object) == np.asarray(y, dtype=object)).all():
            return False
    return True


def measure(series: int = SERIES) -> list:
    model, forecaster = _sales(series, DAYS)
    con = model.con
    forecaster._init_working_table()
    step_view, _ = forecaster._create_step_views()
    library_sql, hand_sql = f"SELECT * FROM {quote_identifier(step_view)}", _hand_written(forecaster)
    if not _same_rows(con, library_sql, hand_sql, _columns(forecaster)):
        raise AssertionError("the step view and the hand-written window query disagree")
    library = median_seconds(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE lib AS {library_sql}"), repeats=3)
    hand = median_seconds(lambda: con.execute(f"CREATE OR REPLACE TEMP TABLE hand AS {hand_sql}"), repeats=3)
    return [Ratio("forecasting", "step view read in full", f"{series}x{DAYS}", library, hand)]


class _WholeViewForecaster(TabICLForecaster):
    """Asks the model for every row of the step view, history included."""

    def _create_step_views(self):
        step_view, test_view = super()._create_step_views()
        self.model.con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(test_view)} AS SELECT * EXCLUDE "
                               f"(target_col) FROM {quote_identifier(step_view)};")
        return step_view, test_view


def forecast_loop(series: int = 100, steps: int = 28) -> None:
    print(f"{'forecast(28)':<26}{'series':>8}{'rows predicted per step':>26}{'wall s':>9}")
    for label, cls in (("next-step rows only", TabICLForecaster), ("whole step view", _WholeViewForecaster)):
        model, _ = _sales(series, DAYS)
        forecaster = cls(model, "sales", "units", "day", "store", ["promo"])
        forecaster._tabicl._ext_loaded = True
        asked = []
        original = forecaster._create_step_views

        def counting():
            views = original()
            asked.append(model.con.execute(f"SELECT count(*) FROM {quote_identifier(views[1])}").fetchone()[0])
            return views

        forecaster._create_step_views = counting
        start = time.perf_counter()
        forecaster.forecast(steps)
        wall = time.perf_counter() - start
        print(f"{label:<26}{series:>8}{f'{asked[0]} .. {asked[-1]}':>26}{wall:>9.2f}")


if __name__ == "__main__":
    print_table(measure(int(sys.argv[1]) if len(sys.argv) > 1 else SERIES))
    forecast_loop()
