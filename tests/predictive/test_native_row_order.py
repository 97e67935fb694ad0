"""Native predictions pair every node with its own edges and features whatever order rows come back in: a parallel
scan, rows moved by deletes and inserts, a cached export read against a changed table, a transaction the caller
holds open. Each case is compared, key by key, with the in-process predictions of the same fitted estimator."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import duckdb
import pytest

pytest.importorskip("onnx")
pytest.importorskip("onnxruntime")
pytest.importorskip("onnxscript")
pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from gnn_models import clubbed_people, fitted_on_clubs  # noqa: E402
from veldra_duckdb.reasoners.predictive import predictive_current, predictive_predict  # noqa: E402
from veldra_duckdb.reasoners.predictive.predictive_data import get_edges_query  # noqa: E402

_TESTS = str(Path(__file__).resolve().parent)
_SOURCE_ROOT = str(Path(predictive_predict.__file__).resolve().parents[3])

# Grows the people to 150,000 (two row groups) in shuffled key order, moves every seventh to the table's end
# (deleted and inserted again), then predicts with four threads and no promise of scan order: once by the engine
# (the in-process road refused, so the engine must answer), once in process. Prints how the two compare.
_PARALLEL_SCAN = """
import json
import sys

import numpy as np
import pandas as pd
import torch

from gnn_models import add_club_members, clubbed_people, fitted_on_clubs
from veldra_duckdb.reasoners.predictive import predictive_current, predictive_predict

torch.set_num_threads(1)
world = clubbed_people(seed=4)
con = world.model.con
if not con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
    print(json.dumps({"skip": True}))
    sys.exit(0)
gnn = fitted_on_clubs(world)
rng = np.random.default_rng(0)
count = 150_000
people = pd.DataFrame({"id": rng.permutation(count) + 1000, "signal": rng.standard_normal(count),
                       "noise": rng.standard_normal(count)})
con.register("more_people", people)
con.execute("INSERT INTO person (id, signal, noise, split) SELECT id, signal, noise, 'test' FROM more_people")
add_club_members(world, "more_people")
moved = con.execute("SELECT * FROM person WHERE id % 7 = 0").df()
con.execute("DELETE FROM person WHERE id % 7 = 0")
con.register("moved_people", moved)
con.execute("INSERT INTO person SELECT * FROM moved_people")
con.execute("SET threads = 4")
con.execute("SET preserve_insertion_order = false")


def table():
    rows = con.execute(f"SELECT id, probs, predicted_labels FROM vesk_pred_{gnn.gnn_name}").fetchall()
    return {key: (probs, labels) for key, probs, labels in rows}


