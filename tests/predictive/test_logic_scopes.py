"""A logic condition narrowed by a scope is demanded of the scope's entities only, and a condition the soft-logic
compiler cannot read is reported as not enforced instead of training as if it were."""

from __future__ import annotations

import numpy as np
import pytest

from gnn_models import community_model, split_query
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Integer

SETTINGS = {"n_epochs": 5, "lr": 0.05, "hidden_channels": 8, "seed": 2}


def _world():
    world = community_model(seed=41)
    world.person.flag = world.model.Property(f"{world.person} has {Integer:flag}")
    world.model.con.execute("UPDATE person SET flag = CASE WHEN hash(id) % 3 = 0 THEN 1 ELSE 0 END")
    return world


def _fit(world, **options):
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
              validation=split_query(world, "validation"), **SETTINGS, **options)
    gnn.fit()
    return gnn


def _truth(gnn, loss, probs):
    if gnn.backend == "torch":
        import torch

        return (1.0 - loss(torch.tensor(probs))).numpy()
    return np.asarray(loss.forward(probs))


SCOPES = {
    "where then require": lambda m, p: m.where(p.flag == 1).require(p.community == 1),
    "require then where": lambda m, p: m.require(p.community == 1).where(p.flag == 1),
    "text scope": lambda m, p: m.where(p.split == "train").require(p.community == 1),
}
IN_SCOPE = {"where then require": "flag = 1", "require then where": "flag = 1", "text scope": "split = 'train'"}


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
@pytest.mark.parametrize("form", [*SCOPES, "given query"])
def test_a_scoped_condition_adds_loss_on_its_scope_only(road, form):
    world = _world()
    model, person = world.model, world.person
    if form == "given query":
        gnn = _fit(world, logic_constraints=[model.where(person.flag == 1, person.community == 1)])
        scope = IN_SCOPE["where then require"]
    else:
        SCOPES[form](model, person)
        gnn = _fit(world)
        scope = IN_SCOPE[form]
    [loss] = gnn.compiled_losses
    inside = {key for (key,) in model.con.execute(f"SELECT id FROM person WHERE {scope}").fetchall()}
    assert 5 < len(inside) < 55
    probs = np.random.default_rng(0).random(60).astype(np.float32)
    expected = np.ones(60)
    for key, row in gnn.node_to_idx["Person"].items():
        if isinstance(key, int) and key in inside:
            expected[row] = probs[row]  # the truth of community == 1 is the probability of class 1
    assert _truth(gnn, loss, probs).tolist() == pytest.approx(expected.tolist(), abs=1e-6)


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_a_condition_the_compiler_cannot_read_is_reported_not_enforced(road, capsys):
    world = _world()
    person = world.person.ref()
    with pytest.warns(RuntimeWarning) as caught:
        gnn = _fit(world, logic_constraints=[person.community >= 1, person.community == 1])
    texts = [str(item.message) for item in caught]
    assert any(text.startswith("vesk: logic constraint ") and "the operator '>='" in text
               and "NOT being enforced" in text for text in texts)
    assert len(gnn.compiled_losses) == 1
    if road == "numpy":
        assert "1 logic constraint(s) enforced" in capsys.readouterr().out
