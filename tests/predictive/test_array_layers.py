import numpy as np
import pytest

from array_gradients import numeric_gradient, one_sided_differences
from veldra_duckdb.reasoners.predictive import predictive_numpy as pn


def _graph(rng, num_src=4, num_dst=3, edges=((0, 0), (1, 0), (3, 2), (2, 0), (3, 2))):
    x_src = rng.standard_normal((num_src, 3))
    x_dst = rng.standard_normal((num_dst, 2))
    edge_index = np.array(edges, dtype=np.int64).reshape(-1, 2).T
    return x_src, x_dst, edge_index


@pytest.mark.parametrize("masked", [True, False])
@pytest.mark.parametrize("high_pass", [False, True])
def test_convolution_gradients_match_finite_differences(float64_layers, high_pass, masked):
    # Destination node 1 receives no edge.
    rng = np.random.default_rng(0)
    x_src, x_dst, edge_index = _graph(rng)
    conv = pn._AdaptiveConv(3, 2, 4, rng, high_pass)
    mask = rng.uniform(0.2, 1.0, edge_index.shape[1])
    conv.edge_mask = mask if masked else None
    weights = rng.standard_normal((3, 4))

    def objective():
        return float(np.sum(conv.forward(x_src, x_dst, edge_index, 3) * weights))

    objective()
    d_x_src, d_x_dst = conv.backward(weights, x_src.shape, x_dst.shape)
    np.testing.assert_allclose(d_x_src, numeric_gradient(objective, x_src), atol=1e-6)
    np.testing.assert_allclose(d_x_dst, numeric_gradient(objective, x_dst), atol=1e-6)
    if masked:
        np.testing.assert_allclose(conv.d_edge_mask, numeric_gradient(objective, conv.edge_mask), atol=1e-6)
    for layer in conv.modules():
        np.testing.assert_allclose(layer.dW, numeric_gradient(objective, layer.W), atol=1e-6)
    if not high_pass:
        assert not conv.lin_dst.dW.any()


@pytest.mark.parametrize(
    ("edges", "mask", "expected_messages"),
    [
        # an edge listed twice counts twice in the mean
        (((0, 0), (0, 0), (1, 0)), None, {0: ([0, 0, 1], 3)}),
        # the mask scales messages, never the degree
        (((0, 0), (1, 0)), (1.0, 0.0), {0: ([0], 2)}),
        (((0, 0), (1, 0)), (1.0, 1.0), {0: ([0, 1], 2)}),
        ((), None, {}),
    ],
)
@pytest.mark.parametrize("high_pass", [False, True])
def test_convolution_output(edges, mask, expected_messages, high_pass):
    rng = np.random.default_rng(1)
    x_src, x_dst, edge_index = _graph(rng, edges=edges)
    x_src, x_dst = x_src.astype(np.float32), x_dst.astype(np.float32)
    conv = pn._AdaptiveConv(3, 2, 4, rng, high_pass)
    conv.edge_mask = None if mask is None else np.array(mask, dtype=np.float32)
    out = conv.forward(x_src, x_dst, edge_index, 3)
    expected = x_dst @ conv.lin_self.W.T + conv.lin_self.b
    for node, (sources, degree) in expected_messages.items():
        for source in sources:
            message = x_src[source] @ conv.lin_src.W.T
            if high_pass:
                message = x_dst[node] @ conv.lin_dst.W.T - message
            expected[node] += message / degree
    assert out.dtype == np.float32 and out.shape == (3, 4)
    np.testing.assert_allclose(out, expected, rtol=1e-5, atol=1e-6)


def test_convolution_without_edges_passes_gradient_through_its_self_term_only():
    rng = np.random.default_rng(2)
    x_src, x_dst, edge_index = _graph(rng, edges=())
    conv = pn._AdaptiveConv(3, 2, 4, rng)
    conv.edge_mask = np.zeros(0, dtype=np.float32)
    conv.forward(x_src, x_dst, edge_index, 3)
    d_out = np.ones((3, 4), dtype=np.float32)
    d_x_src, d_x_dst = conv.backward(d_out, x_src.shape, x_dst.shape)
    assert not d_x_src.any() and not hasattr(conv, "d_edge_mask")
    np.testing.assert_allclose(d_x_dst, d_out @ conv.lin_self.W)
    assert not conv.lin_src.dW.any() and not conv.lin_dst.dW.any()


