"""A datetime feature held as text mixing formats is read as one date per text on every road: fit, in-process
prediction and the engine's native inference."""

from __future__ import annotations

import datetime

import numpy as np
import pytest

from gnn_models import community_model, split_query
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import DateTime, String

FORMS = ["{d}", "{d} 10:00:00", "{d}T07:08:09", "{d} 23:59:59.5", "not a date", None]


def _stamps(nodes, seed):
    rng = np.random.default_rng(seed)
    stamps = []
    for i in range(nodes):
        day = datetime.date(2000, 1, 1) + datetime.timedelta(days=int(rng.integers(0, 9000)))
        form = FORMS[int(rng.integers(0, len(FORMS)))]
        # The first row is a bare date: a parser that takes its format from the first row loses the others.
        form = FORMS[0] if i == 0 else form
        stamps.append(None if form is None else form.format(d=day.isoformat()))
    return stamps


def _expected_parts(text):
    try:
        moment = datetime.datetime.fromisoformat(text)
    except (TypeError, ValueError):
        return [0.0, 0.0, 0.0, 0.0]  # a missing date reads as year 2000, month 1, day 1, weekday 0
    # Feature columns come in name order: _day, _dayofweek, _month, _year.
    return [(moment.day - 1) / 31.0, moment.weekday() / 7.0, (moment.month - 1) / 12.0, (moment.year - 2000) / 10.0]


def _fitted(seed):
    world = community_model(seed=seed)
    world.person.stamp = world.model.Property(f"{world.person} has {String:stamp}")
    stamps = _stamps(60, seed)
    world.model.con.executemany("UPDATE person SET stamp = ? WHERE id = ?", [(s, i) for i, s in enumerate(stamps)])
    transformer = PropertyTransformer(continuous=[world.person.signal], datetime=[world.person.stamp])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
              validation=split_query(world, "validation"), n_epochs=20, lr=0.05, hidden_channels=8, seed=1)
    gnn.fit()
    return world, gnn, stamps


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
@pytest.mark.parametrize("seed", [51, 52])
def test_fit_reads_every_text_as_its_own_date(road, seed):
    _, gnn, stamps = _fitted(seed)
    features = np.asarray(gnn.features_dict["Person"])
    index = gnn.node_to_idx["Person"]
    got = [value for i in range(60) for value in features[index[i], 1:5].tolist()]
    assert got == pytest.approx([value for text in stamps for value in _expected_parts(text)], abs=1e-6)


def test_native_and_in_process_predictions_agree_on_mixed_date_texts():
    pytest.importorskip("torch")
    pytest.importorskip("torch_geometric")
    pytest.importorskip("onnxscript")
    from veldra_duckdb.reasoners.predictive.predictive_current import current_graph, prediction_frame

    world, gnn, _ = _fitted(53)
    if not world.model.con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
        pytest.skip("no ONNX Runtime library for the engine here")
    gnn.predictions()
    assert gnn.onnx_model_path is not None  # the engine answered
    native = dict(world.model.con.execute("SELECT id, predictions_probs FROM person").fetchall())
    in_process = prediction_frame(gnn, current_graph(gnn), "Person", None)
    expected = {int(key): float(prob) for key, prob in zip(in_process["id"], in_process["probs"])}
    assert native == pytest.approx(expected, abs=1e-5)


def _with_infinite_dates(seed):
    """The mixed texts of `_stamps` with infinite timestamps among them, as text and as a stored DateTime."""
    world = community_model(seed=seed)
    world.person.stamp = world.model.Property(f"{world.person} has {String:stamp}")
    world.person.seen = world.model.Property(f"{world.person} has {DateTime:seen}")
    stamps = _stamps(60, seed)
    for i in range(3, 60, 7):
        stamps[i] = "infinity" if i % 2 == 0 else "-infinity"
    world.model.con.executemany("UPDATE person SET stamp = ?, seen = TRY_CAST(? AS TIMESTAMP) WHERE id = ?",
                                [(s, s, i) for i, s in enumerate(stamps)])
    transformer = PropertyTransformer(continuous=[world.person.signal], datetime=[world.person.stamp, world.person.seen])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
              validation=split_query(world, "validation"), n_epochs=20, lr=0.05, hidden_channels=8, seed=1)
    gnn.fit()
    return world, gnn, stamps


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_an_infinite_timestamp_reads_as_a_missing_date(road):
    _, gnn, stamps = _with_infinite_dates(54)
    features = np.asarray(gnn.features_dict["Person"])
    index = gnn.node_to_idx["Person"]
    expected = [value for text in stamps for value in _expected_parts(text)]
    for start in (0, 5):  # columns in name order: seen_*, signal, stamp_*
        got = [value for i in range(60) for value in features[index[i], start:start + 4].tolist()]
        assert got == pytest.approx(expected, abs=1e-6)


def test_native_and_in_process_predictions_agree_on_infinite_timestamps():
    pytest.importorskip("torch")
    pytest.importorskip("torch_geometric")
    pytest.importorskip("onnxscript")
    from veldra_duckdb.reasoners.predictive.predictive_current import current_graph, prediction_frame

    world, gnn, _ = _with_infinite_dates(55)
    if not world.model.con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
        pytest.skip("no ONNX Runtime library for the engine here")
    gnn.predictions()
    assert gnn.onnx_model_path is not None
    native = dict(world.model.con.execute("SELECT id, predictions_probs FROM person").fetchall())
    in_process = prediction_frame(gnn, current_graph(gnn), "Person", None)
    expected = {int(key): float(prob) for key, prob in zip(in_process["id"], in_process["probs"])}
    assert native == pytest.approx(expected, abs=1e-5)
