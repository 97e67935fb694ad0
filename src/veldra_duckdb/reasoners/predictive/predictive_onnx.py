"""Export of a trained (or pretrained) graph network to the ONNX file that the engine's native inference runs, and
that run itself (`run_onnx_inference`).

The file is homogeneous: its inputs are the predicted node type's features "x" [N, F] and one edge type's
"edge_index" [2, E]; every other feature matrix and edge list is frozen into it as a constant, and its metadata
names the key of the node each row of "x" must be. torch and onnxruntime are imported only when an export runs, so
this module loads without them.
"""

from __future__ import annotations

import atexit
import json
import os
import shutil
import tempfile
import threading

import numpy as np

from ...loader_helpers import quote_identifier

_NO_NETWORK = (
    "export_onnx() requires a trained PyTorch/PyG model or a pretrained model. The 1-nearest-neighbor fallback "
    "model cannot be exported to ONNX."
)
_OPSET = 17
# The model file's metadata entry that names, by key, the node of each row of its input "x".
NODE_KEYS_ENTRY = "vesk_node_keys"

_private_directory = None
_private_directory_lock = threading.Lock()


def _default_export_path(gnn_name):
    """"vesk_gnn_<name>.onnx" in a directory of this process that only its user can open.

    A fixed name in the shared temporary directory could be created or swapped by another user before we write
    it, and the engine would then run their file.
    """
    global _private_directory
    with _private_directory_lock:
        if _private_directory is None:
            _private_directory = tempfile.mkdtemp(prefix="vesk_gnn_")
            # The exports are this process's own: they go with it rather than pile up in the temporary folder.
            atexit.register(shutil.rmtree, _private_directory, ignore_errors=True)
        return os.path.join(_private_directory, f"vesk_gnn_{gnn_name}.onnx")


def _edge_key(edge_type):
    return "__".join(edge_type)


def _edge_tensor(pairs):
    import torch

    from .predictive_backend import pair_array

    return torch.from_numpy(np.ascontiguousarray(pair_array(pairs).T))


def _wrapper_class():
    import torch

    class HomoONNXWrapper(torch.nn.Module):
        """The heterogeneous network as a one-input-type model; other features and edges are frozen constants."""

        def __init__(self, hetero_model, node_type, edge_type, features_dict, edge_index_dict):
            super().__init__()
            self.hetero_model = hetero_model
            self.node_type = node_type
            self.edge_type = tuple(edge_type)
            self.other_features = torch.nn.ParameterDict({
                name: torch.nn.Parameter(torch.as_tensor(np.asarray(x, dtype=np.float32)), requires_grad=False)
                for name, x in features_dict.items() if name != node_type
            })
            self.can_map_edges = self.edge_type[0] == node_type and self.edge_type[2] == node_type
            self.other_edges = torch.nn.ParameterDict({
                _edge_key(et): torch.nn.Parameter(_edge_tensor(pairs), requires_grad=False)
                for et, pairs in edge_index_dict.items()
                if not (self.can_map_edges and tuple(et) == self.edge_type)
            })

        def forward(self, x, edge_index):
            x_dict = {self.node_type: x, **dict(self.other_features.items())}
            edge_dict = {tuple(key.split("__")): value for key, value in self.other_edges.items()}
            if self.edge_type not in edge_dict:
                edge_dict[self.edge_type] = edge_index
            return self.hetero_model(x_dict, edge_dict)[self.node_type]

    return HomoONNXWrapper


def HomoONNXWrapper(hetero_model, node_type, edge_type, features_dict, edge_index_dict):  # noqa: N802
    """Build the export wrapper (a torch module) around `hetero_model`."""
    return _wrapper_class()(hetero_model, node_type, edge_type, features_dict, edge_index_dict)


