import datetime as dt

import duckdb
import numpy as np
import pandas as pd
import pytest

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive.predictive_forecast import TabICLForecaster

from tabfm_standins import install_standin

START = dt.date(2024, 1, 1)


def _forecaster(model, table="sales", keep_working_objects=False, **options):
    """A forecaster on the stand-in model; `keep_working_objects` leaves its working table and views after a forecast,
    for a test that reads the state of the last step."""
    options.setdefault("item_id_col", "store")
    forecaster = TabICLForecaster(model, table, "units", "day", **options)
    forecaster._tabicl._ext_loaded = True
    if keep_working_objects:
        forecaster._drop_working_objects = lambda: None
    return forecaster


def _rows(con, sql):
    return con.execute(sql).fetchall()


def _vesk_objects(con):
    return _rows(con, "SELECT table_name FROM information_schema.tables WHERE table_name LIKE 'vesk_tabicl_forecast%'")


@pytest.fixture
def sales():
    """Stores A and B (random units, B two days short) and C (always 5) over 40 days, with a `promo` covariate."""
    model = Model("sales")
    rng = np.random.default_rng(7)
    frame = pd.DataFrame([
        {"store": store, "day": START + dt.timedelta(days=d),
         "units": float(5 if store == "C" else rng.integers(0, 50)), "promo": int(rng.integers(0, 2))}
        for store in "ABC" for d in range(38 if store == "B" else 40)])
    model.con.register("sales_src", frame)
    model.con.execute("CREATE TABLE sales AS SELECT store, CAST(day AS DATE) AS day, units, promo FROM sales_src")
    model.con.unregister("sales_src")
    install_standin(model, "series_mean")
    return model


@pytest.fixture
def two_series():
    """Hand-checked history: series a on days 1-4 with a NULL target on day 2, series b on days 1-2."""
    model = Model("two")
    con = model.con
    con.execute('CREATE TABLE "Odd Table" ("Series" VARCHAR, "When" DATE, "Val ""x""" DOUBLE, "Pro Mo" INTEGER)')
    con.execute("""INSERT INTO "Odd Table" VALUES ('a', DATE '2024-01-01', 1, 10), ('a', DATE '2024-01-02', NULL, 20),
                   ('a', DATE '2024-01-03', 3, 30), ('a', DATE '2024-01-04', 4, 40),
                   ('b', DATE '2024-01-01', 10, 1), ('b', DATE '2024-01-02', 20, 2)""")
    forecaster = TabICLForecaster(model, "Odd Table", 'Val "x"', "When", "Series", ["Pro Mo"], lags=[1, 3],
                                  rolling_windows=[2])
    forecaster._init_working_table()
    return forecaster


# -- construction ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("options, message", [
    ({"freq": "d"}, r"freq must be one of \['D', 'H', 'M', 'Q', 'W', 'Y'\], got 'd'"),
    ({"covariate_cols": ["time_col", "promo", "item_id"]},
     r"TabICLForecaster: covariate_cols cannot use reserved names \['item_id', 'time_col'\]\."),
    ({"tabfm_model": "tabfm-v1"}, "tabfm_model must be one of"),
    ({"lags": [1, 0]}, "lags must be integers >= 1, got 0"),
    ({"lags": [-1]}, "lags must be integers >= 1, got -1"),
    ({"lags": ["1) OVER w, 1 AS x, LAG(target_col"]}, "lags must be integers >= 1, got '1"),
    ({"lags": [True]}, "lags must be integers >= 1, got True"),
    ({"rolling_windows": [7, 2.5]}, "rolling_windows must be integers >= 1, got 2.5"),
    ({"rolling_windows": [7, 7]}, "rolling_windows must be distinct, got 7 twice"),
])
def test_constructor_refuses_and_creates_nothing(sales, options, message):
    with pytest.raises(ValueError, match=message):
        _forecaster(sales, **options)
    assert _vesk_objects(sales.con) == []


