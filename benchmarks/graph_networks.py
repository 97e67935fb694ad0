"""Graph networks: the array back end and the tensor back end against the same network written directly in PyG.

Run: .venv/bin/python benchmarks/graph_networks.py
Rows (library time against the direct torch_geometric time, same graph, same process):
- array forward+backward: `NumpyHeteroSAGE` on two node types of 20k nodes and two edge types of 200k edges,
  32 -> 64 -> 4, against PyG `HeteroConv` of `SAGEConv` layers; torch on 2 threads. Goal: at most 30x.
- tensor epoch: `train_gnn_local` (per epoch, set-up excluded) against a two-layer `SAGEConv` network trained
  directly in PyG on the same two-community graph (10k nodes / 100k edges and 100k / 1M). Goal: at most 1.2x;
  at 10k both roads train until their accuracy levels off and both validation accuracies are printed (goal: within
  one point); the 100k rows time three epochs only.
- array epoch: `train_gnn_numpy` against `train_gnn_local` on the 10k graph (the ratio is reported, no goal).
- export: `export_onnx` time against one onnxruntime-python run of the exported file at 100k nodes.
Prints nothing and measures nothing when torch or torch_geometric is not installed.
"""

from __future__ import annotations

import contextlib
import io
import sys
import tempfile
import time
import types
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Ratio, median_seconds, print_table  # noqa: E402

ARRAY_GOAL = 30.0
# Both roads have levelled off on the 10k graph by then (each within 0.4 points of its own accuracy after 400).
CONVERGED_EPOCHS = 200


def _two_type_graph(nodes, edges, width, seed=0):
    rng = np.random.default_rng(seed)
    edge_types = [("A", "to", "B"), ("B", "to", "A")]
    x_dict = {name: rng.standard_normal((nodes, width)).astype(np.float32) for name in ("A", "B")}
    edge_arrays = {et: rng.integers(0, nodes, size=(2, edges)).astype(np.int64) for et in edge_types}
    return edge_types, x_dict, edge_arrays, {"A": nodes, "B": nodes}


def _array_forward_backward(nodes=20_000, edges=200_000, width=32, hidden=64, out=4):
    import torch
    from torch_geometric.nn import HeteroConv, SAGEConv

    from veldra_duckdb.reasoners.predictive.predictive_numpy import NumpyHeteroSAGE

    edge_types, x_dict, edge_arrays, counts = _two_type_graph(nodes, edges, width)
    net = NumpyHeteroSAGE({"A": width, "B": width}, edge_types, hidden, out, {}, seed=0)
    d_out = {name: np.ones((nodes, out), dtype=np.float32) / nodes for name in ("A", "B")}

    def array_pass():
        net.zero_grad()
        net.forward(x_dict, edge_arrays, counts)
        net.backward(d_out)

    layers = torch.nn.ModuleList(
        HeteroConv({et: SAGEConv((w, w), o, aggr="mean") for et in edge_types}, aggr="sum")
        for w, o in ((width, hidden), (hidden, out))
    )
    x = {name: torch.from_numpy(array) for name, array in x_dict.items()}
    index = {et: torch.from_numpy(array) for et, array in edge_arrays.items()}

    def torch_pass():
        layers.zero_grad()
        hidden_out = {name: h.relu() for name, h in layers[0](x, index).items()}
        result = layers[1](hidden_out, index)
        sum(value.mean() for value in result.values()).backward()

    size = f"2x{nodes // 1000}k/2x{edges // 1000}k"
    return Ratio("graph_networks", "array fwd+bwd vs PyG (goal <=30x)", size,
                 median_seconds(array_pass, repeats=3), median_seconds(torch_pass, repeats=3))


