"""With enable_external_access off, the engine opens no library and no file: the ONNX Runtime setting and the
inference functions are refused in words, the same words whatever the path names."""

import shutil
import subprocess

import duckdb
import pytest

_REFUSAL = r"external access is disabled \(enable_external_access is false\)"


@pytest.fixture
def marker_library(tmp_path):
    """A shared library whose constructor, run when anything loads it, creates a marker file; (library, marker)."""
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("no C compiler to build the marker library with")
    marker = tmp_path / "constructor_ran"
    source = tmp_path / "marker.c"
    source.write_text('#include <stdio.h>\n'
                      '__attribute__((constructor)) static void mark(void) {\n'
                      f'    FILE *file = fopen("{marker}", "w");\n'
                      '    if (file) fclose(file);\n'
                      '}\n')
    library = tmp_path / "libmarker.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(library), str(source)], check=True, capture_output=True)
    return str(library), marker


def _point_runtime_at(con, library):
    con.execute("SET vesk_onnxruntime_override_path = '" + library.replace("'", "''") + "'")


def test_with_external_access_on_the_setting_loads_the_library_it_names(con, marker_library):
    library, marker = marker_library
    _point_runtime_at(con, library)
    # The library answers no ONNX Runtime API, but loading it ran its constructor: the marker shows a load.
    assert con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0] is False
    assert marker.exists()


def test_with_external_access_off_the_setting_loads_nothing(con, marker_library):
    library, marker = marker_library
    con.execute("SET enable_external_access = false")
    assert con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0] is False  # no path set: nothing to open
    _point_runtime_at(con, library)
    with pytest.raises(duckdb.Error, match="vesk_has_onnxruntime: " + _REFUSAL):
        con.execute("SELECT vesk_has_onnxruntime()").fetchall()
    assert not marker.exists()
    assert con.execute("SELECT 41 + 1").fetchone()[0] == 42  # the refusal stays with the call that was refused


_INFERENCE_CALLS = [
    pytest.param("SELECT * FROM vesk_gnn_infer(?, 'Person', 'SELECT 1', '{}', 'binary_classification')",
                 "vesk_gnn_infer", id="gnn"),
    pytest.param("SELECT * FROM vesk_onnx_quantile_regress(?, 'SELECT 1, 2', 'SELECT 3')",
                 "vesk_onnx_quantile_regress", id="quantiles"),
]


@pytest.mark.parametrize(("sql", "function"), _INFERENCE_CALLS)
def test_with_external_access_off_inference_tells_nothing_about_files(con, marker_library, tmp_path, sql, function):
    library, marker = marker_library
    existing = tmp_path / "model.onnx"
    existing.write_bytes(b"not a model, but a file")
    con.execute("SET enable_external_access = false")
    _point_runtime_at(con, library)
    messages = []
    for path in (existing, tmp_path / "absent.onnx", tmp_path):
        with pytest.raises(duckdb.Error, match=function + ": " + _REFUSAL) as refused:
            con.execute(sql, [str(path)]).fetchall()
        messages.append(str(refused.value).splitlines()[0])
    assert len(set(messages)) == 1, messages
    assert not marker.exists()


@pytest.mark.parametrize(("sql", "function"), _INFERENCE_CALLS)
def test_with_external_access_on_inference_fails_only_for_its_own_reasons(con, tmp_path, sql, function):
    with pytest.raises(duckdb.Error, match=function + ": ") as refused:
        con.execute(sql, [str(tmp_path / "absent.onnx")]).fetchall()
    assert "external access" not in str(refused.value)
