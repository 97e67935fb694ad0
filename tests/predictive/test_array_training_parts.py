import math

import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive import predictive_numpy as pn


def test_adam_first_step_moves_by_lr_and_keeps_moving_on_its_first_moment():
    parameter = np.array([1.0, -2.0, 3.0], dtype=np.float32)
    gradient = np.array([0.5, -4.0, 0.0], dtype=np.float32)
    optimiser = pn._Adam([(parameter, gradient)], lr=0.01)
    optimiser.step()
    np.testing.assert_allclose(parameter, [0.99, -1.99, 3.0], rtol=1e-6)
    gradient[:] = 0.0
    optimiser.step()
    np.testing.assert_allclose(parameter, [0.99 - 0.00670057, -1.99 + 0.00670057, 3.0], rtol=1e-6)


def test_adam_matches_torch(torch_one_thread):
    torch = torch_one_thread
    rng = np.random.default_rng(0)
    start = rng.standard_normal((4, 3)).astype(np.float32)
    parameter, gradient = start.copy(), np.zeros_like(start)
    optimiser = pn._Adam([(parameter, gradient)], lr=0.05)
    reference = torch.nn.Parameter(torch.tensor(start))
    torch_optimiser = torch.optim.Adam([reference], lr=0.05)
    for _ in range(25):
        gradient[:] = np.sin(3 * parameter) + parameter**2
        reference.grad = torch.sin(3 * reference.detach()) + reference.detach() ** 2
        optimiser.step()
        torch_optimiser.step()
    np.testing.assert_allclose(parameter, reference.detach().numpy(), atol=1e-5)


def test_softmax_is_shift_invariant_and_does_not_overflow():
    z = np.array([[1000.0, 0.0], [2.0, 2.0]], dtype=np.float32)
    probabilities = pn._softmax(z)
    np.testing.assert_allclose(probabilities, [[1.0, 0.0], [0.5, 0.5]])
    np.testing.assert_allclose(pn._softmax(z + 7.0), probabilities)
    assert probabilities.dtype == np.float32


def test_cross_entropy_matches_torch(torch_one_thread):
    torch = torch_one_thread
    rng = np.random.default_rng(1)
    logits = rng.standard_normal((6, 3)).astype(np.float32)
    targets = np.array([0, 2, 1, 1, 0, 2], dtype=np.int64)
    loss, gradient = pn._cross_entropy(logits, targets)
    reference = torch.tensor(logits, requires_grad=True)
    torch_loss = torch.nn.functional.cross_entropy(reference, torch.tensor(targets))
    torch_loss.backward()
    assert loss == pytest.approx(torch_loss.item(), rel=1e-6)
    np.testing.assert_allclose(gradient, reference.grad.numpy(), atol=1e-7)


def test_cross_entropy_floors_an_underflowed_probability():
    loss, gradient = pn._cross_entropy(np.array([[0.0, 1000.0]], dtype=np.float32), np.array([0]))
    assert loss == pytest.approx(27.631021115928547)
    np.testing.assert_allclose(gradient, [[-1.0, 1.0]])


def test_mse_value_gradient_and_shape_check():
    loss, gradient = pn._mse(np.array([1.0, 2.0, 3.0]), np.array([1.0, 1.0, 1.0]))
    assert math.isclose(loss, 5 / 3)
    np.testing.assert_allclose(gradient, [0.0, 2 / 3, 4 / 3])
    with pytest.raises(ValueError, match=r"same shape, got \(3, 1\) and \(3,\)"):
        pn._mse(np.ones((3, 1)), np.ones(3))


AB, BA = ("A", "to", "B"), ("B", "to", "A")


@pytest.mark.parametrize(
    ("features", "edges", "node_to_idx", "train_cname", "counts", "padded_rows"),
    [
        ({"A": np.ones((2, 2)), "B": np.ones((3, 2))}, {AB: [(0, 4), (1, 2)]}, None, "B", {"A": 2, "B": 5}, {"B": 2}),
        # a type without features: the node index sets its count (nodes, not keys), edges can raise it
        ({"A": np.ones((2, 2))}, {AB: [(0, 2)]}, {"B": {1: 0, "1": 0, 2: 1, "2": 1, 3: 2, 4: 3, 5: 4}}, "B",
         {"A": 2, "B": 5}, {}),
        ({"A": np.ones((2, 2))}, {AB: [(0, 6)]}, {}, None, {"A": 2, "B": 7}, {}),
        # the predicted concept alone: one placeholder node
        ({}, {AB: [(0, 0)]}, {}, "C", {"A": 1, "B": 1, "C": 1}, {}),
        # empty pair lists are left out entirely, ends included
        ({"A": np.ones((2, 2))}, {AB: [(1, 0)], ("C", "to", "A"): []}, None, "", {"A": 2, "B": 1}, {}),
    ],
)
def test_builder_counts_and_padding(features, edges, node_to_idx, train_cname, counts, padded_rows):
    x_dict, edge_arrays, node_counts = pn.build_numpy_gnn(features, edges, node_to_idx, train_cname)
    assert node_counts == counts and set(x_dict) == set(counts)
    assert list(edge_arrays) == [key for key, pairs in edges.items() if pairs]
    for name, x in x_dict.items():
        assert x.dtype == np.float32 and x.shape[0] == counts[name]
        if name in features:
            original = len(features[name])
            np.testing.assert_array_equal(x[:original], features[name])
            assert not x[original:].any() and x.shape[0] - original == padded_rows.get(name, 0)
        else:
            np.testing.assert_array_equal(x, np.ones((counts[name], 1)))


def test_builder_arrays_and_untouched_inputs():
    features = {"A": np.ones((2, 2), dtype=np.float32), "B": np.ones((3, 2)), "Z": np.ones((1, 1))}
    edges = {BA: [(0, 1)], AB: [(0, 2), (1, 2)]}
    x_dict, edge_arrays, _ = pn.build_numpy_gnn(features, edges, None, None)
    np.testing.assert_array_equal(edge_arrays[AB], [[0, 1], [2, 2]])
    assert edge_arrays[AB].dtype == np.int64 and list(edge_arrays) == [BA, AB]
    assert "Z" not in x_dict and features["B"].dtype == np.float64 and edges[AB] == [(0, 2), (1, 2)]
