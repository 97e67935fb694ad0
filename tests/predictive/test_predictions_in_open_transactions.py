"""Predictions inside a transaction the caller holds open. The engine reads on a connection of its own, which sees
committed data only, so predictions there are made in process from the caller's own view of the data; and the
first write-back, which declares the prediction table's companion concept and its foreign key, leaves the caller's
transaction whole: its COMMIT stores the caller's rows and the predictions. Each case is compared, key by key, with
the in-process predictions of the same fitted estimator."""

from __future__ import annotations

import pytest

pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from gnn_models import clubbed_people, fitted_on_clubs  # noqa: E402
from veldra_duckdb.reasoners.predictive import predictive_onnx, predictive_predict  # noqa: E402
from veldra_duckdb.reasoners.predictive.predictive_current import current_graph, prediction_frame  # noqa: E402

CALLER_ROWS = [(1,), (2,)]
# Writes the predictions must follow: a feature of the predicted people, a feature of their neighbours, a leaver.
WRITES = ["UPDATE person SET signal = -3 * signal", "UPDATE club SET size = 40 * size + 3",
          "DELETE FROM person WHERE id IN (0, 1, 2)"]


@pytest.fixture
def clubs(torch_one_thread):
    world = clubbed_people(seed=4)
    world.gnn = fitted_on_clubs(world)
    world.model.con.execute("CREATE TABLE caller_rows (x INTEGER)")
    return world


def _rows(con, table):
    return {key: (probs, labels) for key, probs, labels in
            con.execute(f'SELECT id, probs, predicted_labels FROM "{table}"').fetchall()}


def _assert_same(found, expected):
    assert found.keys() == expected.keys()
    for key, (probs, labels) in found.items():
        assert probs == pytest.approx(expected[key][0], abs=1e-5), key
        assert labels == expected[key][1], key


def _in_process(world, monkeypatch):
    with monkeypatch.context() as patch:
        patch.setattr(predictive_predict, "_engine_has_onnxruntime", lambda con: False)
        world.gnn.predictions()
    return _rows(world.model.con, f"vesk_pred_{world.gnn.gnn_name}")


@pytest.mark.parametrize("write", [WRITES[1], "INSERT INTO caller_rows VALUES (3)", "ALTER TABLE person ADD note VARCHAR"])
def test_the_first_write_back_inside_a_transaction_is_stored_by_its_commit(clubs, monkeypatch, write):
    con = clubs.model.con
    table = f"vesk_pred_{clubs.gnn.gnn_name}"
    con.execute("BEGIN TRANSACTION")
    con.executemany("INSERT INTO caller_rows VALUES (?)", [list(row) for row in CALLER_ROWS])
    con.execute(write)
    clubs.gnn.predictions()
    inside = _rows(con, table)
    con.execute("COMMIT")
    assert con.execute("SELECT x FROM caller_rows WHERE x < 3 ORDER BY x").fetchall() == CALLER_ROWS
    assert _rows(con, table) == inside
    copied = con.execute("SELECT CAST(id AS VARCHAR), predictions_probs FROM person").fetchall()
    assert {key: probs for key, probs in copied} == pytest.approx({key: probs for key, (probs, _) in inside.items()})
    _assert_same(inside, _in_process(clubs, monkeypatch))  # the same data, now committed, gives the same numbers


@pytest.mark.parametrize("write", [WRITES[0], WRITES[2]])
def test_a_first_write_back_onto_a_table_the_transaction_wrote_is_refused_before_anything(clubs, monkeypatch, write):
    # DuckDB cannot commit a transaction that writes to a table and then adds columns to it.
    con = clubs.model.con
    con.execute("BEGIN TRANSACTION")
    con.executemany("INSERT INTO caller_rows VALUES (?)", [list(row) for row in CALLER_ROWS])
    con.execute(write)
    tables = con.execute("SELECT table_name FROM duckdb_tables() ORDER BY ALL").fetchall()
    with pytest.raises(RuntimeError, match=r"^Predictions for Person cannot be written back inside this transaction: "
                                           r"it has already written to table 'person', which first needs the columns "
                                           r"predictions_probs, predictions_predicted_labels, predictions_predicted_"
                                           r"value, and DuckDB cannot commit"):
        clubs.gnn.predictions()
    assert con.execute("SELECT table_name FROM duckdb_tables() ORDER BY ALL").fetchall() == tables
    con.execute("COMMIT")
    assert con.execute("SELECT x FROM caller_rows ORDER BY x").fetchall() == CALLER_ROWS
    clubs.gnn.predictions()  # outside the transaction the columns are added; later write-backs need none
    con.execute("BEGIN TRANSACTION")
    con.execute(write)
    clubs.gnn.predictions()
    inside = _rows(con, f"vesk_pred_{clubs.gnn.gnn_name}")
    con.execute("COMMIT")
    _assert_same(inside, _in_process(clubs, monkeypatch))


@pytest.mark.parametrize("domain", [None, [3, 4, 5, 70]])
@pytest.mark.parametrize("write", WRITES)
def test_run_onnx_inference_inside_a_transaction_predicts_from_the_callers_rows(clubs, write, domain):
    con = clubs.model.con
    clubs.gnn.export_onnx()  # a file frozen before the write: the engine would answer from it
    con.execute("BEGIN TRANSACTION")
    try:
        con.execute(write)
        predictive_onnx.run_onnx_inference(clubs.gnn, "vesk_pred_run", "Person", domain, domain or [],
                                           use_cached_onnx_export=True)
        found = _rows(con, "vesk_pred_run")
        frame = prediction_frame(clubs.gnn, current_graph(clubs.gnn), "Person", None)
        expected = {key: (probs, labels) for key, probs, labels in
                    frame[["id", "probs", "predicted_labels"]].itertuples(index=False, name=None)}
    finally:
        con.execute("ROLLBACK")
    if domain is not None:
        expected = {key: value for key, value in expected.items() if int(key) in domain}
    _assert_same(found, expected)
