"""Predictions of a fitted GNN written back into the model.

Predictions are computed over the graph as the database holds it now: natively inside the engine when it can run
ONNX models, in process otherwise, with the same numbers either way. The write-back (one transaction) and the
relationship that reaches the predictions are those of `predictive_write_back`.
"""

from __future__ import annotations

import functools

from .predictive_data import get_df, get_gnn_pk_column, resolve_concept_name

_STAGING_NAME = "temp_pred_df"
_COMPANION_MEMBERS = (("probs", "Float"), ("predicted_labels", "Integer"), ("predicted_value", "Float"))


def _engine_has_onnxruntime(con):
    try:
        row = con.execute("SELECT vesk_has_onnxruntime()").fetchone()
        return bool(row[0])
    except Exception:
        return False


def is_kind_of(model, name, target):
    """Whether the concept `name` is `target` or extends it, directly or through its parents."""
    pending, seen = [name], set()
    while len(pending) > 0:
        current = pending.pop()
        if current == target:
            return True
        if current in seen:
            continue
        seen.add(current)
        concept = model._concepts.get(current)
        if concept is not None:
            pending.extend(parent._concept_name for parent in concept.extends)
    return False


def _domain_ids(gnn, domain, src_cname):
    """The domain's entity keys in frame order, None for every node of `src_cname` when no domain is given.

    Raises ValueError for a domain of another concept: its keys would be matched, as text, with unrelated entities.
    """
    if domain is None:
        return None
    domain_cname = resolve_concept_name(domain)
    if domain_cname is not None and not is_kind_of(gnn.model, domain_cname, src_cname):
        raise ValueError(
            f"GNN.predictions() was given a domain of {domain_cname}, but the estimator predicts {src_cname}: a "
            f"domain must be {src_cname} or a concept that extends it, since each prediction is written onto the "
            f"{src_cname} whose key it carries.")
    frame = get_df(gnn, domain)
    return list(frame.iloc[:, 0]) if len(frame.columns) > 0 else []


def _prediction_frame(gnn, src_cname, ids, use_cached_onnx_export):
    from ...rule_write_unit import in_open_transaction
    from .predictive_backend import TENSOR_ROAD, trained_road
    from .predictive_current import current_graph, prediction_frame

    # Read once, and only by a road that needs it: a cached export runs on the engine's own reading.
    current = functools.cache(lambda: current_graph(gnn))
    con = gnn.model.con
    # The engine reads on a connection of its own, blind to the writes of a transaction the caller holds open.
    if trained_road(gnn) == TENSOR_ROAD and _engine_has_onnxruntime(con) and not in_open_transaction(con):
        try:
            from .predictive_onnx import native_prediction_frame

            frame = native_prediction_frame(gnn, current, src_cname, ids, use_cached_onnx_export)
            if frame is not None:
                return frame
        except Exception:
            pass  # the in-process road below answers instead, with the same numbers
    return prediction_frame(gnn, current(), src_cname, ids)


def predictions(gnn, domain=None, use_cached_onnx_export=False):
    """Predict `domain` (every node of the predicted concept when None), write the predictions back, return the
    relationship from the source concept to its predictions.

    Raises RuntimeError for an estimator that was never fitted and ValueError for a domain of another concept.
    """
    from .predictive_current import require_fitted, target_concept_name
    from .predictive_write_back import write_predictions

    model = gnn.model
    src_cname = target_concept_name(gnn)
    src_concept = None if src_cname is None else model._concepts.get(src_cname)
    if src_concept is not None:
        get_gnn_pk_column(src_concept)  # a composite key is refused before anything else is looked at
    require_fitted(gnn, "predictions()", "predict with")
    if src_concept is None:
        raise ValueError(f"Concept '{src_cname}' not found in model.")
    ids = _domain_ids(gnn, domain, src_cname)
    frame = _prediction_frame(gnn, src_cname, ids, use_cached_onnx_export)
    names = {"table": "vesk_pred_" + gnn.gnn_name, "staging": _STAGING_NAME,
             "companion": "GNNPredictions_" + gnn.gnn_name, "alias": "gnn_preds_" + gnn.gnn_name,
             "members": _COMPANION_MEMBERS}
    return write_predictions(model, src_concept, frame, names)


def predictions_fallback(gnn, ids, src_cname):
    """The prediction triple of `ids` from the nearest-neighbour model; (0.0, 0, 0.0) where it cannot answer."""
    index = gnn.node_to_idx.get(src_cname, {})
    model = gnn.fallback_model
    probs, labels, values = [], [], []
    for node_id in ids:
        if model is None or node_id not in index:
            probs.append(0.0)
            labels.append(0)
            values.append(0.0)
            continue
        row = gnn.features_dict[src_cname][index[node_id]].reshape(1, -1)
        if gnn.task_type == "regression":
            value = max(0.0, float(model.predict(row)[0]))
            probs.append(1.0)
            labels.append(value)
            values.append(value)
        else:
            labels.append(int(model.predict(row)[0]))
            probs.append(float(model.predict_proba(row)[0][1]))
            values.append(0.0)
    return probs, labels, values
