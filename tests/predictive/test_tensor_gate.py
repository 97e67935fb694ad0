import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive import predictive_nn

BLOCKED = ("torch", "torch_geometric")


def _load_copy(monkeypatch, blocked_finder=None):
    """A second copy of the tensor back end's module, loaded while torch and torch_geometric cannot be imported."""
    for name in list(sys.modules):
        if name.split(".")[0] in BLOCKED:
            monkeypatch.setitem(sys.modules, name, None)
    for name in BLOCKED:
        monkeypatch.setitem(sys.modules, name, None)
    if blocked_finder is not None:
        for name in BLOCKED:
            monkeypatch.delitem(sys.modules, name)
        monkeypatch.setattr(sys, "meta_path", [blocked_finder, *sys.meta_path])
    name = "veldra_duckdb.reasoners.predictive.predictive_nn_blocked"
    spec = importlib.util.spec_from_file_location(name, predictive_nn.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class _FailingFinder:
    def __init__(self, error):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in BLOCKED:
            raise self.error


def test_without_torch_the_module_loads_and_every_entry_returns_empty(monkeypatch):
    module = _load_copy(monkeypatch)
    assert module.HAS_TORCH_PYG is False
    for option in (None, "cpu", "gpu", "", 3, object()):
        assert module.resolve_torch_device(option) is None
    assert module.train_gnn_local({}, {}, None, None, "A", "regression", {}, {}) == (None, None)
    assert module.evaluate_gnn_local(None, None, [1], {}, "A", "regression") == ([], [], [])
    assert module.explain_gnn_local(None, None, 1, {}, {}, "A", "regression", 5) == ([], [])
    for name in ("AdaptiveConv", "LocalHeteroSAGE", "classify_relationship_homophily", "get_hetero_conv_module"):
        assert not hasattr(module, name)
    mask, y = np.zeros(2, dtype=bool), np.zeros(2)
    module.assign_node_labels({"A": {"x": 1}}, "A", ["x"], [2.5], mask, y, True)
    assert mask.tolist() == [False, True] and y.tolist() == [0.0, 2.5]


@pytest.mark.parametrize(
    ("error", "available"),
    [(ImportError("no torch"), False), (OSError("libtorch_cpu.so: cannot open shared object file"), False)],
)
def test_a_torch_that_cannot_load_counts_as_absent(monkeypatch, error, available):
    assert _load_copy(monkeypatch, _FailingFinder(error)).HAS_TORCH_PYG is available


def test_other_failures_while_loading_torch_propagate(monkeypatch):
    with pytest.raises(RuntimeError, match="broken install"):
        _load_copy(monkeypatch, _FailingFinder(RuntimeError("broken install")))


def test_importing_the_library_and_the_array_back_end_loads_no_optional_package():
    code = textwrap.dedent(
        """
        import sys
        for name in ("torch", "torch_geometric", "onnx", "onnxruntime"):
            sys.modules[name] = None
        import veldra_duckdb
        import veldra_duckdb.reasoners.predictive
        from veldra_duckdb.reasoners.predictive import predictive_nn, predictive_numpy
        assert predictive_nn.HAS_TORCH_PYG is False
        print("ok")
        """
    )
    source_root = str(Path(predictive_nn.__file__).parents[3])
    environment = {**os.environ, "PYTHONPATH": source_root}
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=120, env=environment
    )
    assert result.stdout.strip() == "ok", result.stderr


@pytest.mark.parametrize(
    ("is_regression", "ids", "labels", "mask", "y"),
    [
        (False, [1, 2, 3], [2.9, "4", 1], [False, True, True, True], [0, 2, 4, 1]),
        (True, [1, 2, 3], [2.9, "4", 1], [False, True, True, True], [0.0, 2.9, 4.0, 1.0]),
        # missing labels leave the row alone; surplus ids are ignored; a repeated id keeps the last label
        (True, [1, 2, 3, 4], [None, float("nan"), np.datetime64("NaT")], [False] * 4, [0.0] * 4),
        (False, [1, 2, 1, 3], [5, 6, 7], [False, True, True, False], [0, 7, 6, 0]),
        # ids of other concepts never reach a row
        (False, ["other", 9], [1, 1], [False] * 4, [0] * 4),
    ],
)
def test_assign_node_labels(is_regression, ids, labels, mask, y):
    node_to_idx = {"A": {1: 1, "1": 1, 2: 2, 3: 3}, "B": {"other": 0, 9: 0}}
    got_mask = np.zeros(4, dtype=bool)
    got_y = np.zeros(4, dtype=np.float64 if is_regression else np.int64)
    predictive_nn.assign_node_labels(node_to_idx, "A", ids, labels, got_mask, got_y, is_regression)
    assert got_mask.tolist() == mask and got_y.tolist() == y


@pytest.mark.parametrize("src_cname", ["", None, "Missing"])
def test_assign_node_labels_without_a_concept_writes_nothing(src_cname):
    mask, y = np.zeros(2, dtype=bool), np.zeros(2)
    predictive_nn.assign_node_labels({"A": {1: 0}}, src_cname, [1], [1.0], mask, y, True)
    assert not mask.any()


def test_assign_node_labels_propagates_a_bad_label_after_earlier_writes():
    mask, y = np.zeros(2, dtype=bool), np.zeros(2, dtype=np.int64)
    with pytest.raises(ValueError):
        predictive_nn.assign_node_labels({"A": {1: 0, 2: 1}}, "A", [1, 2], [3, "x"], mask, y, False)
    assert mask.tolist() == [True, False] and y.tolist() == [3, 0]
