import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive import predictive_numpy as pn

NN = ("N", "to", "N")
IDS = ["hub", "strong", "also strong", "silent", "also silent"]


def _star(seed=0):
    """Edges into the hub from two nodes with features and two without; biases are zero, so only the first two
    edges carry anything to the hub."""
    model = pn.NumpyHeteroSAGE({"N": 2}, [NN], 4, 1, {}, seed=seed)
    for layer in model.modules():
        if layer.b is not None:
            layer.b[:] = 0.0
    x = np.array([[0, 0], [3, -1], [2.5, 0.5], [0, 0], [0, 0]], dtype=np.float32)
    state = {
        "x_dict": {"N": x},
        "edge_arrays": {NN: np.array([[3, 1, 4, 2], [0, 0, 0, 0]], dtype=np.int64)},
        "node_counts": {"N": 5},
    }
    node_to_idx = {"N": {node_id: i for i, node_id in enumerate(IDS)}}
    idx_to_node = {"N": dict(enumerate(IDS))}
    return model, state, node_to_idx, idx_to_node


def _explain(model, state, node_to_idx, idx_to_node, task_type="regression", top_k=None, **options):
    return pn.explain_gnn_numpy(model, state, "hub", node_to_idx, idx_to_node, "N", task_type, top_k, **options)


@pytest.mark.parametrize("task_type", ["regression", "binary_classification"])
def test_edges_that_carry_the_signal_rank_first(task_type):
    model, state, node_to_idx, idx_to_node = _star()
    weights_before = [layer.W.copy() for layer in model.modules()]
    nodes, edges = _explain(model, state, node_to_idx, idx_to_node, task_type)
    assert {edge[0] for edge in edges[:2]} == {"strong", "also strong"}
    assert all(edge[1] == "hub" for edge in edges) and edges[1][2] > edges[2][2]
    assert nodes == [entry for a, b, w in edges for entry in ((a, w), (b, w))]
    assert all(conv.edge_mask is None for conv in (model.conv1[NN], model.conv2[NN]))
    for layer, before in zip(model.modules(), weights_before):
        np.testing.assert_array_equal(layer.W, before)


def test_same_seed_same_explanation_and_top_k_cuts_before_filtering():
    model, state, node_to_idx, idx_to_node = _star()
    first = _explain(model, state, node_to_idx, idx_to_node, top_k=3, seed=5)
    assert first == _explain(model, state, node_to_idx, idx_to_node, top_k=3, seed=5)
    assert len(first[1]) == 3 and len(first[0]) == 6
    del idx_to_node["N"][1]
    nodes, edges = _explain(model, state, node_to_idx, idx_to_node, top_k=2, seed=5)
    assert len(edges) == 1 and edges[0][:2] == ("also strong", "hub")
    assert _explain(model, state, node_to_idx, idx_to_node, top_k=0) == ([], [])


@pytest.mark.parametrize(
    ("model_present", "target"), [(False, "hub"), (True, "nobody")]
)
def test_nothing_to_explain_gives_two_empty_lists(model_present, target):
    model, state, node_to_idx, idx_to_node = _star()
    model = model if model_present else None
    assert pn.explain_gnn_numpy(model, state, target, node_to_idx, idx_to_node, "N", "regression", 5) == ([], [])


def test_masks_come_off_when_a_pass_fails():
    model, state, node_to_idx, idx_to_node = _star()
    with pytest.raises(ValueError, match="scale"):
        _explain(model, state, node_to_idx, idx_to_node, noise_std=-1.0)
    assert model.conv1[NN].edge_mask is None and model.conv2[NN].edge_mask is None