@pytest.mark.parametrize("options, lags, windows, covariates", [
    ({}, [1, 2, 3, 7], [7, 28], []),
    ({"lags": [], "rolling_windows": [], "covariate_cols": []}, [1, 2, 3, 7], [7, 28], []),
    ({"lags": [7, 1], "rolling_windows": [3], "covariate_cols": ("promo", "row_id")}, [7, 1], [3], ["promo", "row_id"]),
])
def test_constructor_defaults_and_feature_names(sales, options, lags, windows, covariates):
    forecaster = _forecaster(sales, **options)
    assert (forecaster.lags, forecaster.rolling_windows, forecaster.covariate_cols) == (lags, windows, covariates)
    assert forecaster._name == f"tabicl_forecast_{id(forecaster)}"
    assert forecaster._working_table() == f"vesk_tabicl_forecast_{id(forecaster)}_working"
    expected = ["item_id", "time_col_year", "time_col_month", "time_col_dow"]
    for k in lags:
        expected += [f"target_lag_{k}"] + [f"{c}_lag_{k}" for c in covariates]
    expected += [f"target_rollmean_{n}" for n in windows]
    assert forecaster._feature_columns() == expected
    assert _vesk_objects(sales.con) == []


def test_default_feature_list_with_one_covariate_and_a_concept_as_table():
    model = Model("shop")
    from veldra_duckdb.types import Date, Float

    day = model.Concept("Reading", table_name="readings")
    day.at = model.Property(f"{day} has {Date:at}")
    day.level = model.Property(f"{day} has {Float:level}")
    forecaster = TabICLForecaster(model, day, "level", "at", covariate_cols=["promo"])
    assert forecaster.table_name == "readings"
    assert forecaster._feature_columns() == [
        "item_id", "time_col_year", "time_col_month", "time_col_dow", "target_lag_1", "promo_lag_1", "target_lag_2",
        "promo_lag_2", "target_lag_3", "promo_lag_3", "target_lag_7", "promo_lag_7", "target_rollmean_7",
        "target_rollmean_28"]


# -- feature queries ------------------------------------------------------------------------------------------

def test_historical_features_by_hand(two_series):
    rows = _rows(two_series.model.con, f"SELECT * FROM ({two_series._historical_features_sql()}) ORDER BY row_id")
    columns = ["item_id", "row_id", "target_col", "time_col_year", "time_col_month", "time_col_dow", "target_lag_1",
               "Pro Mo_lag_1", "target_lag_3", "Pro Mo_lag_3", "target_rollmean_2"]
    assert [d[0] for d in two_series.model.con.execute(two_series._historical_features_sql()).description] == columns
    assert rows == [
        ("a", "a_2024-01-01", 1.0, 2024, 1, 1, None, None, None, None, None),
        ("a", "a_2024-01-02", None, 2024, 1, 2, 1.0, 10, None, None, 1.0),
        ("a", "a_2024-01-03", 3.0, 2024, 1, 3, None, 20, None, None, 1.0),
        ("a", "a_2024-01-04", 4.0, 2024, 1, 4, 3.0, 30, 1.0, 10, 3.0),
        ("b", "b_2024-01-01", 10.0, 2024, 1, 1, None, None, None, None, None),
        ("b", "b_2024-01-02", 20.0, 2024, 1, 2, 10.0, 1, None, None, 10.0),
    ]


def test_next_step_features_by_hand(two_series):
    rows = _rows(two_series.model.con, f"SELECT * FROM ({two_series._step_features_sql()}) ORDER BY item_id")
    day = dt.datetime(2024, 1, 5)
    assert rows == [
        ("a", day, "a_2024-01-05 00:00:00", None, 2024, 1, 5, 4.0, 40, None, 20, 3.5),
        ("b", dt.datetime(2024, 1, 3), "b_2024-01-03 00:00:00", None, 2024, 1, 3, 20.0, 2, None, None, 15.0),
    ]


