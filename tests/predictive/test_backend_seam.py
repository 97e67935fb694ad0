"""Each graph-network back end trains, predicts and explains with the other's module unloadable."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from veldra_duckdb.reasoners.predictive import predictive_backend

_PACKAGE = "veldra_duckdb.reasoners.predictive."

_GRAPH = """
import numpy as np
import pandas as pd

features = {"A": np.eye(4, dtype=np.float32)}
edges = {("A", "to", "A"): [(0, 1), (1, 2), (2, 3), (3, 0), (1, 0), (2, 1), (3, 2), (0, 3)]}
node_to_idx = {"A": {i: i for i in range(4)}}
idx_to_node = {"A": {i: i for i in range(4)}}
train = pd.DataFrame({"id": [0, 1, 2, 3], "y": [0, 1, 0, 1]})
val = pd.DataFrame({"id": [], "y": []})
"""

_ARRAY_ROAD = """
from veldra_duckdb.reasoners.predictive import predictive_logic_numpy as logic, predictive_numpy as pn

model, state = pn.train_gnn_numpy(features, edges, train, val, "A", "binary_classification", node_to_idx,
                                  {"n_epochs": 2}, logic_losses=[logic._Probs()])
probs, labels, values = pn.evaluate_gnn_numpy(model, state, [0, 1, 9], node_to_idx, "A", "binary_classification")
assert len(probs) == 3 and (probs[2], labels[2], values[2]) == (0.0, 0, 0.0)
assert all(0.0 < p < 1.0 for p in probs[:2])
node_weights, edge_weights = pn.explain_gnn_numpy(model, state, 0, node_to_idx, idx_to_node, "A",
                                                  "binary_classification", 2)
assert 0 < len(edge_weights) <= 2 and len(node_weights) == 2 * len(edge_weights)
"""

_TENSOR_ROAD = """
from veldra_duckdb.reasoners.predictive import predictive_nn as nn

assert nn.HAS_TORCH_PYG
model, data = nn.train_gnn_local(features, edges, train, val, "A", "binary_classification", node_to_idx,
                                 {"n_epochs": 2}, seed=0)
probs, labels, values = nn.evaluate_gnn_local(model, data, [0, 1, 9], node_to_idx, "A", "binary_classification")
assert len(probs) == 3 and (probs[2], labels[2], values[2]) == (0.0, 0, 0.0)
node_weights, edge_weights = nn.explain_gnn_local(model, data, 0, node_to_idx, idx_to_node, "A",
                                                  "binary_classification", 2)
assert 0 < len(edge_weights) <= 2 and len(node_weights) == 2 * len(edge_weights)
"""


def _run_without(blocked, road):
    prelude = "import sys\n" + "".join(f"sys.modules[{_PACKAGE + name!r}] = None\n" for name in blocked)
    code = prelude + textwrap.dedent(_GRAPH) + textwrap.dedent(road) + 'print("ok")\n'
    source_root = str(Path(predictive_backend.__file__).parents[3])
    # One compute thread, as the in-process tests use: a busy machine starves a thread pool that spins.
    environment = {**os.environ, "PYTHONPATH": source_root, "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    # A small graph: the child's address space is capped all the same.
    capped = "import resource; resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))\n"
    result = subprocess.run([sys.executable, "-c", capped + code], capture_output=True, text=True, timeout=300,
                            env=environment)
    assert result.stdout.strip().endswith("ok"), result.stderr


def test_the_array_back_end_needs_neither_the_tensor_back_end_nor_its_logic():
    _run_without(("predictive_nn", "predictive_logic"), _ARRAY_ROAD)


def test_the_tensor_back_end_needs_neither_the_array_back_end_nor_its_logic():
    pytest.importorskip("torch")
    pytest.importorskip("torch_geometric")
    _run_without(("predictive_numpy", "predictive_logic_numpy"), _TENSOR_ROAD)
