import os
import sys

if os.environ.get("VESK_BLOCK_TORCH") == "1":
    # Runs the suite as on a machine without the optional graph libraries: every import of them fails.
    for _name in ("torch", "torch_geometric", "onnx", "onnxruntime", "onnxscript"):
        sys.modules[_name] = None

import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive import predictive_numpy


@pytest.fixture
def float64_layers(monkeypatch):
    """Build the array layers in double precision, so finite differences resolve their gradients."""
    monkeypatch.setattr(predictive_numpy, "_DTYPE", np.float64)


@pytest.fixture
def torch_one_thread():
    torch = pytest.importorskip("torch")
    pytest.importorskip("torch_geometric")
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    yield torch
    torch.set_num_threads(previous)
