import numpy as np
import pandas as pd
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from tensor_helpers import copy_array_weights_into  # noqa: E402
from test_array_explainer import IDS, NN, _star  # noqa: E402
from torch_geometric.nn import MessagePassing  # noqa: E402
from veldra_duckdb.reasoners.predictive import predictive_nn as nn  # noqa: E402
from veldra_duckdb.reasoners.predictive import predictive_numpy as pn  # noqa: E402


def _tensor_star():
    array_model, state, node_to_idx, idx_to_node = _star()
    features = {"N": state["x_dict"]["N"]}
    edges = {NN: state["edge_arrays"][NN].T.tolist()}
    train = pd.DataFrame({"id": ["hub"], "label": [1.0]})
    model, data = nn.train_gnn_local(features, edges, train, train, "N", "regression", node_to_idx,
                                     {"n_epochs": 0, "hidden_channels": 4})
    copy_array_weights_into(model, array_model)
    return model, data, node_to_idx, idx_to_node


@pytest.mark.parametrize("task_type", ["regression", "binary_classification"])
def test_edges_that_carry_the_signal_rank_first(torch_one_thread, task_type):
    torch.manual_seed(0)
    model, data, node_to_idx, idx_to_node = _tensor_star()
    nodes, edges = nn.explain_gnn_local(model, data, "hub", node_to_idx, idx_to_node, "N", task_type, None)
    assert {edge[0] for edge in edges[:2]} == {"strong", "also strong"} and edges[1][2] > edges[2][2]
    assert nodes == [entry for a, b, w in edges for entry in ((a, w), (b, w))]
    assert not model.training
    assert all(m._edge_mask is None for m in model.modules() if isinstance(m, MessagePassing))


def test_both_roads_agree_on_the_signal_edges(torch_one_thread):
    torch.manual_seed(0)
    model, data, node_to_idx, idx_to_node = _tensor_star()
    array_model, state, _, _ = _star()
    tensor_edges = nn.explain_gnn_local(model, data, "hub", node_to_idx, idx_to_node, "N", "regression", 2)[1]
    array_edges = pn.explain_gnn_numpy(array_model, state, "hub", node_to_idx, idx_to_node, "N", "regression", 2)[1]
    assert {e[0] for e in tensor_edges} == {e[0] for e in array_edges} == {"strong", "also strong"}


@pytest.mark.parametrize("method", ["gnn_explainer", "OOD_ROBUST"])
def test_other_methods_ask_torch_geometric(torch_one_thread, method):
    torch.manual_seed(0)
    model, data, node_to_idx, idx_to_node = _tensor_star()
    nodes, edges = nn.explain_gnn_local(model, data, "hub", node_to_idx, idx_to_node, "N", "regression", 3,
                                        method=method)
    assert 0 < len(edges) <= 3 and len(nodes) == 2 * len(edges)
    assert all(b == "hub" and w > 0 for _, b, w in edges)
    assert all(m._edge_mask is None for m in model.modules() if isinstance(m, MessagePassing))


def test_nothing_to_explain(torch_one_thread):
    model, data, node_to_idx, idx_to_node = _tensor_star()
    assert nn.explain_gnn_local(model, data, "nobody", node_to_idx, idx_to_node, "N", "regression", 5) == ([], [])
    assert nn.explain_gnn_local(None, data, "hub", node_to_idx, idx_to_node, "N", "regression", 5) == ([], [])
    assert nn.explain_gnn_local(model, data, "hub", node_to_idx, idx_to_node, "N", "regression", 0) == ([], [])
