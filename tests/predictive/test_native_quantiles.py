"""The engine's quantile function over tiny ONNX graphs, checked against numpy and by the pairing it must keep."""

from __future__ import annotations

import duckdb
import numpy as np
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")

from onnx_graphs import QUANTILE_LEVELS, empirical_quantile_graph, pairing_graph  # noqa: E402
from veldra_duckdb import Model  # noqa: E402

X_SQL = "SELECT id, a, b FROM samples ORDER BY (y IS NULL), id"
Y_SQL = "SELECT y FROM samples WHERE y IS NOT NULL ORDER BY id"


@pytest.fixture
def engine(tmp_path):
    model = Model("quantiles")
    con = model.con
    if not con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
        pytest.skip("no ONNX Runtime library for the engine here")
    con.execute("CREATE TABLE samples (id BIGINT, a DOUBLE, b INTEGER, y DOUBLE)")
    rng = np.random.default_rng(3)
    targets = rng.gamma(2.0, 3.0, 40)
    rows = [(100 + i, float(rng.normal()), int(i % 5), float(targets[i]) if i < 30 else None) for i in range(40)]
    rows[33] = (133, None, 2, None)  # a NULL feature on a predicted row
    con.executemany("INSERT INTO samples VALUES (?, ?, ?, ?)", rows)
    return con, tmp_path, rows


def _call(con, path, x_sql=X_SQL, y_sql=Y_SQL):
    return con.execute("SELECT id, quantiles FROM vesk_onnx_quantile_regress(?, ?, ?)", [str(path), x_sql, y_sql]).fetchall()


def test_quantiles_of_the_context_targets_equal_numpy(engine):
    con, tmp_path, rows = engine
    result = _call(con, empirical_quantile_graph(tmp_path / "empirical.onnx"))
    assert [row[0] for row in result] == [100 + i for i in range(30, 40)]
    expected = np.quantile(np.array([row[3] for row in rows[:30]]), QUANTILE_LEVELS)
    for _, quantiles in result:
        assert len(quantiles) == 999
        np.testing.assert_allclose(quantiles, expected, rtol=1e-5, atol=1e-4)


def test_context_rows_pair_with_targets_in_order_and_null_reads_nan(engine):
    con, tmp_path, rows = engine
    result = dict(_call(con, pairing_graph(tmp_path / "pairing.onnx")))
    paired = sum(np.float32(row[1]) * np.float32(row[3]) for row in rows[:30])
    for row in rows[30:]:
        quantiles = np.asarray(result[row[0]])
        if row[1] is None:
            assert np.isnan(quantiles).all()
        else:
            np.testing.assert_allclose(quantiles, np.float32(row[1]) + paired, rtol=1e-5)


def test_no_predicted_rows_give_an_empty_result(engine):
    con, tmp_path, _ = engine
    path = empirical_quantile_graph(tmp_path / "empirical.onnx")
    assert _call(con, path, x_sql="SELECT id, a, b FROM samples WHERE y IS NOT NULL ORDER BY id") == []