def test_mask_gradient_is_replaced_and_left_alone_without_a_mask():
    rng = np.random.default_rng(4)
    x_src, x_dst, edge_index = _graph(rng)
    conv = pn._AdaptiveConv(3, 2, 4, rng, True)
    d_out = np.ones((3, 4), dtype=np.float32)
    conv.edge_mask = np.ones(5, dtype=np.float32)
    for _ in range(2):
        conv.forward(x_src, x_dst, edge_index, 3)
        conv.backward(d_out, x_src.shape, x_dst.shape)
    once = conv.d_edge_mask.copy()
    conv.forward(x_src, x_dst, edge_index, 3)
    conv.backward(d_out, x_src.shape, x_dst.shape)
    np.testing.assert_allclose(conv.d_edge_mask, once)
    conv.edge_mask = None
    conv.forward(x_src, x_dst, edge_index, 3)
    conv.backward(2 * d_out, x_src.shape, x_dst.shape)
    np.testing.assert_allclose(conv.d_edge_mask, once)


def test_layers_draw_weights_before_biases_in_source_destination_self_order():
    def draw(rng, shape, fan_in):
        bound = 1 / np.sqrt(fan_in)
        return rng.uniform(-bound, bound, size=shape).astype(np.float32)

    conv = pn._AdaptiveConv(3, 5, 4, np.random.default_rng(7))
    rng = np.random.default_rng(7)
    expected = [draw(rng, (4, 3), 3), draw(rng, (4, 5), 5), draw(rng, (4, 5), 5), draw(rng, 4, 5)]
    actual = [conv.lin_src.W, conv.lin_dst.W, conv.lin_self.W, conv.lin_self.b]
    for got, want in zip(actual, expected):
        np.testing.assert_array_equal(got, want)
    assert conv.lin_src.b is None and conv.lin_dst.db is None
    assert [len(list(layer.params_and_grads())) for layer in conv.modules()] == [1, 1, 2]


@pytest.mark.parametrize(("fan_in", "bound"), [(4, 0.5), (32, 0.17677669529663687), (0, 0.0)])
def test_initial_bound(fan_in, bound):
    assert pn._kaiming_uniform_bound(fan_in) == bound
    layer = pn._Linear(fan_in, 50, True, np.random.default_rng(0))
    assert np.abs(layer.W).max(initial=0.0) <= bound and np.abs(layer.b).max() <= bound
    assert layer.W.dtype == np.float32 and layer.W.shape == (50, fan_in)


def test_linear_gradients_accumulate_into_the_same_arrays():
    rng = np.random.default_rng(5)
    layer = pn._Linear(3, 2, True, rng)
    arrays = [id(array) for pair in layer.params_and_grads() for array in pair]
    x, dy = rng.standard_normal((4, 3)).astype(np.float32), rng.standard_normal((4, 2)).astype(np.float32)
    layer.forward(x)
    np.testing.assert_allclose(layer.backward(dy), dy @ layer.W, rtol=1e-6)
    layer.backward(dy)
    np.testing.assert_allclose(layer.dW, 2 * dy.T @ x, rtol=1e-5)
    np.testing.assert_allclose(layer.db, 2 * dy.sum(axis=0), rtol=1e-5)
    optimiser = pn._Adam(layer.params_and_grads(), lr=0.1)
    before = layer.W.copy()
    optimiser.step()
    layer.zero_grad()
    assert [id(array) for pair in layer.params_and_grads() for array in pair] == arrays
    assert not layer.dW.any() and not layer.db.any() and not np.array_equal(layer.W, before)


def test_linear_without_bias():
    layer = pn._Linear(3, 2, False, np.random.default_rng(0))
    x = np.ones((2, 3), dtype=np.float32)
    np.testing.assert_allclose(layer.forward(x), x @ layer.W.T)
    assert [pair[0] is layer.W for pair in layer.params_and_grads()] == [True]
