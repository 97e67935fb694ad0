"""Logic constraints in graph training: one compiled condition, the same truth and gradient on both back ends."""

from __future__ import annotations

import numpy as np
import pytest

from gnn_models import community_model, split_query
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_logic import (
    compile_logic_constraints,
    load_static_property_values,
)
from veldra_duckdb.reasoners.predictive.predictive_logic_numpy import (
    _Binary,
    _Const,
    _Not,
    _Ones,
    _Probs,
    logic_loss_and_grad,
)
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Float, Integer

# Predictions p and a static value s, chosen so that every clamp is exactly at its bound somewhere.
P = [0.5, 0.25, 0.75, 1.0, 0.0]
S = [0.5, 0.75, 0.25, 0.0, 1.0]


def _tree(kind):
    p, s = _Probs(), _Const(S)
    trees = {
        "and": _Binary("&", p, s),
        "or": _Binary("|", p, s),
        "implies": _Binary("implies", p, s),
        "equal": _Binary("==", p, _Const(0.5)),
        "not-equal": _Binary("!=", p, _Const(0.25)),
        "negated": _Not(_Binary("&", p, p)),
        "indexed": _Binary("==", _Probs([0, 0, 3]), _Probs([1, 2, 3])),
        "presence": _Binary("|", _Ones(), p),
        "literal": _Binary("&", p, _Const(5.0)),
    }
    return trees[kind]


@pytest.mark.parametrize("kind", ["and", "or", "implies", "equal", "not-equal", "negated", "indexed", "presence",
                                  "literal"])
def test_array_truth_and_gradient_match_the_tensor_library(kind, torch_one_thread):
    torch = torch_one_thread
    from veldra_duckdb.reasoners.predictive.predictive_logic import _TensorLoss

    total, gradient = logic_loss_and_grad([_tree(kind)], np.array(P, dtype=np.float32))
    probs = torch.tensor(P, requires_grad=True)
    loss = _TensorLoss(_tree(kind))(probs).mean()
    loss.backward()
    assert total == pytest.approx(float(loss), abs=1e-6)
    assert gradient.tolist() == pytest.approx(probs.grad.tolist(), abs=1e-6)


@pytest.fixture
def world():
    return community_model(seed=0)


def _mean_validation_probability(world, **options):
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
              validation=split_query(world, "validation"), n_epochs=80, lr=0.05, hidden_channels=16, **options)
    gnn.fit()
    ids = [int(i) for i in np.asarray(world.data["validation"])]
    return float(np.mean(gnn._predict_ids(ids, "Person")[0])), gnn


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_a_constraint_pulls_the_predictions_towards_it(world, road):
    person = world.person.ref()
    free, _ = _mean_validation_probability(world)
    held, gnn = _mean_validation_probability(world, logic_constraints=[person.community == 0], logic_weight=10.0)
    assert len(gnn.compiled_losses) == 1
    assert free > 0.3 and held < free / 3


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_constraints_that_miss_the_target_warn_and_train_unconstrained(world, road):
    other = world.node.ref()
    with pytest.warns(RuntimeWarning, match=r"^vesk: 2 logic constraint\(s\) compiled to no loss term"):
        _, gnn = _mean_validation_probability(world, logic_constraints=[other.id == "1", other.id == "2"])
    assert gnn.compiled_losses == []


def test_static_values_come_from_the_members_column(world):
    model, person = world.model, world.person
    person.score = model.Property(f"{person} has {Float:score}", column_name="score_col")
    model.con.execute("UPDATE person SET score_col = id * 2")
    index = {i: i for i in range(60)}
    values = load_static_property_values(model, "Person", "score", {"Person": index})
    assert values.tolist() == [2.0 * i for i in range(60)]
    with pytest.raises(Exception, match="no_column"):
        load_static_property_values(model, "Person", "no_column", {"Person": index})


def test_a_relational_constraint_grounds_through_a_connecting_concept(world):
    """The link concept has no node index of its own, yet every link between two people is a grounding."""
    model, person = world.model, world.person
    link = model.Concept("Link", identify_by={"id": Integer})
    link.src = model.Property(f"{link} from {person:src}")
    link.dst = model.Property(f"{link} to {person:dst}")
    model.con.execute("INSERT INTO link VALUES (1, 0, 1), (2, 2, 3), (3, 4, 77)")  # person 77 does not exist
    a, b, lk = person.ref("a"), person.ref("b"), link.ref("l")
    agree = model.where(lk.src == a, lk.dst == b, a.community == b.community)
    index = {"Person": {str(i): i for i in range(60)}}
    [node] = compile_logic_constraints(model, "Person", "community", index, [agree], backend="numpy")
    probs = np.linspace(0.0, 0.9, 60, dtype=np.float32)
    expected = [1 - abs(probs[0] - probs[1]), 1 - abs(probs[2] - probs[3])]
    assert node.forward(probs).tolist() == pytest.approx(expected)


@pytest.mark.parametrize("condition", [
    lambda p: p.community == 0,
    lambda p: (p.community == 1) & (p.signal == 0.5),
    lambda p: (p.community == 1) | (p.signal != 0.25),
    lambda p: p.community != 1,
])
def test_tensor_compiler_of_a_condition_answers_as_the_array_compiler(world, condition, torch_one_thread):
    torch = torch_one_thread
    from veldra_duckdb.reasoners.predictive.predictive_logic import compile_expr
    from veldra_duckdb.reasoners.predictive.predictive_logic_numpy import compile_expr_numpy

    expr = condition(world.person.ref())
    signal = np.array(S, dtype=np.float32)
    array_truth = compile_expr_numpy(expr, "community", {"signal": signal}, None)
    _, gradient = logic_loss_and_grad([array_truth], np.array(P, dtype=np.float32))
    probs = torch.tensor(P, requires_grad=True)
    truth = compile_expr(expr, "community", {"signal": torch.from_numpy(signal)}, None)(probs)
    assert truth.detach().numpy().tolist() == pytest.approx(array_truth.forward(np.array(P, np.float32)).tolist())
    (1.0 - truth).mean().backward()
    assert probs.grad.tolist() == pytest.approx(gradient.tolist(), abs=1e-6)