@pytest.mark.parametrize("case, message", [
    ("missing file", "No ONNX model file exists at"),
    ("no runtime", "onnxruntime is not available"),
    ("feature count", "the x query gives 2 features, but the ONNX model takes 3"),
    ("output width", r"first output has shape \[10, 5\], not \[10, 999\]"),
    ("no context", "the y query returned no rows"),
    ("fewer x rows", "fewer than the y query's 30 context rows"),
    ("id only", "an id column and at least one feature column"),
    ("two statements", "vesk_onnx_quantile_regress"),
    ("not a query", "vesk_onnx_quantile_regress"),
])
def test_bad_calls_are_database_errors_that_change_nothing(engine, case, message):
    con, tmp_path, _ = engine
    path = empirical_quantile_graph(tmp_path / "empirical.onnx")
    x_sql, y_sql = X_SQL, Y_SQL
    if case == "missing file":
        path = str(tmp_path / "absent.onnx")
    elif case == "no runtime":
        con.execute("SET vesk_onnxruntime_override_path = ''")
    elif case == "feature count":
        path = empirical_quantile_graph(tmp_path / "three.onnx", features=3)
    elif case == "output width":
        path = empirical_quantile_graph(tmp_path / "narrow.onnx", width=5)
    elif case == "no context":
        y_sql = "SELECT y FROM samples WHERE false"
    elif case == "fewer x rows":
        x_sql = "SELECT id, a, b FROM samples LIMIT 3"
    elif case == "id only":
        x_sql = "SELECT id FROM samples"
    elif case == "two statements":
        y_sql = "SELECT y FROM samples WHERE y IS NOT NULL) AS q; DROP TABLE samples; SELECT * FROM (SELECT 1"
    elif case == "not a query":
        y_sql = "DELETE FROM samples"
    with pytest.raises(duckdb.Error, match=message):
        _call(con, path, x_sql, y_sql)
    assert con.execute("SELECT count(*) FROM samples").fetchone()[0] == 40


def _quantile_estimator(tmp_path, mode):
    """Readings 1-3 labelled 10, 20 and 35, readings 4 and 5 to predict, and an estimator whose file answers the
    empirical quantiles of the labels."""
    from veldra_duckdb.reasoners.predictive.predictive_tabicl_quantiles import TabICLQuantiles
    from veldra_duckdb.types import Float, Integer

    model = Model("engine_readings")
    if not model.con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
        pytest.skip("no ONNX Runtime library for the engine here")
    reading = model.Concept("Reading", identify_by={"id": Integer})
    reading.b = model.Property(f"{reading} has {Float:b}")
    reading.a = model.Property(f"{reading} has {Integer:a}")
    reading.y = model.Property(f"{reading} has {Float:y}")
    model.con.execute("INSERT INTO reading (id, b, a, y) VALUES (1, 1.0, NULL, 10), (2, NULL, 2, 20), "
                      "(3, 3.0, 3, 35), (4, NULL, 4, NULL), (5, 5.0, NULL, NULL)")
    features = 4 if mode == "indicator" else 2  # "indicator" adds a_was_null and b_was_null (NULLs on labelled rows)
    path = empirical_quantile_graph(tmp_path / "it's $x$ model.onnx", features=features)
    estimator = TabICLQuantiles(model, model.select(reading.id, reading.y), onnx_model_path=path,
                                handle_missing=mode)
    estimator._tabicl._ext_loaded = True
    return estimator


@pytest.mark.parametrize("mode", ["error", "mean", "indicator"])
def test_tabular_quantiles_run_on_the_engine(tmp_path, mode):
    frame = _quantile_estimator(tmp_path, mode).predict()
    assert sorted(frame["id"].tolist()) == [4, 5]
    expected = np.quantile([10.0, 20.0, 35.0], QUANTILE_LEVELS)
    for values, mean in zip(frame["quantiles"], frame["predicted_value"]):
        np.testing.assert_allclose(values, expected, atol=1e-4)
        assert mean == pytest.approx(np.mean(values))


def test_tabular_quantiles_inside_an_open_transaction_refuse_then_read_the_committed_labels(tmp_path):
    # The engine reads the rows on a connection of its own: inside the transaction it would see the old labels.
    estimator = _quantile_estimator(tmp_path, "mean")
    con = estimator.model.con
    con.execute("BEGIN TRANSACTION")
    con.execute("UPDATE reading SET y = 10 * y WHERE y IS NOT NULL")
    with pytest.raises(RuntimeError, match=r"^TabICLQuantiles\.predict\(\) cannot run inside an open transaction: "
                                           r"the engine reads the feature rows on a connection of its own"):
        estimator.predict()
    con.execute("COMMIT")
    assert con.execute("SELECT sum(y) FROM reading").fetchone()[0] == 650
    for values in estimator.predict()["quantiles"]:
        np.testing.assert_allclose(values, np.quantile([100.0, 200.0, 350.0], QUANTILE_LEVELS), atol=1e-3)
