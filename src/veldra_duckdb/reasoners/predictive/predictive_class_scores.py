"""The probability of one chosen class for a list of entities, on whichever road answers for a fitted GNN.

The write-back's `probs` is the probability of class 1 by convention; a ranking metric needs the probability of the
positive class of the labels at hand instead, which is class 1 only when the labels are 0 and 1.
"""

from __future__ import annotations

import numpy as np

from .predictive_backend import ARRAY_ROAD, TENSOR_ROAD, trained_road


def _softmax_column(output, ids, index, class_index):
    output = np.asarray(output, dtype=np.float64)
    scores = np.zeros(len(ids), dtype=np.float64)
    if output.ndim != 2 or class_index >= output.shape[1]:
        return scores
    shifted = np.exp(output - output.max(axis=1, keepdims=True))
    soft = shifted / shifted.sum(axis=1, keepdims=True)
    for position, node_id in enumerate(ids):
        row = index.get(node_id)
        if row is not None and row < soft.shape[0]:
            scores[position] = soft[row, class_index]
    return scores


def class_scores(gnn, ids, src_cname, class_index):
    """P(`class_index`) of each id as an array aligned with `ids`; 0.0 for an id that is no node of `src_cname`."""
    index = gnn.node_to_idx.get(src_cname, {})
    road = trained_road(gnn)
    if road == TENSOR_ROAD:
        from .predictive_nn import torch

        with torch.no_grad():
            output = gnn.torch_model(gnn.pyg_data.x_dict, gnn.pyg_data.edge_index_dict)[src_cname]
        return _softmax_column(output.detach().cpu().numpy(), ids, index, class_index)
    if road == ARRAY_ROAD:
        state = gnn.numpy_state
        output = gnn.numpy_model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])[src_cname]
        return _softmax_column(output, ids, index, class_index)
    scores = np.zeros(len(ids), dtype=np.float64)
    if gnn.fallback_model is None:
        return scores
    features = gnn.features_dict[src_cname]
    for position, node_id in enumerate(ids):
        if node_id in index:
            scores[position] = gnn.fallback_model.class_probability(features[index[node_id]].reshape(1, -1),
                                                                    class_index)[0]
    return scores
