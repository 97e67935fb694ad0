"""Validation scores of GNNs trained on label sets other than 0/1, against the area under the curve counted pair
by pair on the network's own output."""

from __future__ import annotations

import numpy as np
import pytest

from gnn_models import community_model, split_query
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

SETTINGS = {"n_epochs": 40, "lr": 0.05, "hidden_channels": 8, "seed": 3}


def _pairwise_auc(positive, scores):
    """The share of (positive, negative) pairs that the scores order rightly, ties counting half."""
    pos = [s for s, p in zip(scores, positive) if p]
    neg = [s for s, p in zip(scores, positive) if not p]
    wins = sum(1.0 if a > b else 0.5 if a == b else 0.0 for a in pos for b in neg)
    return wins / (len(pos) * len(neg))


def _network_output(gnn):
    """The trained network applied to the graph, read straight from the road's own objects."""
    if gnn.backend == "torch":
        import torch

        with torch.no_grad():
            return gnn.torch_model(gnn.pyg_data.x_dict, gnn.pyg_data.edge_index_dict)["Person"].numpy()
    state = gnn.numpy_state
    return np.asarray(gnn.numpy_model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])["Person"])


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
@pytest.mark.parametrize("shift", [1, 3])
def test_roc_auc_ranks_by_the_larger_label(road, shift):
    world = community_model(seed=21)
    world.model.con.execute(f"UPDATE person SET community = community + {shift}")
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
              validation=split_query(world, "validation"), eval_metric="roc_auc", **SETTINGS)
    gnn.fit()
    rows = world.model.con.execute("SELECT id, community FROM person WHERE split = 'validation'").fetchall()
    output = _network_output(gnn)
    soft = np.exp(output - output.max(axis=1, keepdims=True))
    soft = soft / soft.sum(axis=1, keepdims=True)
    index = gnn.node_to_idx["Person"]
    scores = [soft[index[key], shift + 1] for key, _ in rows]
    expected = _pairwise_auc([label == shift + 1 for _, label in rows], scores)
    assert gnn.eval_score == pytest.approx(expected)
    assert gnn.eval_score > 0.7
