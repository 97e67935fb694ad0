import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive import predictive_numpy as pn

EDGE_TYPES = [("A", "to", "B"), ("B", "to", "A"), ("A", "near", "A")]
WIDTHS = {"A": 5, "B": 3}
COUNTS = {"A": 40, "B": 25}


def _random_graph(rng):
    x_dict = {name: rng.standard_normal((COUNTS[name], WIDTHS[name])).astype(np.float32) for name in COUNTS}
    edges = {}
    for source, relation, destination in EDGE_TYPES:
        count = 120
        edges[(source, relation, destination)] = np.stack(
            [rng.integers(0, COUNTS[source], count), rng.integers(0, COUNTS[destination], count)]
        ).astype(np.int64)
    return x_dict, edges


def test_low_pass_network_equals_pyg_sage_with_copied_weights(torch_one_thread):
    torch = torch_one_thread
    from torch_geometric.nn import HeteroConv, SAGEConv

    rng = np.random.default_rng(0)
    x_dict, edges = _random_graph(rng)
    net = pn.NumpyHeteroSAGE(WIDTHS, EDGE_TYPES, 8, 4, {}, seed=1)
    layers = []
    for convs, widths, out in ((net.conv1, WIDTHS, 8), (net.conv2, {"A": 8, "B": 8}, 4)):
        reference = HeteroConv(
            {et: SAGEConv((widths[et[0]], widths[et[2]]), out, aggr="mean") for et in EDGE_TYPES}, aggr="sum"
        )
        with torch.no_grad():
            for et in EDGE_TYPES:
                sage = reference.convs[et]
                sage.lin_l.weight.copy_(torch.from_numpy(convs[et].lin_src.W))
                sage.lin_r.weight.copy_(torch.from_numpy(convs[et].lin_self.W))
                sage.lin_l.bias.copy_(torch.from_numpy(convs[et].lin_self.b))
        layers.append(reference)

    with torch.no_grad():
        x = {name: torch.from_numpy(array) for name, array in x_dict.items()}
        index = {et: torch.from_numpy(array) for et, array in edges.items()}
        hidden = {name: h.relu() for name, h in layers[0](x, index).items()}
        expected = layers[1](hidden, index)
    out = net.forward(x_dict, edges, COUNTS)
    for name in COUNTS:
        np.testing.assert_allclose(out[name], expected[name].numpy(), atol=1e-5)
