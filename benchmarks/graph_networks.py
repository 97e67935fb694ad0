"""Graph networks: the array back end and the tensor back end against the same network written directly in PyG.

Run: .venv/bin/python benchmarks/graph_networks.py
Rows (library time against the direct torch_geometric time, same graph, same process):
- array forward+backward: `NumpyHeteroSAGE` on two node types of 20k nodes and two edge types of 200k edges,
  32 -> 64 -> 4, against PyG `HeteroConv` of `SAGEConv` layers; torch on 2 threads. Goal: at most 30x.
Prints nothing and measures nothing when torch or torch_geometric is not installed.
"""

from __future__ import annotations

import contextlib
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from harness import Ratio, median_seconds, print_table  # noqa: E402

ARRAY_GOAL = 30.0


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
    finally:
        torch.set_num_threads(previous)
    for row in rows:
        if "array" in row.case and row.ratio > ARRAY_GOAL:
            print(f"graph_networks: {row.case} is {row.ratio:.1f}x, above the {ARRAY_GOAL:.0f}x goal", file=sys.stderr)
    return rows


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))
    print_table(measure())
