"""Export of a trained (or pretrained) graph network to the ONNX file that the engine's native inference runs, and
that run itself (`run_onnx_inference`).

The file is homogeneous: its inputs are the predicted node type's features "x" [N, F] and one edge type's
"edge_index" [2, E]; every other feature matrix and edge list is frozen into it as a constant. torch and
onnxruntime are imported only when an export runs, so this module loads without them.
"""

from __future__ import annotations

import os
import tempfile
import threading

import numpy as np

from ...loader_helpers import quote_identifier

_NO_NETWORK = (
    "export_onnx() requires a trained PyTorch/PyG model or a pretrained model. The 1-nearest-neighbor fallback "
    "model cannot be exported to ONNX."
)
_OPSET = 17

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
        return os.path.join(_private_directory, f"vesk_gnn_{gnn_name}.onnx")


def _edge_key(edge_type):
    return "__".join(edge_type)


def _edge_tensor(pairs):
    import torch

    return torch.from_numpy(np.ascontiguousarray(np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T))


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


def export_onnx(gnn, path=None):
    """Write the estimator's network (trained, else pretrained) to an ONNX file; returns the path written.

    The default path lies in a private directory of this process. Weights are quantised to int8 when onnxruntime
    can; otherwise a line beginning "WARNING: " is printed and the float file is kept. Raises RuntimeError when
    there is no torch network to export.
    """
    from .predictive_nn import HAS_TORCH_PYG

    network = gnn.torch_model if gnn.torch_model is not None else gnn.pretrained_model
    if not HAS_TORCH_PYG or network is None:
        raise RuntimeError(_NO_NETWORK)
    import torch

    path = _default_export_path(gnn.gnn_name) if path is None else path
    node_type = gnn.train_cname
    if node_type is None or node_type == "":
        node_type = next(iter(gnn.node_to_idx))
    features = np.asarray(gnn.features_dict[node_type], dtype=np.float32)
    edge_type = next(iter(gnn.edge_index_dict), (node_type, "to", node_type))
    wrapper = HomoONNXWrapper(network, node_type, edge_type, gnn.features_dict, gnn.edge_index_dict)
    wrapper.eval()
    sample_x = torch.zeros(features.shape, dtype=torch.float32)
    pairs = gnn.edge_index_dict.get(edge_type, [])
    if wrapper.can_map_edges and len(pairs) > 0:
        sample_edges = _edge_tensor(pairs)
    else:
        sample_edges = torch.zeros((2, 0), dtype=torch.int64)
    with torch.no_grad():
        torch.onnx.export(
            wrapper, (sample_x, sample_edges), path,
            input_names=["x", "edge_index"], output_names=["logits"],
            dynamic_shapes={"x": {0: torch.export.Dim.DYNAMIC}, "edge_index": {1: torch.export.Dim.DYNAMIC}},
            opset_version=_OPSET, dynamo=True, verbose=False,
        )
    _quantise(path)
    gnn.onnx_model_path = path
    return path


def run_onnx_inference(gnn, tbl_name, src_cname, domain, ids, use_cached_onnx_export=False):
    """Write the engine's predictions of `src_cname`'s nodes into the table `tbl_name`, cut down to `ids` when a
    domain is given.

    Exports the network first unless `use_cached_onnx_export` is set and an export exists. Every error propagates:
    the caller then predicts in process.
    """
    from .predictive_data import _text_form, get_edges_query

    path = getattr(gnn, "onnx_model_path", None)
    if not use_cached_onnx_export or path is None or path == "":
        path = export_onnx(gnn)
    edges_sql = get_edges_query(gnn.graph, undirected=not bool(gnn.graph.directed))
    transformer_json = gnn.property_transformer.to_json()
    q_tbl_name = quote_identifier(tbl_name)
    con = gnn.model.con
    con.execute("DROP TABLE IF EXISTS " + q_tbl_name + ";")
    con.execute(
        "\n        CREATE TABLE " + q_tbl_name + " AS\n        SELECT * FROM vesk_gnn_infer(?, ?, ?, ?, ?);\n    ",
        [path, src_cname, edges_sql, transformer_json, gnn.task_type])
    if domain is None:
        return
    texts = [_text_form(value) for value in ids]
    if len(texts) == 0:
        con.execute("DELETE FROM " + q_tbl_name + ";")
        return
    # One list parameter: a placeholder per id costs DuckDB about 0.2 ms each to bind (20 s at 100k ids).
    con.execute("DELETE FROM " + q_tbl_name + " WHERE id NOT IN (SELECT unnest(?::VARCHAR[]));", [texts])


def _quantise(path):
    try:
        from onnxruntime.quantization import QuantType, quantize_dynamic

        quantize_dynamic(model_input=path, model_output=path + ".quant", weight_type=QuantType.QInt8)
        if os.path.exists(path + ".quant"):
            os.replace(path + ".quant", path)
            print("Successfully dynamically quantized exported GNN model to INT8.")
    except Exception as err:  # quantisation is optional: the float file is a valid export
        print(f"WARNING: Could not quantize ONNX model to INT8: {err}. Proceeding with FP32 model.")
