"""The GNN estimator on a model: training on each road, validation scores, and predictions written back.

The graph is a stand-in carrying the fields the estimator reads of a `Graph` over the model's own Node and Edge.
"""

from __future__ import annotations

import os
import threading

import numpy as np
import pytest

from gnn_models import community_model, split_query
from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive import predictive_backend, predictive_predict
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Integer

SETTINGS = {"n_epochs": 80, "lr": 0.05, "hidden_channels": 16}
ROADS = ["torch", "numpy", "nearest-neighbour"]


@pytest.fixture
def world():
    return community_model(seed=0)


def _estimator(world, target="community", **options):
    settings = {**SETTINGS, **options}
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    return GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train", target),
               validation=split_query(world, "validation", target), **settings)


def _rows(model, sql):
    return model.con.execute(sql).fetchall()


@pytest.mark.parametrize("road", ROADS, indirect=True)
def test_each_road_learns_the_communities_and_writes_predictions_back(world, road, capsys):
    gnn = _estimator(world, eval_metric="accuracy", allow_fallback=road == "nearest-neighbour")
    gnn.fit()
    assert gnn.backend == road and gnn.onnx_model_path is None
    # Own features alone reach about 0.75; the edges carry the rest.
    floor = 0.6 if road == "nearest-neighbour" else 0.85
    assert gnn.eval_score >= floor
    assert f"Vesk validation accuracy: {gnn.eval_score:.6f}" in capsys.readouterr().out
    validation = world.person.ref()
    rel = gnn.predictions(world.model.select(validation).where(validation.split == "validation"))
    model, table = world.model, f"vesk_pred_{gnn.gnn_name}"
    assert [(name, kind) for name, kind, *_ in model.con.execute(f"DESCRIBE {table}").fetchall()][:4] == [
        ("id", "VARCHAR"), ("probs", "DOUBLE"), ("predicted_labels", "BIGINT"), ("predicted_value", "DOUBLE")]
    predicted = dict(_rows(model, f"SELECT id, predicted_labels FROM {table}"))
    community = dict(_rows(model, "SELECT CAST(id AS VARCHAR), community FROM person WHERE split = 'validation'"))
    assert predicted.keys() == community.keys()
    accuracy = np.mean([predicted[key] == community[key] for key in community])
    assert accuracy == pytest.approx(gnn.eval_score)
    # The source table carries the same values for the domain and NULL elsewhere.
    assert _rows(model, f"SELECT count(*) FROM person p JOIN {table} v ON CAST(p.id AS VARCHAR) = v.id "
                        "WHERE p.predictions_probs = v.probs AND p.predictions_predicted_labels = "
                        "v.predicted_labels") == [(20,)]
    assert _rows(model, "SELECT count(*) FROM person WHERE predictions_probs IS NULL") == [(40,)]
    assert rel.name == "predictions" and str(rel.probs) == str(rel["probs"])
    by_query = world.person.ref()
    frame = model.select(by_query.id, by_query.predictions_predicted_labels).where(
        by_query.split == "validation").to_df()
    assert {str(k): v for k, v in zip(frame.iloc[:, 0], frame.iloc[:, 1])} == predicted


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_same_seed_same_predictions_and_regression_fits(world, road):
    runs = []
    for _ in range(2):
        gnn = _estimator(world, seed=7)
        gnn.fit()
        runs.append(gnn._predict_ids(list(range(60)), "Person")[0])
    assert runs[0] == runs[1]
    gnn = _estimator(world, target="strength", task_type="regression", eval_metric="r2", n_epochs=200)
    gnn.fit()
    assert gnn.eval_score > 0.5


@pytest.mark.parametrize("road", ["numpy"], indirect=True)
def test_second_domain_keeps_first_values_and_unknown_ids_get_zero_rows(world, road):
    gnn = _estimator(world)
    gnn.fit()
    person = world.person.ref()
    gnn.predictions(world.model.select(person).where(person.split == "train"))
    first = _rows(world.model, "SELECT id, predictions_probs FROM person WHERE split = 'train' ORDER BY id")
    gnn.predictions(world.model.select(person).where(person.split == "test"))
    assert _rows(world.model, f"SELECT count(*) FROM vesk_pred_{gnn.gnn_name}") == [(0,)]
    assert _rows(world.model, "SELECT id, predictions_probs FROM person WHERE split = 'train' ORDER BY id") == first
    assert gnn._predict_ids([999, 5], "Person")[0][0] == 0.0
    assert predictive_predict.predictions_fallback(gnn, [999], "Person") == ([0.0], [0], [0.0])