in_process_frame = predictive_current.prediction_frame
predictive_current.prediction_frame = None
gnn.predictions()
native = table()
predictive_current.prediction_frame = in_process_frame
predictive_predict._engine_has_onnxruntime = lambda con: False
gnn.predictions()
in_process = table()
shared = native.keys() & in_process.keys()
print(json.dumps({
    "native": len(native), "in_process": len(in_process), "shared": len(shared),
    "probability_gap": max(abs(native[key][0] - in_process[key][0]) for key in shared),
    "other_labels": sum(native[key][1] != in_process[key][1] for key in shared),
}))
"""


def test_native_predictions_equal_in_process_ones_whatever_order_a_parallel_scan_returns():
    # Two row groups read by four threads: the child's address space is capped all the same.
    capped = "import resource; resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))\n"
    code = capped + textwrap.dedent(_PARALLEL_SCAN)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join([_SOURCE_ROOT, _TESTS])})
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.strip().splitlines()[-1])
    if outcome.get("skip"):
        pytest.skip("no ONNX Runtime library for the engine here")
    assert outcome["native"] == outcome["in_process"] == outcome["shared"] == 150_060
    assert outcome["probability_gap"] < 1e-5
    assert outcome["other_labels"] == 0


def _table(world, gnn):
    rows = world.model.con.execute(f"SELECT id, probs, predicted_labels FROM vesk_pred_{gnn.gnn_name}").fetchall()
    return {key: (probs, labels) for key, probs, labels in rows}


def _assert_same_predictions(native, in_process):
    assert native.keys() == in_process.keys()
    for key, (probs, labels) in native.items():
        assert probs == pytest.approx(in_process[key][0], abs=1e-5), key
        assert labels == in_process[key][1], key


def _in_process_table(world, gnn, monkeypatch):
    with monkeypatch.context() as patch:
        patch.setattr(predictive_predict, "_engine_has_onnxruntime", lambda con: False)
        gnn.predictions()
    return _table(world, gnn)


def _fitted_world():
    world = clubbed_people(seed=4)
    if not world.model.con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
        pytest.skip("no ONNX Runtime library for the engine here")
    world.gnn = fitted_on_clubs(world)
    return world


@pytest.fixture
def clubs(torch_one_thread):
    world = _fitted_world()
    world.gnn.predictions()  # exports the file that the cached calls below reuse
    return world


@pytest.fixture(scope="module")
def clubs_kept():
    """A fitted world for cases that roll their writes back, its prediction table and members declared (in
    process) before any transaction opens."""
    import torch

    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    world = _fitted_world()
    with pytest.MonkeyPatch.context() as patch:
        _in_process_table(world, world.gnn, patch)
    yield world
    torch.set_num_threads(previous)


def test_a_cached_export_finds_its_nodes_by_key_after_rows_moved(clubs, monkeypatch):
    con = clubs.model.con
    # The same people, now in another physical order: the first ones leave and come back at the table's end.
    moved = con.execute("SELECT * FROM person WHERE id < 5").df()
    con.execute("DELETE FROM person WHERE id < 5")
    con.register("moved_people", moved)
    con.execute("INSERT INTO person SELECT * FROM moved_people")
    with monkeypatch.context() as patch:
        patch.setattr(predictive_current, "prediction_frame", None)  # the engine must answer
        clubs.gnn.predictions(use_cached_onnx_export=True)
    native = _table(clubs, clubs.gnn)
    _assert_same_predictions(native, _in_process_table(clubs, clubs.gnn, monkeypatch))


def test_a_cached_export_whose_node_left_is_refused_and_predicted_in_process(clubs, monkeypatch):
    con = clubs.model.con
    # One person leaves and another joins: as many rows as the file froze, but not the same people.
    con.execute("DELETE FROM person WHERE id = 0")
    con.execute("INSERT INTO person (id, signal, noise, split) VALUES (1000, 0.5, -0.5, 'test')")
    edges_sql = get_edges_query(clubs.graph, undirected=True)
    with pytest.raises(duckdb.Error, match=r"vesk_gnn_infer: the ONNX model was exported with the node '0' of "
                                           r"'Person', which its table no longer holds: export the model again\."):
        con.execute("SELECT * FROM vesk_gnn_infer(?, ?, ?, ?, ?)",
                    [clubs.gnn.onnx_model_path, "Person", edges_sql, clubs.gnn.property_transformer.to_json(),
                     clubs.gnn.task_type]).fetchall()
    with pytest.raises(duckdb.Error, match=r"the ONNX model was exported for the nodes of 'Person', not of 'Club'"):
        con.execute("SELECT * FROM vesk_gnn_infer(?, ?, ?, ?, ?)",
                    [clubs.gnn.onnx_model_path, "Club", edges_sql, clubs.gnn.property_transformer.to_json(),
                     clubs.gnn.task_type]).fetchall()
    clubs.gnn.predictions(use_cached_onnx_export=True)
    _assert_same_predictions(_table(clubs, clubs.gnn), _in_process_table(clubs, clubs.gnn, monkeypatch))


@pytest.mark.parametrize("write", [
    "UPDATE person SET signal = -3 * signal",
    "UPDATE club SET size = 40 * size + 3",
    "DELETE FROM person WHERE id IN (0, 1, 2)",
])
def test_inside_an_open_transaction_predictions_follow_the_callers_own_writes(clubs_kept, monkeypatch, write):
    world = clubs_kept
    con = world.model.con
    con.execute("BEGIN TRANSACTION")
    try:
        con.execute(write)
        world.gnn.predictions()
        predicted = _table(world, world.gnn)
        in_process = _in_process_table(world, world.gnn, monkeypatch)
    finally:
        con.execute("ROLLBACK")
    _assert_same_predictions(predicted, in_process)
