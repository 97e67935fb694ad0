"""Predictions of a fitted GNN written back into the model.

One prediction table per estimator, a companion concept over it, three prediction columns on the source concept's
table filled by one UPDATE, a link member back to the source concept, and the relationship `predictions`.
"""

from __future__ import annotations

import pandas as pd

from ...concept import Concept
from ...loader_helpers import quote_identifier
from ...property import ForeignKey, Property
from ...query import _connection_lock
from .predictive_data import get_df, get_gnn_pk_column, resolve_concept_name

_STAGING_NAME = "temp_pred_df"


def _engine_has_onnxruntime(con):
    try:
        row = con.execute("SELECT vesk_has_onnxruntime()").fetchone()
        return bool(row[0])
    except Exception:
        return False


def _domain_ids(gnn, domain):
    """The domain's entity keys in frame order; no domain means every node of the training concept."""
    if domain is None:
        name = gnn.train_cname if gnn.train_cname is not None else next(iter(gnn.node_to_idx))
        return None, list(gnn.idx_to_node.get(name, {}).values())
    frame = get_df(gnn, domain)
    return resolve_concept_name(domain), list(frame.iloc[:, 0]) if len(frame.columns) > 0 else []


def _write_prediction_table(model, q_tbl_name, ids, probs, labels, values):
    frame = pd.DataFrame({
        "id": pd.Series([str(i) for i in ids], dtype=object),
        "probs": pd.Series([float(p) for p in probs], dtype="float64"),
        "predicted_labels": pd.Series([int(label) for label in labels], dtype="int64"),
        "predicted_value": pd.Series([float(v) for v in values], dtype="float64"),
    })
    con = model.con
    # One lock over the staging name's whole life: two write-backs on one connection cannot mix their frames.
    with _connection_lock(model):
        con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
        con.register(_STAGING_NAME, frame)
        try:
            con.execute("CREATE TABLE " + q_tbl_name + " AS SELECT * FROM " + _STAGING_NAME + ";")
        finally:
            con.unregister(_STAGING_NAME)


def _in_process_triple(gnn, ids, src_cname, has_torch):
    if has_torch and gnn.torch_model is not None:
        from .predictive_nn import evaluate_gnn_local

        return evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    if getattr(gnn, "numpy_model", None) is not None:
        from .predictive_numpy import evaluate_gnn_numpy

        return evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    return predictions_fallback(gnn, ids, src_cname)


def _write_source_columns(gnn, src_concept, q_tbl_name):
    from .predictive import _register_concept_predictions_properties

    model = gnn.model
    _register_concept_predictions_properties(model, src_concept)
    q_src_table = quote_identifier(src_concept.table_name)
    for column, sql_type in (("predictions_probs", "DOUBLE"), ("predictions_predicted_labels", "INTEGER"),
                             ("predictions_predicted_value", "DOUBLE")):
        try:
            model.con.execute("ALTER TABLE " + q_src_table + " ADD COLUMN " + column + " " + sql_type + ";")
        except Exception:
            pass  # the column exists already
    pk_col = get_gnn_pk_column(src_concept)
    model.con.execute(
        "\n        UPDATE " + q_src_table +
        "\n        SET predictions_probs = p.probs,"
        "\n            predictions_predicted_labels = p.predicted_labels,"
        "\n            predictions_predicted_value = p.predicted_value"
        "\n        FROM " + q_tbl_name + " AS p"
        "\n        WHERE CAST(" + q_src_table + "." + quote_identifier(pk_col) + " AS VARCHAR) = p.id;")
    return pk_col


def predictions(gnn, domain=None, use_cached_onnx_export=False):
    """Predict `domain` (every node of the training concept when None), write the predictions back, return the
    relationship from the source concept to its predictions."""
    from .predictive import GNNPredictionRelation
    from .predictive_nn import HAS_TORCH_PYG

    model = gnn.model
    domain_cname, ids = _domain_ids(gnn, domain)
    if domain_cname is not None and domain_cname in gnn.node_to_idx:
        src_cname = domain_cname
    else:
        src_cname = gnn.train_cname if gnn.train_cname is not None else next(iter(gnn.node_to_idx))
    src_concept = model._concepts.get(src_cname)
    if src_concept is None:
        raise ValueError(f"Concept '{src_cname}' not found in model.")
    pk_col = get_gnn_pk_column(src_concept)
    tbl_name = "vesk_pred_" + gnn.gnn_name
    q_tbl_name = quote_identifier(tbl_name)
    native = False
    if HAS_TORCH_PYG and gnn.torch_model is not None and _engine_has_onnxruntime(model.con):
        try:
            from .predictive_onnx import run_onnx_inference

            run_onnx_inference(gnn, tbl_name, src_cname, domain, ids, use_cached_onnx_export=use_cached_onnx_export)
            native = True
        except Exception:
            native = False  # the in-process road below answers instead
    if not native:
        probs, labels, values = _in_process_triple(gnn, ids, src_cname, HAS_TORCH_PYG)
        _write_prediction_table(model, q_tbl_name, ids, probs, labels, values)

    pred_name = "GNNPredictions_" + gnn.gnn_name
    pred_concept = Concept(model, pred_name, table_name=tbl_name)
    pred_concept.probs = Property(model, f"{{Concept:{pred_name}}} has {{Primitive:Float:probs}}")
    pred_concept.predicted_labels = Property(model, f"{{Concept:{pred_name}}} has {{Primitive:Integer:predicted_labels}}")
    pred_concept.predicted_value = Property(model, f"{{Concept:{pred_name}}} has {{Primitive:Float:predicted_value}}")
    _write_source_columns(gnn, src_concept, q_tbl_name)

    link_name = src_cname.lower()
    link_prop = Property(model, f"{{Concept:{pred_name}}} has {{Concept:{src_cname}}}", column_name="id",
                         mapped_to=ForeignKey("id"))
    link_prop.name = link_name
    link_prop.is_concept_to_concept = True
    pred_concept.properties[link_name] = link_prop
    setattr(pred_concept, link_name, link_prop)

    rel = GNNPredictionRelation(model, f"{{Concept:{src_cname}}} has {{Concept:{pred_name}}}",
                                pred_concept.ref("gnn_preds_" + gnn.gnn_name), column_name="id",
                                mapped_to=ForeignKey(pk_col))
    rel.name = "predictions"
    rel.is_concept_to_concept = True
    try:
        model.con.execute("UPDATE " + q_tbl_name + " SET " + quote_identifier(pk_col) + " = id;")
    except Exception:
        pass  # the key column is `id` itself
    return rel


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
