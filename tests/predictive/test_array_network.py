import numpy as np
import pytest

from array_gradients import central_difference, one_sided_differences
from veldra_duckdb.reasoners.predictive import predictive_numpy as pn

AB, BA, AA, CB = ("A", "to", "B"), ("B", "to", "A"), ("A", "self", "A"), ("C", "to", "B")


def _network_graph(rng):
    counts = {"A": 5, "B": 4, "C": 3}
    x_dict = {"A": rng.standard_normal((5, 3)), "B": rng.standard_normal((4, 2)), "C": rng.standard_normal((3, 2))}
    edges = {
        AB: np.array([[0, 1, 2, 4, 4], [0, 0, 1, 2, 3]]),
        BA: np.array([[0, 1, 3, 3], [1, 2, 0, 4]]),
        AA: np.array([[0, 2, 3], [1, 1, 3]]),
        CB: np.array([[0, 2], [3, 0]]),
    }
    return x_dict, edges, counts


def _network(rng, seed=0, hidden=6, out=2):
    dims = {"A": 3, "B": 2, "C": 2}
    return pn.NumpyHeteroSAGE(dims, [AB, BA, AA, CB], hidden, out, {AB: True}, seed=seed)


def test_network_parameter_gradients_match_finite_differences(float64_layers):
    """Gradient for A only: reaches A→B's first layer over two hops, through B→A's second layer."""
    rng = np.random.default_rng(0)
    x_dict, edges, counts = _network_graph(rng)
    net = _network(rng)
    weights = rng.standard_normal((5, 2))

    def objective():
        return float(np.sum(net.forward(x_dict, edges, counts)["A"] * weights))

    objective()
    net.zero_grad()
    net.backward({"A": weights})
    checked = 0
    for layer in net.modules():
        for parameter, gradient in layer.params_and_grads():
            for index in np.ndindex(parameter.shape):
                forward, backward = one_sided_differences(objective, parameter, index)
                if abs(forward - backward) < 1e-6:
                    assert gradient[index] == pytest.approx(central_difference(objective, parameter, index), abs=1e-5)
                    checked += 1
    assert checked > 300
    assert np.abs(net.conv1[AB].lin_src.dW).sum() > 0, "two-hop path carried no gradient"
    assert net.conv1[AB].lin_dst.dW.any() and not net.conv1[BA].lin_dst.dW.any()


@pytest.mark.parametrize("layer", ["conv1", "conv2"])
def test_network_mask_gradients_match_finite_differences(float64_layers, layer):
    rng = np.random.default_rng(1)
    x_dict, edges, counts = _network_graph(rng)
    net = _network(rng)
    weights = {"A": rng.standard_normal((5, 2)), "B": rng.standard_normal((4, 2))}
    for edge_type in (AB, AA):
        getattr(net, layer)[edge_type].edge_mask = rng.uniform(0.3, 1.0, edges[edge_type].shape[1])

    def objective():
        out = net.forward(x_dict, edges, counts)
        return float(sum(np.sum(out[name] * weights[name]) for name in weights))

    objective()
    net.backward(weights)
    checked = 0
    for edge_type in (AB, AA):
        conv = getattr(net, layer)[edge_type]
        for index in range(conv.edge_mask.shape[0]):
            forward, backward = one_sided_differences(objective, conv.edge_mask, index)
            if abs(forward - backward) < 1e-6:
                assert conv.d_edge_mask[index] == pytest.approx(forward, abs=1e-5)
                checked += 1
    assert checked >= 6


def test_incoming_edge_types_each_add_their_own_self_term():
    rng = np.random.default_rng(2)
    x_dict, edges, counts = _network_graph(rng)
    x_dict = {name: x.astype(np.float32) for name, x in x_dict.items()}
    net = _network(rng)
    for layer in net.modules():
        if layer.b is None:
            layer.W[:] = 0.0
    hidden = net._layer_forward(net.conv1, x_dict, edges, counts)
    expected = (x_dict["B"] @ (net.conv1[AB].lin_self.W + net.conv1[CB].lin_self.W).T
                + net.conv1[AB].lin_self.b + net.conv1[CB].lin_self.b)
    np.testing.assert_allclose(hidden["B"], expected, rtol=1e-5, atol=1e-6)
    assert list(hidden) == ["B", "A"]


def test_network_structure_and_seeding():
    rng = np.random.default_rng(3)
    first, second = _network(rng, seed=9), _network(rng, seed=9)
    layers = list(first.modules())
    expected = [conv.modules() for convs in (first.conv1, first.conv2) for conv in convs.values()]
    assert layers == [layer for trio in expected for layer in trio] and len(layers) == 24
    for a, b in zip(layers, second.modules()):
        np.testing.assert_array_equal(a.W, b.W)
    assert first.output_node_types == {"A", "B"}
    assert [first.conv1[e].high_pass for e in (AB, BA, AA, CB)] == [True, False, False, False]
    assert first.conv2[AB].high_pass
    swapped = pn.NumpyHeteroSAGE({"A": 3, "B": 2, "C": 2}, [BA, AB, AA, CB], 6, 2, {}, seed=9)
    assert not np.array_equal(swapped.conv1[AB].lin_self.W[:, :2], first.conv1[AB].lin_self.W[:, :2])


def test_source_only_types_feed_zeros_and_get_no_output():
    rng = np.random.default_rng(4)
    x_dict, edges, counts = _network_graph(rng)
    x_dict = {name: x.astype(np.float32) for name, x in x_dict.items()}
    net = _network(rng)
    out = net.forward(x_dict, edges, counts)
    assert set(out) == {"A", "B"} and out["B"].shape == (4, 2) and out["A"].dtype == np.float32
    assert net._h_relu["C"].shape == (3, 6) and not net._h_relu["C"].any()
    net.backward({})
    assert all(not layer.dW.any() for layer in net.modules())


def test_relu_blocks_gradient_at_exact_zero():
    net = pn.NumpyHeteroSAGE({"A": 1}, [AA], 1, 1, {}, seed=0)
    for layer in net.modules():
        layer.W[:] = 0.0
    net.conv1[AA].lin_self.b[:] = 0.0
    edges = {AA: np.array([[0], [0]])}
    net.forward({"A": np.ones((1, 1), dtype=np.float32)}, edges, {"A": 1})
    net.backward({"A": np.ones((1, 1), dtype=np.float32)})
    assert not net.conv1[AA].lin_self.db.any() and net.conv2[AA].lin_self.db[0] == 1.0
