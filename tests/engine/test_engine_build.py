import shutil
import subprocess
import sys
from pathlib import Path

import duckdb
import pytest

_ROOT = Path(__file__).resolve().parents[2]
_ENGINE = _ROOT / "extension" / "vesk"
_FOOTER_SCRIPT = _ENGINE / "scripts" / "append_metadata.py"
_HEADERS_MODULE = _ENGINE / "cmake" / "DuckDBHeaders.cmake"


def _footer_fields(data):
    # The metadata: the 256 bytes before the 256-byte signature, eight 32-byte fields in reverse order.
    metadata = data[-512:-256]
    fields = [metadata[i : i + 32].rstrip(b"\0").decode() for i in range(0, 256, 32)]
    return list(reversed(fields))


def _append_footer(source, output):
    subprocess.run(
        [sys.executable, str(_FOOTER_SCRIPT), "--input", str(source), "--output", str(output),
         "--platform", "linux_amd64", "--duckdb-version", "v1.5.4", "--extension-version", "v0.1.0",
         "--abi-type", "C_STRUCT_UNSTABLE"],
        check=True,
    )


def test_footer_is_appended_once_even_over_leftovers(tmp_path):
    source = tmp_path / "vesk.so"
    source.write_bytes(b"\x7fELF body")
    output = tmp_path / "vesk.duckdb_extension"
    (tmp_path / "vesk.duckdb_extension.tmp").write_bytes(b"interrupted run")
    _append_footer(source, output)
    first = output.read_bytes()
    _append_footer(source, output)
    assert output.read_bytes() == first
    assert first.startswith(b"\x7fELF body")
    assert _footer_fields(first) == ["4", "linux_amd64", "v1.5.4", "v0.1.0", "C_STRUCT_UNSTABLE", "", "", ""]
    assert not (tmp_path / "vesk.duckdb_extension.tmp").exists()


def test_built_extension_footer_names_the_pinned_duckdb_version(extension_path):
    fields = _footer_fields(Path(extension_path).read_bytes())
    assert fields[0] == "4"
    assert fields[2] == f"v{duckdb.__version__}"
    assert fields[4] == "C_STRUCT_UNSTABLE"


@pytest.fixture
def header_project(tmp_path):
    """A project that includes the header module, with a copy of the repository's header cache."""
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(headers NONE)\n"
        f'include("{_HEADERS_MODULE.as_posix()}")\nmessage(STATUS "headers at ${{VESK_DUCKDB_INCLUDE_DIR}}")\n'
    )
    cache = _ROOT / "build" / "duckdb-1.5.4" / "include"
    if not (cache / ".sdist-sha256").is_file():
        pytest.fail(f"The header cache {cache} is missing; build the engine first with `make engine`.")
    shutil.copytree(cache, tmp_path / "build" / "duckdb-1.5.4" / "include")
    return tmp_path


def _configure(project, build_dir):
    done = subprocess.run(
        ["cmake", "-S", str(project), "-B", str(project / build_dir)], capture_output=True, text=True, check=True
    )
    return done.stdout + done.stderr


def test_complete_header_cache_is_reused_by_every_configure(header_project):
    for build_dir in ("build/release", "build/release", "build/wheel"):
        output = _configure(header_project, build_dir)
        assert "Downloading" not in output
        assert f"headers at {header_project / 'build' / 'duckdb-1.5.4' / 'include'}" in output