def test_both_queries_agree_once_the_next_step_is_observed(two_series):
    """The next-step row of a series equals the historical row the same time gets once it holds a value."""
    con, features = two_series.model.con, two_series._feature_columns()
    q_features = ", ".join(f'"{name}"' for name in features)
    upcoming = _rows(con, f"SELECT CAST(time_col AS DATE), {q_features} FROM ({two_series._step_features_sql()}) "
                          "ORDER BY item_id")
    con.execute(f'INSERT INTO "{two_series._working_table()}" (item_id, time_col, target_col) '
                f"SELECT item_id, time_col, 99 FROM ({two_series._step_features_sql()})")
    history = _rows(con, f"SELECT {q_features} FROM ({two_series._historical_features_sql()}) "
                         f"WHERE row_id IN ('a_2024-01-05', 'b_2024-01-03') ORDER BY item_id")
    assert [row[1:] for row in upcoming] == history


@pytest.mark.parametrize("freq, next_time", [
    ("Q", dt.datetime(2024, 4, 4)), ("M", dt.datetime(2024, 2, 4)), ("W", dt.datetime(2024, 1, 11)),
    ("Y", dt.datetime(2025, 1, 4)), ("D", dt.datetime(2024, 1, 5)),
])
def test_single_series_next_time_per_freq(two_series, freq, next_time):
    forecaster = TabICLForecaster(two_series.model, "Odd Table", 'Val "x"', "When", freq=freq)
    forecaster._init_working_table()
    assert _rows(two_series.model.con, f"SELECT DISTINCT item_id FROM \"{forecaster._working_table()}\"") == [
        ("__single_series__",)]
    rows = _rows(two_series.model.con, f"SELECT time_col, row_id FROM ({forecaster._step_features_sql()})")
    assert rows == [(next_time, f"__single_series___{next_time}")]


# -- the forecast loop ----------------------------------------------------------------------------------------

def test_forecast_shape_days_values_and_working_table(sales):
    forecaster = _forecaster(sales, keep_working_objects=True, covariate_cols=["promo"])
    result = forecaster.forecast(4)
    assert list(result.columns) == ["item_id", "time_col", "predicted_value", "step"]
    assert list(result.index) == list(range(12))
    assert list(result["step"]) == [1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4]
    last = {"A": START + dt.timedelta(days=39), "B": START + dt.timedelta(days=37), "C": START + dt.timedelta(days=39)}
    means = dict(_rows(sales.con, "SELECT store, AVG(units) FROM sales GROUP BY store"))
    for row in result.itertuples():
        assert pd.Timestamp(row.time_col).date() == last[row.item_id] + dt.timedelta(days=row.step)
        # The stand-in answers with the series mean, which feeding it back leaves unchanged.
        assert row.predicted_value == pytest.approx(means[row.item_id])
    assert means["C"] == 5.0
    working = forecaster._working_table()
    assert _rows(sales.con, f'SELECT count(*), count(promo) FROM "{working}"') == [(118 + 12, 118)]
    assert _rows(sales.con, f'SELECT count(*) FROM "{working}" WHERE promo IS NULL AND time_col > DATE '
                            "'2024-02-07'") == [(12,)]


