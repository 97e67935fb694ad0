"""A fitted GNN's predictions over the graph as the database holds it now, as the frame the write-back stores.

Training keeps the graph it learnt from; predictions read the nodes, features and edges again (encoding features
with the encoding learnt at fit), so an entity added after the fit is predicted from its own features and edges,
and a change to any neighbour's data reaches the predictions.
"""

from __future__ import annotations

from types import SimpleNamespace
from typing import Any

import numpy as np
import pandas as pd

from .predictive_backend import ARRAY_ROAD, TENSOR_ROAD, build_numpy_gnn, output_triple, trained_road
from .predictive_data import _GRAPH_STATE_FIELDS, _text_form, prepare_gnn_data

_NEVER_FITTED = (
    "GNN.{operation} needs a fitted estimator, and this one was never fit, so there is no model to {purpose}. "
    "Call fit() first.")


def require_fitted(gnn: Any, operation: str, purpose: str) -> None:
    """Raise RuntimeError naming `operation` when no road has trained a model on the estimator."""
    trained = (getattr(gnn, "torch_model", None), getattr(gnn, "numpy_model", None),
               getattr(gnn, "fallback_model", None))
    if all(model is None for model in trained) or len(gnn.node_to_idx) == 0:
        raise RuntimeError(_NEVER_FITTED.format(operation=operation, purpose=purpose))


def target_concept_name(gnn: Any) -> Any:
    """The concept the estimator predicts: its training concept, else the first concept of its graph, else None."""
    if gnn.train_cname is not None and gnn.train_cname != "":
        return gnn.train_cname
    return next(iter(gnn.node_to_idx), None)


def current_graph(gnn: Any) -> SimpleNamespace:
    """The estimator's graph read again from the database, features encoded as at fit, each edge type's pairs as
    one (n, 2) array; the estimator is unchanged."""
    current = SimpleNamespace(model=gnn.model, graph=gnn.graph, property_transformer=gnn.property_transformer,
                              train_rel=gnn.train_rel, val_rel=gnn.val_rel, pairs_as_arrays=True)
    for field in _GRAPH_STATE_FIELDS:
        setattr(current, field, {})
    prepare_gnn_data(current, fit_features=False)
    return current


def network_output(gnn: Any, current: SimpleNamespace, src_cname: str) -> Any:
    """The network's output rows for `src_cname` over `current` (row i: node index i), or None for the
    nearest-neighbour road, which has no network."""
    road = trained_road(gnn)
    if road == TENSOR_ROAD:
        import torch

        from .predictive_nn import _graph_data

        data, _ = _graph_data(current.features_dict, current.edge_index_dict, current.node_to_idx, src_cname)
        device = next(gnn.torch_model.parameters()).device
        data = data.to(device)
        with torch.no_grad():
            return gnn.torch_model(data.x_dict, data.edge_index_dict)[src_cname].cpu().numpy()
    if road == ARRAY_ROAD:
        x_dict, edge_arrays, node_counts = build_numpy_gnn(current.features_dict, current.edge_index_dict,
                                                           current.node_to_idx, src_cname)
        return gnn.numpy_model.forward(x_dict, edge_arrays, node_counts)[src_cname]
    return None


def prediction_frame(gnn: Any, current: SimpleNamespace, src_cname: str, ids: Any) -> pd.DataFrame:
    """One row per id (every node of `src_cname` when `ids` is None): its text form and its three predictions.

    An id that is not a node of the graph gets NULL predictions: there is nothing to predict it from.
    """
    index = current.node_to_idx.get(src_cname, {})
    if ids is None:
        ids = list(current.idx_to_node.get(src_cname, {}).values())
    rows = np.fromiter((index.get(node_id, -1) for node_id in ids), dtype=np.int64, count=len(ids))
    output = network_output(gnn, current, src_cname)
    if output is None:
        probs, labels, values = _nearest_neighbour_triple(gnn, current, src_cname, ids)
    else:
        probs, labels, values = output_triple(np.asarray(output), rows, gnn.task_type)
        # A regression's label is its value cut to an integer.
        labels = np.trunc(labels).astype(np.int64)
    known = rows >= 0
    return pd.DataFrame({
        "id": pd.Series([_text_form(node_id) for node_id in ids], dtype=object),
        "probs": pd.Series(np.where(known, probs, np.nan), dtype="Float64"),
        "predicted_labels": pd.Series(np.where(known, labels, 0), dtype="Int64").mask(~known),
        "predicted_value": pd.Series(np.where(known, values, np.nan), dtype="Float64"),
    })


def _nearest_neighbour_triple(gnn: Any, current: SimpleNamespace, src_cname: str, ids: list) -> tuple:
    from .predictive_predict import predictions_fallback

    reader = SimpleNamespace(node_to_idx=current.node_to_idx, features_dict=current.features_dict,
                             task_type=gnn.task_type, fallback_model=gnn.fallback_model)
    probs, labels, values = predictions_fallback(reader, ids, src_cname)
    return np.asarray(probs, dtype=np.float64), np.asarray(labels, dtype=np.int64), np.asarray(values)
