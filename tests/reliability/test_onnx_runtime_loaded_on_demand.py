"""A model starts without ONNX Runtime's Python module; the engine still knows where the runtime's library is."""

import os

import pytest

from reliability_helpers import run_child

_START = """
from veldra_duckdb import Model

model = Model()
print("onnxruntime" in sys.modules)
print(model.con.execute("SELECT current_setting('vesk_onnxruntime_override_path')").fetchone()[0])
"""


def test_a_model_starts_without_importing_onnx_runtime():
    pytest.importorskip("onnxruntime")
    done = run_child(_START)
    assert done.returncode == 0, done.stderr[-3000:]
    imported, library = done.stdout.splitlines()[-2:]
    assert imported == "False"
    assert os.path.isfile(library) and "onnxruntime" in os.path.basename(library)