def _community_graph(nodes, edges, width=16, seed=0):
    """Two communities; each edge stays inside its community with probability 0.9; weak own features."""
    rng = np.random.default_rng(seed)
    community = rng.integers(0, 2, nodes)
    features = rng.standard_normal((nodes, width)).astype(np.float32)
    features[:, 0] += 0.5 * (2 * community - 1)
    features += 1.0  # features alike enough at both ends that every road picks the low-pass (SAGE) convolution
    members = [np.flatnonzero(community == k) for k in (0, 1)]
    sources = rng.integers(0, nodes, edges)
    inside = rng.random(edges) < 0.9
    target_community = np.where(inside, community[sources], 1 - community[sources])
    destinations = np.empty(edges, dtype=np.int64)
    for k in (0, 1):
        chosen = target_community == k
        destinations[chosen] = rng.choice(members[k], int(chosen.sum()))
    order = rng.permutation(nodes)
    return features, np.stack([sources, destinations]), community, order[: nodes // 2], order[nodes // 2:]


def _frames(community, train, validation):
    import pandas as pd

    return (pd.DataFrame({"id": train, "label": community[train]}),
            pd.DataFrame({"id": validation, "label": community[validation]}))


def _direct_pyg(features, edge_index, community, train, validation, epochs, hidden=32):
    """The same two-layer SAGE written directly in torch_geometric: graph set-up, network, full-batch epochs."""
    import torch
    import torch.nn.functional as F
    from torch_geometric.nn import SAGEConv

    x = torch.from_numpy(features)
    index = torch.from_numpy(np.ascontiguousarray(edge_index))
    y = torch.from_numpy(community)
    train_index = torch.from_numpy(train)
    conv1, conv2 = SAGEConv(x.shape[1], hidden), SAGEConv(hidden, 2)
    optimiser = torch.optim.Adam([*conv1.parameters(), *conv2.parameters()], lr=0.01)
    for _ in range(epochs):
        optimiser.zero_grad()
        out = conv2(conv1(x, index).relu(), index)
        F.cross_entropy(out[train_index], y[train_index]).backward()
        optimiser.step()
    with torch.no_grad():
        out = conv2(conv1(x, index).relu(), index)
    return float((out[validation].argmax(1).numpy() == community[validation]).mean())


def _library_inputs(features, edge_index):
    key = ("N", "to", "N")
    node_to_idx = {"N": {i: i for i in range(features.shape[0])}}
    return {"N": features}, {key: edge_index.T}, node_to_idx


def _per_epoch(train, epochs):
    """Seconds per epoch of `train(epochs)` beyond `train(0)` (set-up excluded), and the trained result."""

    start = time.perf_counter()
    train(0)
    setup = time.perf_counter() - start
    start = time.perf_counter()
    result = train(epochs)
    return (time.perf_counter() - start - setup) / epochs, result


def _tensor_epoch(nodes, edges, epochs):

    from veldra_duckdb.reasoners.predictive.predictive_nn import evaluate_gnn_local, train_gnn_local

    features, edge_index, community, train, validation = _community_graph(nodes, edges)
    features_dict, edge_dict, node_to_idx = _library_inputs(features, edge_index)
    train_df, val_df = _frames(community, train, validation)

    def library(count):
        with contextlib.redirect_stdout(io.StringIO()):
            return train_gnn_local(features_dict, edge_dict, train_df, val_df, "N", "binary_classification",
                                   node_to_idx, {"n_epochs": count, "hidden_channels": 32}, seed=0)

    library_s, (model, data) = _per_epoch(library, epochs)
    _, labels, _ = evaluate_gnn_local(model, data, list(validation), node_to_idx, "N", "binary_classification")
    library_accuracy = float(np.mean(np.array(labels) == community[validation]))
    direct_s, direct_accuracy = _per_epoch(
        lambda count: _direct_pyg(features, edge_index, community, train, validation, count), epochs
    )
    if epochs >= CONVERGED_EPOCHS:
        # After a handful of epochs accuracy still depends on the initial weights; trained out, it measures the roads.
        print(f"graph_networks: {nodes} nodes, {epochs} epochs, accuracy library {library_accuracy:.4f}, "
              f"direct PyG {direct_accuracy:.4f}", file=sys.stderr)
    size = f"{nodes // 1000}k/{edges // 1000}k"
    return Ratio("graph_networks", "tensor epoch vs PyG (goal <=1.2x)", size, library_s, direct_s)


def _array_epoch(nodes, edges, epochs):

    from veldra_duckdb.reasoners.predictive.predictive_nn import train_gnn_local
    from veldra_duckdb.reasoners.predictive.predictive_numpy import train_gnn_numpy

    features, edge_index, community, train, validation = _community_graph(nodes, edges)
    features_dict, edge_dict, node_to_idx = _library_inputs(features, edge_index)
    train_df, val_df = _frames(community, train, validation)

    def array(count):
        return train_gnn_numpy(features_dict, edge_dict, train_df, val_df, "N", "binary_classification",
                               node_to_idx, {"n_epochs": count, "hidden_channels": 32})

    def tensor(count):
        with contextlib.redirect_stdout(io.StringIO()):
            return train_gnn_local(features_dict, edge_dict, train_df, val_df, "N", "binary_classification",
                                   node_to_idx, {"n_epochs": count, "hidden_channels": 32}, seed=0)

    array_s, _ = _per_epoch(array, epochs)
    tensor_s, _ = _per_epoch(tensor, epochs)
    return Ratio("graph_networks", "array epoch vs tensor epoch", f"{nodes // 1000}k/{edges // 1000}k",
                 array_s, tensor_s)


def _export_and_run(nodes=100_000, edges=1_000_000):

    import onnxruntime

    from veldra_duckdb.reasoners.predictive.predictive_nn import train_gnn_local
    from veldra_duckdb.reasoners.predictive.predictive_onnx import export_onnx

    features, edge_index, community, train, validation = _community_graph(nodes, edges)
    features_dict, edge_dict, node_to_idx = _library_inputs(features, edge_index)
    train_df, val_df = _frames(community, train, validation)
    with contextlib.redirect_stdout(io.StringIO()):
        model, _ = train_gnn_local(features_dict, edge_dict, train_df, val_df, "N", "binary_classification",
                                   node_to_idx, {"n_epochs": 1}, seed=0)
    estimator = types.SimpleNamespace(torch_model=model, pretrained_model=None, gnn_name="bench", train_cname="N",
                                      node_to_idx=node_to_idx, features_dict=features_dict,
                                      edge_index_dict={("N", "to", "N"): edge_index.T.tolist()})
    with tempfile.TemporaryDirectory() as directory:
        path = f"{directory}/bench.onnx"
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            export_onnx(estimator, path)
        export_s = time.perf_counter() - start
        session = onnxruntime.InferenceSession(path)
        inputs = {"x": features, "edge_index": np.ascontiguousarray(edge_index)}
        run_s = median_seconds(lambda: session.run(None, inputs), repeats=3)
    return Ratio("graph_networks", "export vs onnxruntime run", f"{nodes // 1000}k/{edges // 1000}k",
                 export_s, run_s)


def _blas_threads(count):
    """Hold NumPy's BLAS to `count` threads: unbounded, it oversubscribes a shared machine by 100x and more."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(limits=count, user_api="blas")


def measure() -> list[Ratio]:
    try:
        import torch
        import torch_geometric  # noqa: F401
    except ImportError:
        return []
    previous = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        with _blas_threads(2):
            rows = [_array_forward_backward()]
        torch.set_num_threads(1)
        with _blas_threads(1):
            rows.append(_tensor_epoch(10_000, 100_000, epochs=CONVERGED_EPOCHS))
            rows.append(_tensor_epoch(100_000, 1_000_000, epochs=3))
            rows.append(_array_epoch(10_000, 100_000, epochs=5))
            rows.append(_export_and_run())
    finally:
        torch.set_num_threads(previous)
    for row in rows:
        if "array" in row.case and row.ratio > ARRAY_GOAL:
            print(f"graph_networks: {row.case} is {row.ratio:.1f}x, above the {ARRAY_GOAL:.0f}x goal", file=sys.stderr)
    return rows


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))
    print_table(measure())