def export_onnx(gnn, path=None, graph=None):
    """Write the estimator's network (trained, else pretrained) to an ONNX file; returns the path written.

    `graph` holds the node features and edges frozen into the file (the estimator's own, from its fit, when None).
    The default path lies in a private directory of this process. The file keeps full-precision weights, which
    native inference runs; when onnxruntime can, an 8-bit copy is written beside it (`<name>.int8.onnx`) for
    those who ship a smaller file. Raises RuntimeError when there is no torch network to export.
    """
    from .predictive_nn import HAS_TORCH_PYG

    network = gnn.torch_model if gnn.torch_model is not None else gnn.pretrained_model
    if not HAS_TORCH_PYG or network is None or len(gnn.node_to_idx) == 0:
        raise RuntimeError(_NO_NETWORK)
    import torch

    source = gnn if graph is None else graph
    path = _default_export_path(gnn.gnn_name) if path is None else path
    node_type = gnn.train_cname
    if node_type is None or node_type == "":
        node_type = next(iter(gnn.node_to_idx))
    features = np.asarray(source.features_dict[node_type], dtype=np.float32)
    edge_type = next(iter(source.edge_index_dict), (node_type, "to", node_type))
    wrapper = HomoONNXWrapper(network, node_type, edge_type, source.features_dict, source.edge_index_dict)
    wrapper.eval()
    sample_x = torch.zeros(features.shape, dtype=torch.float32)
    pairs = source.edge_index_dict.get(edge_type, [])
    if wrapper.can_map_edges and len(pairs) > 0:
        sample_edges = _edge_tensor(pairs)
    else:
        sample_edges = torch.zeros((2, 0), dtype=torch.int64)
    with torch.no_grad():
        program = torch.onnx.export(
            wrapper, (sample_x, sample_edges),
            input_names=["x", "edge_index"], output_names=["logits"],
            dynamic_shapes={"x": {0: torch.export.Dim.DYNAMIC}, "edge_index": {1: torch.export.Dim.DYNAMIC}},
            opset_version=_OPSET, dynamo=True, verbose=False,
        )
    program.model.metadata_props[NODE_KEYS_ENTRY] = _node_keys_entry(
        node_type, source.node_to_idx.get(node_type, {}), features.shape[0])
    program.save(path, external_data=True)  # as torch.onnx.export itself saves a file it is given
    _write_quantised_copy(path)
    gnn.onnx_model_path = path
    # What the file freezes, so that a later prediction knows whether the file still holds the data.
    gnn._onnx_export_key = _frozen_data_key(source)
    return path


def _node_keys_entry(node_type, node_index, count):
    """The file's record of which node each of the `count` rows of its input "x" must be: the predicted type and,
    in node index order, the text form of each node's key (None for a node without one).

    Frozen edges reach the predicted type's nodes by row position, so the engine places each node it reads at the
    row this names (by key), whatever order its own read returns them in.
    """
    from .predictive_data import _text_form

    unset = object()
    keys = [unset] * count
    # The index holds each id as read before its text form: the first entry of a row is the key as read.
    for node_id, row in node_index.items():
        if 0 <= row < count and keys[row] is unset:
            keys[row] = None if node_id is None else _text_form(node_id)
    keys = [None if key is unset else key for key in keys]
    return json.dumps({"concept": node_type, "keys": keys}, ensure_ascii=False)


def _inference_call(gnn, path, src_cname):
    """The engine's inference table function over the model's current rows, and its parameters."""
    from .predictive_data import get_edges_query

    edges_sql = get_edges_query(gnn.graph, undirected=not bool(gnn.graph.directed))
    return ("vesk_gnn_infer(?, ?, ?, ?, ?)",
            [path, src_cname, edges_sql, gnn.property_transformer.to_json(), gnn.task_type])


def run_onnx_inference(gnn, tbl_name, src_cname, domain, ids, use_cached_onnx_export=False):
    """Write the engine's predictions of `src_cname`'s nodes into the table `tbl_name`, cut down to `ids` when a
    domain is given.

    Exports the network first unless `use_cached_onnx_export` is set and an export exists. Inside a transaction the
    caller holds open, the same predictions are made in process instead (nothing is exported): the engine reads on a
    connection of its own, which sees committed data only, and would predict from rows the transaction changed. The
    table is replaced in one transaction: a failed engine call, or a process killed half-way, leaves the earlier
    table whole. Every error propagates.
    """
    from ...query import _connection_lock
    from ...transaction_state import NO_TRANSACTION, probed_transaction_state
    from .predictive_data import _text_form

    texts = None if domain is None else [_text_form(value) for value in ids]
    con = gnn.model.con
    with _connection_lock(gnn.model):
        if probed_transaction_state(con) == NO_TRANSACTION:
            path = getattr(gnn, "onnx_model_path", None)
            if not use_cached_onnx_export or path is None or path == "":
                path = export_onnx(gnn)
            call, parameters = _inference_call(gnn, path, src_cname)
            _replace_prediction_table(gnn.model, tbl_name, "SELECT * FROM " + call, parameters, texts)
            return
        con.register(_IN_PROCESS_ROWS, _in_process_rows(gnn, src_cname))
        try:
            _replace_prediction_table(gnn.model, tbl_name, _IN_PROCESS_SELECT, [], texts)
        finally:
            con.unregister(_IN_PROCESS_ROWS)


# The in-process rows, typed as the engine's inference function returns them.
_IN_PROCESS_ROWS = "vesk_inference_in_process_rows"
_IN_PROCESS_SELECT = ("SELECT CAST(id AS VARCHAR) AS id, CAST(probs AS DOUBLE) AS probs, CAST(predicted_labels AS "
                      "BIGINT) AS predicted_labels, CAST(predicted_value AS DOUBLE) AS predicted_value FROM "
                      + quote_identifier(_IN_PROCESS_ROWS))


def _in_process_rows(gnn, src_cname):
    """Every node's predictions, made in process from the data as the caller's connection sees them."""
    from .predictive_current import current_graph, prediction_frame, require_fitted

    require_fitted(gnn, "run_onnx_inference()", "predict with")
    return prediction_frame(gnn, current_graph(gnn), src_cname, None)