@pytest.mark.parametrize("options, message", [
    ({"eval_metric": "auc"}, "eval_metric='auc' is not a supported metric"),
    ({"eval_metric": "rmse"}, "eval_metric='rmse' is a regression metric"),
    ({"device": "gpu!"}, "GNN(device='gpu!') is not a device string PyTorch understands"),
])
def test_bad_options_fail_at_construction(world, options, message):
    if "device" in options:
        pytest.importorskip("torch")
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        _estimator(world, **options)


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_training_that_matches_no_node_fails_and_restores_the_bypass(world, road):
    gnn = _estimator(world)
    gnn.train_rel = split_query(world, "nobody")
    with pytest.raises(ValueError, match="^GNN training failed: "):
        gnn.fit()
    assert not bool(world.model._bypass_requirements)
    assert gnn.backend is None


@pytest.mark.parametrize("road", ["numpy"], indirect=True)
def test_the_bypass_holds_only_on_the_fitting_thread(world, road, monkeypatch):
    seen = {}
    train = predictive_backend.write_frame_labels

    def spy(*args, **kwargs):
        other = threading.Thread(target=lambda: seen.setdefault("other", bool(world.model._bypass_requirements)))
        other.start()
        other.join()
        seen["fitting"] = bool(world.model._bypass_requirements)
        return train(*args, **kwargs)

    monkeypatch.setattr(predictive_backend, "write_frame_labels", spy)
    world.model._bypass_requirements = False
    _estimator(world).fit()
    assert seen == {"other": False, "fitting": True}
    assert not bool(world.model._bypass_requirements)
    world.model._bypass_requirements = True
    _estimator(world).fit()
    assert bool(world.model._bypass_requirements)


@pytest.mark.parametrize("road", ROADS, indirect=True)
def test_no_validation_relation_trains_and_reports_why_it_cannot_score(world, road, capsys):
    gnn = _estimator(world, eval_metric="accuracy", allow_fallback=road == "nearest-neighbour")
    gnn.val_rel = None
    gnn.fit()
    assert gnn.backend == road and gnn.eval_score is None
    assert "Vesk eval_metric: could not compute accuracy (IndexError: " in capsys.readouterr().out


@pytest.mark.parametrize("road", ["numpy"], indirect=True)
def test_a_failed_write_back_unregisters_its_staging_frame(world, road, monkeypatch):
    gnn = _estimator(world)
    gnn.fit()
    con = world.model.con
    execute = con.execute

    def failing_create(sql, *args, **kwargs):
        if sql.startswith("CREATE TABLE") and "temp_pred_df" in sql:
            raise RuntimeError("disk full")
        return execute(sql, *args, **kwargs)

    monkeypatch.setattr(con, "execute", failing_create)
    with pytest.raises(RuntimeError, match="disk full"):
        gnn.predictions(world.person)
    monkeypatch.undo()
    with pytest.raises(Exception, match="temp_pred_df"):
        con.execute("SELECT * FROM temp_pred_df").fetchall()
    gnn.predictions(world.person)  # the staging name is free again
    assert _rows(world.model, "SELECT count(*) FROM person WHERE predictions_probs IS NOT NULL") == [(60,)]


def test_fallback_refusal_and_composite_node_key(world, capsys):
    gnn = _estimator(world)
    with pytest.raises(RuntimeError, match="allow_fallback=True"):
        gnn._fit_fallback(None, None, "Person")
    assert capsys.readouterr().out == ""
    model = Model("pairs")
    pair = model.Concept("Pair", identify_by={"a": Integer, "b": Integer})
    estimator = GNN(graph=world.graph)
    estimator.node_to_idx["Pair"] = {"1": 0}
    estimator.train_cname = "Pair"
    estimator.model = model
    with pytest.raises(ValueError, match="has a composite primary key"):
        estimator.predictions(pair)
    assert "vesk_pred_" + estimator.gnn_name not in {row[0] for row in _rows(model, "SHOW TABLES")}


