"""Data a GNN cannot learn from as given is refused in a sentence, and unlabelled validation rows are not scored."""

from __future__ import annotations

import numpy as np
import pytest

from gnn_models import community_model, split_query
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import String

SETTINGS = {"n_epochs": 30, "lr": 0.05, "hidden_channels": 8}


def _estimator(world, target="community", **options):
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    return GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train", target),
               validation=split_query(world, "validation", target), **{**SETTINGS, **options})


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_validation_rows_without_a_label_are_left_out_of_the_score(road):
    world = community_model(seed=11)
    model = world.model
    model.con.execute("UPDATE person SET community = NULL WHERE split = 'validation' AND id % 3 = 0")
    gnn = _estimator(world, eval_metric="accuracy")
    gnn.fit()
    labelled = model.con.execute(
        "SELECT id, community FROM person WHERE split = 'validation' AND community IS NOT NULL").fetchall()
    assert 10 <= len(labelled) < 20
    _, predicted, _ = gnn._predict_ids([key for key, _ in labelled], "Person")
    expected = np.mean([label == truth for label, (_, truth) in zip(predicted, labelled)])
    assert gnn.eval_score == pytest.approx(expected)


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
@pytest.mark.parametrize("change, message", [
    ("UPDATE person SET community = 1", "every training label of Person is the class 1, and a classifier needs at "
                                        "least two classes"),
    ("UPDATE person SET label = CASE WHEN community = 0 THEN 'Mr. Hi' ELSE 'Officer' END",
     "the label 'Mr. Hi' of Person .* is not a class index. Classification labels must be integer class indices"),
    ("UPDATE person SET community = 2 * community - 1",
     "the label -1 of Person .* is not a class index. Classification labels must be integer class indices"),
])
def test_labels_a_classifier_cannot_learn_from_are_refused(road, change, message):
    world = community_model(seed=12)
    world.person.label = world.model.Property(f"{world.person} has {String:label}")
    world.model.con.execute(change)
    gnn = _estimator(world, target="label" if "label =" in change else "community")
    with pytest.raises(ValueError, match="^GNN training failed: " + message):
        gnn.fit()
    assert gnn.backend is None


@pytest.mark.parametrize("task_type", ["regresion", "classification", None, 3])
def test_an_unknown_task_type_is_refused_with_the_allowed_list(task_type):
    world = community_model(seed=13)
    with pytest.raises(ValueError, match=r"is not a task this estimator trains; use one of 'binary_classification', "
                                         r"'multiclass_classification', 'regression'\."):
        _estimator(world, task_type=task_type)


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_a_regression_on_negative_targets_is_refused_and_the_fitted_estimator_kept(road):
    world = community_model(seed=14)
    gnn = _estimator(world, target="strength", task_type="regression")
    gnn.fit()
    fitted = dict(gnn.node_to_idx["Person"])
    before = gnn._predict_ids([1, 2, 3], "Person")
    # Negated targets: every prediction would be clipped to 0.0 while the fit reported no trouble.
    world.model.con.execute("UPDATE person SET strength = -strength WHERE id % 2 = 0")
    least = world.model.con.execute("SELECT min(strength) FROM person WHERE split = 'train'").fetchone()[0]
    with pytest.raises(ValueError, match=rf"^GNN\(task_type='regression'\) cannot be fit to the training targets of "
                                         rf"Person: \d+ of them are negative \(the least is {least:g}\), and a "
                                         r"regression's predictions are clipped below at 0\.0"):
        gnn.fit()
    assert gnn.node_to_idx["Person"] == fitted
    assert gnn._predict_ids([1, 2, 3], "Person") == before


@pytest.mark.parametrize("kind", ["default", "user"])
def test_a_property_of_the_edge_concept_is_refused_as_a_feature_naming_it_and_its_role(kind):
    from gnn_models import community_model_on_graph
    from veldra_duckdb.types import Float

    world = community_model_on_graph(kind, seed=15)
    edge = world.graph._edge_concept
    edge.strength = world.model.Property(f"{edge} has {Float:strength}")
    transformer = PropertyTransformer(continuous=[world.person.signal], integer=[edge.strength])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"), **SETTINGS)
    name = edge._concept_name
    with pytest.raises(ValueError, match=rf"^PropertyTransformer lists the property 'strength' of {name} as integer, "
                                         rf"but {name} is the graph's edge concept: a graph network learns from the "
                                         r"properties of its node concepts"):
        gnn.fit()
    assert gnn.backend is None and gnn.node_to_idx == {}