def _replace_prediction_table(model, tbl_name, select, parameters, texts):
    """Replace the table `tbl_name` with the rows of `select`, kept to the ids `texts` unless it is None, as one
    unit."""
    from ...rule_write_unit import rule_write_unit

    q_tbl_name = quote_identifier(tbl_name)
    con = model.con
    with rule_write_unit(model):
        con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
        con.execute("CREATE TABLE " + q_tbl_name + " AS " + select + ";", parameters)
        if texts is None:
            return
        if len(texts) == 0:
            con.execute("DELETE FROM " + q_tbl_name + ";")
            return
        # One list parameter: a placeholder per id costs DuckDB about 0.2 ms each to bind (20 s at 100k ids).
        con.execute("DELETE FROM " + q_tbl_name + " WHERE id NOT IN (SELECT unnest(?::VARCHAR[]));", [texts])


def native_prediction_frame(gnn, current, src_cname, ids, use_cached_onnx_export=False):
    """The engine's predictions as the write-back's frame: one row per id (every node when `ids` is None), NULL
    predictions for an id the engine did not predict.

    The exported file freezes the other node types' features and the other edges of `current()`, the graph as it
    is now; it is exported when there is none, and `use_cached_onnx_export` asks for the last file whatever it
    holds (the graph is then not read). None when the last file holds other data than `current()`: an export takes
    seconds, many times the in-process road, which answers instead with the same numbers. Every error propagates.
    """
    import pandas as pd

    from ...query import _connection_lock
    from .predictive_data import _text_form

    path = _current_export(gnn, current, use_cached_onnx_export)
    if path is None:
        return None
    call, parameters = _inference_call(gnn, path, src_cname)
    with _connection_lock(gnn.model):
        rows = gnn.model.con.execute(
            "SELECT id, probs, predicted_labels, predicted_value FROM " + call + ";", parameters).df()
    rows = rows.astype({"probs": "Float64", "predicted_labels": "Int64", "predicted_value": "Float64"})
    if ids is None:
        return rows.reset_index(drop=True)
    wanted = pd.DataFrame({"id": pd.Series([_text_form(value) for value in ids], dtype=object)})
    return wanted.merge(rows.drop_duplicates("id"), on="id", how="left")


def _current_export(gnn, current, use_cached_onnx_export):
    """The path of an exported file that freezes the data of `current()`, exporting when there is no file; None
    when the file there freezes other data."""
    path = getattr(gnn, "onnx_model_path", None)
    has_file = path is not None and path != "" and os.path.exists(path)
    if use_cached_onnx_export and has_file:
        return path
    key = _frozen_data_key(current())
    if has_file:
        return path if getattr(gnn, "_onnx_export_key", None) == key else None
    return export_onnx(gnn, graph=current())


def _frozen_data_key(current):
    """A digest of every node order, feature matrix and edge list a file may freeze: equal digests, equal frozen
    data.

    Each edge list is digested in sorted order: the database returns edges in any order (a parallel scan, a union
    of both directions), and a network's neighbourhood sums do not depend on it, so a reordering alone must not
    cost an export. Node order does count, since the file addresses nodes by their row positions.
    """
    import hashlib

    from .predictive_backend import pair_array
    from .predictive_data import _text_form

    digest = hashlib.blake2b(digest_size=16)
    for name in sorted(current.features_dict):
        matrix = np.ascontiguousarray(current.features_dict[name], dtype=np.float32)
        ids = "\x1f".join(map(_text_form, getattr(current, "idx_to_node", {}).get(name, {}).values()))
        digest.update(f"{name}:{matrix.shape}:{len(ids)}:".encode())
        digest.update(ids.encode())
        digest.update(matrix.tobytes())
    for edge_type in sorted(current.edge_index_dict):
        pairs = pair_array(current.edge_index_dict[edge_type])
        pairs = np.ascontiguousarray(pairs[np.lexsort((pairs[:, 1], pairs[:, 0]))], dtype=np.int64)
        digest.update(("/".join(edge_type) + f":{pairs.shape}").encode())
        digest.update(pairs.tobytes())
    return digest.hexdigest()


def quantised_path(path):
    """Where the 8-bit copy of the exported file `path` goes: beside it, named `<name>.int8.onnx`."""
    stem = path.removesuffix(".onnx")
    return stem + ".int8.onnx"


def _write_quantised_copy(path):
    try:
        from onnxruntime.quantization import QuantType, quantize_dynamic

        quantize_dynamic(model_input=path, model_output=quantised_path(path), weight_type=QuantType.QInt8)
        print("Successfully dynamically quantized exported GNN model to INT8.")
    except Exception as err:  # the 8-bit copy is optional: the full-precision file is the export
        print(f"WARNING: Could not quantize ONNX model to INT8: {err}. Proceeding with FP32 model.")