def test_defaults_public_names_and_wrappers(world, torch_one_thread, capsys):
    from veldra_duckdb.reasoners import predictive as package

    assert package.__all__ == ["GNN", "PropertyTransformer"] and package.GNN is GNN
    transformer = PropertyTransformer(continuous=[world.person.signal])
    gnn = GNN(None, None, world.graph, transformer, split_query(world, "train"))
    assert (gnn.task_type, gnn.eval_metric, gnn.device, gnn.seed, gnn.logic_weight, gnn.allow_fallback,
            gnn.hyperparams, gnn.backend, gnn.node_to_idx) == (
        "binary_classification", None, "cpu", 42, 0.1, False, {}, None, {})
    with pytest.raises(RuntimeError, match="requires a trained PyTorch/PyG model or a pretrained model"):
        gnn.export_onnx()
    with pytest.raises(ValueError, match="pretrain_gnn_local: unknown method 'cloze'"):
        gnn.pretrain(method="cloze")
    gnn.pretrain(epochs=2, out_channels=4)
    assert gnn.pretrained_model is not None
    assert len(next(iter(gnn.get_embeddings("Person").values()))) == 4
    gnn.fit()  # warm-started from the encoder
    path = gnn.export_onnx()
    assert path == gnn.onnx_model_path and os.path.exists(path)
    gnn.fit()
    assert gnn.onnx_model_path is None


@pytest.mark.parametrize("road", ["numpy"], indirect=True)
@pytest.mark.parametrize("score, high_pass", [(0.3, True), (0.31, False)])
def test_array_road_picks_high_pass_at_low_homophily_and_says_so(world, road, score, high_pass, monkeypatch, capsys):
    from veldra_duckdb.reasoners.predictive import predictive_numpy

    seen = {}
    train = predictive_numpy.train_gnn_numpy

    def spy(*args, **kwargs):
        seen.update(kwargs["relation_high_pass"])
        return train(*args, **kwargs)

    monkeypatch.setattr(predictive_numpy, "classify_relationship_homophily_numpy",
                        lambda features, edges: dict.fromkeys(edges, score))
    monkeypatch.setattr(predictive_numpy, "train_gnn_numpy", spy)
    person = world.person.ref()
    _estimator(world, logic_constraints=[person.community == 0, person.community != 1]).fit()
    assert seen == {("Person", "to", "Person"): high_pass}
    line = [text for text in capsys.readouterr().out.splitlines() if text.startswith("Vesk GNN:")]
    assert line == ["Vesk GNN: torch/torch_geometric not available -- trained with the numpy backend. Same "
                    "architecture (2-layer hetero SAGE, same per-relation message passing, same high/low-pass "
                    "selection) and the same training objective; no GPU, and explain() is supported but slower. "
                    "2 logic constraint(s) enforced."]


@pytest.mark.parametrize("road", ["numpy"], indirect=True)
def test_the_fit_says_nothing_of_what_it_was_not_asked_to_use(world, road, monkeypatch, capsys):
    from veldra_duckdb.reasoners.predictive import predictive_data

    person = world.person.ref()
    world.model.require(person.community >= 0)  # a requirement of the model, not a constraint given to the fit
    world.person.needs = world.model.Relationship(f"{world.person} needs {world.person:helper}")
    linked = predictive_data._linked_pairs

    def unreadable(model, member, source, target):
        if str(member.name) == "needs":
            raise ValueError("cannot read these pairs")
        return linked(model, member, source, target)

    monkeypatch.setattr(predictive_data, "_linked_pairs", unreadable)
    _estimator(world).fit()
    out = capsys.readouterr().out
    assert "needs" not in out and "failed to load" not in out
    line = [text for text in out.splitlines() if text.startswith("Vesk GNN:")]
    assert len(line) == 1 and line[0].endswith("explain() is supported but slower.")


def test_the_inspect_module_exports_its_public_names_only():
    from veldra_duckdb.concept import Concept, ConceptReference
    from veldra_duckdb.expression import PropertyReference
    from veldra_duckdb.property import Property
    from veldra_duckdb.relationship import Relationship

    namespace: dict = {}
    exec("from veldra_duckdb.semantics.inspect import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(
        ["Concept", "ConceptReference", "PropertyReference", "Property", "Relationship", "ModelSchema", "schema",
         "fields", "to_concept"])
    declared = (Concept, ConceptReference, PropertyReference, Property, Relationship)
    assert all(namespace[kind.__name__] is kind for kind in declared)
