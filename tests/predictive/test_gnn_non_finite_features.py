"""A numeric feature holding an infinity or a NaN is refused by name, at fit and at prediction, never left to turn
every prediction into a missing value."""

from __future__ import annotations

import pytest

from gnn_models import community_model, split_query
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

SETTINGS = {"n_epochs": 10, "lr": 0.05, "hidden_channels": 8, "seed": 5}
BAD_VALUES = ["'Infinity'", "'-Infinity'", "'NaN'"]


def _estimator(world):
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    return GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
               validation=split_query(world, "validation"), **SETTINGS)


def _message(count, ids):
    shown = ", ".join(str(key) for key in ids)
    return (rf"^GNN cannot read the property 'noise' of Person: it is not a finite number \(an infinity or NaN\) "
            rf"for {count} Person entit(y|ies) \({shown}\)")


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
@pytest.mark.parametrize("bad", BAD_VALUES)
def test_fit_refuses_a_non_finite_feature_naming_the_property_and_entities(road, bad):
    world = community_model(seed=31)
    world.model.con.execute(f"UPDATE person SET noise = CAST({bad} AS DOUBLE) WHERE id IN (4, 17)")
    gnn = _estimator(world)
    with pytest.raises(ValueError, match=_message(2, [4, 17])):
        gnn.fit()
    assert gnn.backend is None


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
@pytest.mark.parametrize("bad", BAD_VALUES)
def test_predictions_refuse_a_non_finite_feature_written_after_fit(road, bad):
    world = community_model(seed=32)
    gnn = _estimator(world)
    gnn.fit()
    gnn.predictions()
    before = world.model.con.execute("SELECT id, predictions_probs FROM person ORDER BY id").fetchall()
    world.model.con.execute(f"UPDATE person SET noise = CAST({bad} AS DOUBLE) WHERE id = 9")
    with pytest.raises(ValueError, match=_message(1, [9])):
        gnn.predictions()
    # The refused call wrote nothing: the earlier predictions stand.
    assert world.model.con.execute("SELECT id, predictions_probs FROM person ORDER BY id").fetchall() == before
    assert all(prob is not None for _, prob in before)
