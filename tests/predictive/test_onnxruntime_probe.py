"""The engine's probe for an ONNX Runtime library it can run models with."""

from __future__ import annotations

import glob
import os

import pytest

from veldra_duckdb import Model


def _wheel_runtime():
    onnxruntime = pytest.importorskip("onnxruntime")
    found = glob.glob(os.path.join(os.path.dirname(onnxruntime.__file__), "capi", "libonnxruntime.so*"))
    if len(found) == 0:
        pytest.skip("the onnxruntime wheel ships no shared library here")
    return found[0]


@pytest.mark.parametrize("path, expected", [
    ("wheel", True),
    ("", False),
    ("/no/such/libonnxruntime.so", False),
    ("libc.so.6", False),  # loads, but is no ONNX Runtime
    ("/etc/hostname", False),  # not a library at all
])
def test_probe_answers_by_the_configured_library(path, expected):
    if path == "wheel":
        path = _wheel_runtime()
    model = Model("probe")
    con = model.con
    con.execute("SET vesk_onnxruntime_override_path = '" + path.replace("'", "''") + "'")
    assert con.execute("SELECT vesk_has_onnxruntime()").fetchall() == [(expected,)]
    assert con.execute("SELECT vesk_has_onnxruntime()").fetchall() == [(expected,)]  # cached answer
