import sys
import types

import numpy as np
import pytest

from array_gradients import numeric_gradient
from veldra_duckdb.reasoners.predictive import predictive_numpy as pn


class _Probability:
    """A constraint whose truth is the predicted probability itself at some nodes."""

    def __init__(self, rows):
        self.rows = np.asarray(rows, dtype=np.int64)

    def forward(self, probs):
        return probs[self.rows]

    def backward(self, cot, probs, d_probs):
        np.add.at(d_probs, self.rows, cot)


def _logic_loss_and_grad(nodes, probs):
    """Reference of the soft-logic loss contract: Σ mean(1 − truth) and its gradient."""
    probs = np.asarray(probs, dtype=np.float64)
    total, d_probs = 0.0, np.zeros_like(probs)
    for node in nodes:
        truth = node.forward(probs)
        total += float(np.mean(1.0 - truth)) if truth.size > 0 else 0.0
        node.backward(np.full(truth.shape, -1.0 / max(truth.size, 1)), probs, d_probs)
    return total, d_probs


@pytest.fixture
def logic_module(monkeypatch):
    module = types.ModuleType("veldra_duckdb.reasoners.predictive.predictive_logic_numpy")
    module.logic_loss_and_grad = _logic_loss_and_grad
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module


@pytest.mark.parametrize(("width", "is_regression"), [(1, True), (3, False), (1, False)])
def test_array_logic_gradient_matches_finite_differences(logic_module, width, is_regression):
    rng = np.random.default_rng(0)
    pred = rng.standard_normal((6, width))
    nodes = [_Probability([0, 2, 2]), _Probability([1, 5]), _Probability([])]

    def objective():
        if is_regression:
            probs = pred[:, 0]
        elif width > 1:
            probs = pn._softmax(pred)[:, 1]
        else:
            probs = 1.0 / (1.0 + np.exp(-pred[:, 0]))
        return 0.3 * _logic_loss_and_grad(nodes, probs)[0]

    gradient = pn._logic_gradient(pred, nodes, 0.3, is_regression)
    np.testing.assert_allclose(gradient, numeric_gradient(objective, pred), atol=1e-7)


def test_tensor_logic_term_weighs_each_non_empty_constraint_once():
    torch = pytest.importorskip("torch")
    pytest.importorskip("torch_geometric")
    from veldra_duckdb.reasoners.predictive import predictive_nn as nn

    pred = torch.tensor([[0.0, 1.0], [2.0, 0.0], [0.5, 0.5]])
    probs = torch.softmax(pred, dim=1)[:, 1]
    losses = [lambda p: 1 - p, lambda p: p[:0], lambda p: (1 - p)[:1]]
    term = nn._logic_term(pred, losses, 0.5, False)
    assert float(term) == pytest.approx(0.5 * float((1 - probs).mean()) + 0.5 * float(1 - probs[0]))
    assert float(nn._logic_term(pred[:, :1], [lambda p: p], 1.0, False)) == pytest.approx(
        float(torch.sigmoid(pred[:, 0]).mean())
    )
