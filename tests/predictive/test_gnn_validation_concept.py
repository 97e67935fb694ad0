"""Validation scores only the training concept's own entities: a validation relation about another concept is
refused before training, and ids that are no nodes are left out of the score instead of counting as class 0."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from gnn_models import community_model, split_query
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Integer

SETTINGS = {"n_epochs": 20, "lr": 0.05, "hidden_channels": 8, "seed": 4, "eval_metric": "accuracy"}


def _gnn(world, validation):
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    return GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
               validation=validation, **SETTINGS)


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_a_validation_relation_of_another_concept_is_refused_before_training(road):
    world = community_model(seed=71)
    model = world.model
    other = model.Concept("Other", identify_by={"id": Integer})
    other.community = model.Property(f"{other} has {Integer:community}")
    model.con.execute("INSERT INTO other SELECT i, i % 2 FROM range(60) t(i)")
    ref = other.ref()
    gnn = _gnn(world, model.select(ref.id, ref.community))
    with pytest.raises(ValueError, match=r"^GNN\.fit\(\) was given a validation relation of Other, but the estimator "
                                         r"trains on Person: validation must be about Person"):
        gnn.fit()
    assert gnn.backend is None and gnn.eval_score is None


class _Rows:
    """A validation relation read as a ready frame."""

    def __init__(self, frame):
        self.frame = frame

    def to_df(self):
        return self.frame


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_validation_ids_that_are_no_nodes_are_left_out_of_the_score(road, capsys):
    world = community_model(seed=72)
    rows = world.model.con.execute("SELECT id, community FROM person WHERE split = 'validation' ORDER BY id").fetchall()
    strays = [(1000 + k, 0) for k in range(5)]
    gnn = _gnn(world, _Rows(pd.DataFrame(rows + strays, columns=["id", "community"])))
    gnn.fit()
    _, predicted, _ = gnn._predict_ids([key for key, _ in rows], "Person")
    assert gnn.eval_score == pytest.approx(np.mean([p == truth for p, (_, truth) in zip(predicted, rows)]))
    assert "5 validation id(s) are no Person nodes and are left out of the score" in capsys.readouterr().out