def test_step_predictions_become_the_lags_of_later_rows_and_only_next_rows_are_predicted(sales):
    # Answers the size of the training context: it grows by one row per series and step, so each step differs.
    sales.con.execute("""CREATE OR REPLACE TEMP MACRO tabfm_regress(train_name, target, test := NULL, model := NULL,
                         features := NULL, opts := NULL) AS TABLE
                         SELECT "__tabicl_rowid", CAST((SELECT count(*) FROM query_table(train_name)) AS DOUBLE)
                                + hash(item_id) % 7 AS yhat, 0.6 AS yhat_score FROM query_table(test)""")
    forecaster = _forecaster(sales, keep_working_objects=True, covariate_cols=["promo"])
    result = forecaster.forecast(2)
    # The views are live: after the call they describe step 3, whose lags 1 and 2 are the steps 2 and 1.
    step_view = f"vesk_{forecaster._name}_step"
    lags = _rows(sales.con, f'SELECT item_id, target_lag_1, target_lag_2, promo_lag_2, promo_lag_3 FROM "{step_view}" '
                            "WHERE target_col IS NULL ORDER BY item_id")
    by_step = {step: dict(zip(part.item_id, part.predicted_value)) for step, part in result.groupby("step")}
    assert by_step[1] != by_step[2]
    assert [row[1:3] for row in lags] == [(by_step[2][s], by_step[1][s]) for s in "ABC"]
    assert [row[3] for row in lags] == [None] * 3 and None not in [row[4] for row in lags]
    assert _rows(sales.con, f'SELECT count(*) FROM "{step_view}_test"') == [(3,)]
    assert _rows(sales.con, f'SELECT count(*) FROM "{step_view}_train"') == [(118 + 6,)]


def test_second_forecast_rebuilds_from_the_source(sales):
    forecaster = _forecaster(sales, keep_working_objects=True)
    first = forecaster.forecast(3)
    second = forecaster.forecast(3)
    pd.testing.assert_frame_equal(first, second)
    assert _rows(sales.con, f'SELECT count(*) FROM "{forecaster._working_table()}"') == [(118 + 9,)]


def test_a_forecast_leaves_no_working_table_or_view_behind_even_when_a_step_fails(sales):
    before = _rows(sales.con, "SELECT count(*) FROM information_schema.tables")
    first = _forecaster(sales, covariate_cols=["promo"]).forecast(3)
    assert _vesk_objects(sales.con) == []
    assert _rows(sales.con, "SELECT count(*) FROM information_schema.tables") == before
    # The next forecast builds its objects again and answers the same.
    pd.testing.assert_frame_equal(_forecaster(sales, covariate_cols=["promo"]).forecast(3), first)
    sales.con.execute("""CREATE OR REPLACE TEMP MACRO tabfm_regress(train_name, target, test := NULL, model := NULL,
                         features := NULL, opts := NULL) AS TABLE
                         SELECT "__tabicl_rowid", error('the model failed') AS yhat, 0.5 AS yhat_score
                         FROM query_table(test)""")
    with pytest.raises(duckdb.Error, match="the model failed"):
        _forecaster(sales).forecast(2)
    assert _vesk_objects(sales.con) == []


def test_single_series_output_shape(sales):
    sales.con.execute("DELETE FROM sales WHERE store <> 'C'")
    result = _forecaster(sales, item_id_col=None).forecast(2)
    assert list(result.item_id) == ["__single_series__"] * 2
    assert list(result.predicted_value) == [5.0, 5.0]


@pytest.mark.parametrize("length", [0, -1])
def test_bad_length_touches_nothing(sales, length):
    with pytest.raises(ValueError, match=f"prediction_length must be >= 1, got {length}"):
        _forecaster(sales).forecast(length)
    assert _vesk_objects(sales.con) == []


def test_failures_of_the_data(sales):
    with pytest.raises(ValueError, match="freq 'H' needs a time column with a time of day"):
        _forecaster(sales, freq="H").forecast(1)
    assert _vesk_objects(sales.con) == []
    with pytest.raises(duckdb.CatalogException, match="nowhere"):
        _forecaster(sales, table="nowhere").forecast(1)
    sales.con.execute("UPDATE sales SET units = NULL")
    with pytest.raises(ValueError, match="'target_col' has no non-NULL"):
        _forecaster(sales).forecast(1)


def test_hourly_steps_on_a_timestamp_column(sales):
    sales.con.execute("CREATE TABLE hourly AS SELECT store, CAST(day AS TIMESTAMP) AS day, units FROM sales "
                      "WHERE store = 'C'")
    result = _forecaster(sales, table="hourly", freq="H").forecast(2)
    assert list(result.time_col) == [pd.Timestamp("2024-02-09 01:00"), pd.Timestamp("2024-02-09 02:00")]
