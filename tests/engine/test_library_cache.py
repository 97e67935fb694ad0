"""The per-user cache of built libraries: what it hands back, what it refuses, and its keys."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

_ENGINE = Path(__file__).resolve().parents[2] / "extension" / "vesk"
_SCRIPT = _ENGINE / "scripts" / "library_cache.py"
_CACHE_MODULE = _ENGINE / "cmake" / "LibraryCache.cmake"
_KEY = "ab" * 32


def _run(*args):
    return subprocess.run([sys.executable, str(_SCRIPT), *map(str, args)], capture_output=True, text=True)


def _store(root, library, key=_KEY):
    return _run("store", "--root", root, "--key", key, "--library", library)


def _fetch(root, output, key=_KEY):
    return _run("fetch", "--root", root, "--key", key, "--output", output)


@pytest.fixture
def stored(tmp_path):
    """A cache root holding one entry, and the library it was made from."""
    library = tmp_path / "built" / "libsolver.a"
    library.parent.mkdir()
    library.write_bytes(b"!<arch>\n" + bytes(range(256)) * 64)
    root = tmp_path / "home" / ".cache" / "vesk" / "libraries"
    assert _store(root, library).returncode == 0
    return root, library


def test_stored_library_comes_back_unchanged_in_another_build(stored, tmp_path):
    root, library = stored
    output = tmp_path / "clone" / "build" / "libhighs_static.a"
    done = _fetch(root, output)
    assert done.returncode == 0, done.stdout
    assert output.read_bytes() == library.read_bytes()
    # Nobody but the owner may write to the cache or its entry.
    for path in (root, root / _KEY, root / _KEY / "library.a"):
        assert path.stat().st_mode & 0o022 == 0
    assert [p.name for p in root.iterdir()] == [_KEY]


def test_missing_entry_is_a_miss(stored, tmp_path):
    root, _ = stored
    output = tmp_path / "out.a"
    done = _fetch(root, output, key="cd" * 32)
    assert done.returncode == 1
    assert not output.exists()


def _alter_library(root):
    (root / _KEY / "library.a").write_bytes(b"!<arch>\nsomething else")


def _open_entry(root):
    (root / _KEY).chmod(0o777)


def _open_root(root):
    root.chmod(0o757)


def _rename_manifest_key(root):
    manifest = root / _KEY / "manifest.json"
    data = json.loads(manifest.read_text())
    manifest.write_text(json.dumps({**data, "key": "cd" * 32}))


def _link_library(root):
    library = root / _KEY / "library.a"
    elsewhere = root.parent / "elsewhere.a"
    shutil.copyfile(library, elsewhere)
    library.unlink()
    library.symlink_to(elsewhere)


@pytest.mark.parametrize("spoil", [_alter_library, _open_entry, _open_root, _rename_manifest_key, _link_library])
def test_entry_that_may_not_be_this_users_work_is_not_used(stored, tmp_path, spoil):
    root, _ = stored
    spoil(root)
    output = tmp_path / "out.a"
    done = _fetch(root, output)
    assert done.returncode == 1
    assert "not used" in done.stdout
    assert not output.exists()


def test_store_replaces_a_broken_entry(stored, tmp_path):
    root, library = stored
    _alter_library(root)
    assert _store(root, library).returncode == 0
    output = tmp_path / "out.a"
    assert _fetch(root, output).returncode == 0
    assert output.read_bytes() == library.read_bytes()
    assert sorted(p.name for p in root.iterdir()) == [_KEY]


def test_a_cache_that_cannot_be_written_does_not_fail_the_build(tmp_path):
    library = tmp_path / "lib.a"
    library.write_bytes(b"!<arch>\n")
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("")
    done = _store(blocker / "libraries", library)
    assert done.returncode == 0
    assert "not cached" in done.stdout


@pytest.mark.parametrize("key", ["../escape", "AB" * 32, "ab" * 31])
def test_key_must_be_a_hash(tmp_path, key):
    done = _fetch(tmp_path, tmp_path / "out.a", key=key)
    assert done.returncode not in (0, 1)
    assert "not a SHA-256" in done.stderr


def _key_of(project: Path) -> str:
    done = subprocess.run(["cmake", "-S", str(project), "-B", str(project / "build")],
                          capture_output=True, text=True, check=True)
    return next(line.split("key=")[1] for line in done.stdout.splitlines() if "key=" in line)


def _project(path: Path, source_text: str) -> Path:
    (path / "src").mkdir(parents=True)
    (path / "src" / "solver.cpp").write_text(source_text)
    (path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.21)\nproject(keyed NONE)\n"
        f'include("{_CACHE_MODULE.as_posix()}")\n'
        'vesk_library_cache_key(_key "solver 1.0" "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/src/solver.cpp")\n'
        'message(STATUS "key=${_key}")\n'
    )
    return path


def test_key_is_shared_by_clones_and_changes_with_the_sources(tmp_path):
    if shutil.which("cmake") is None:
        pytest.skip("cmake is not installed")
    first = _key_of(_project(tmp_path / "one", "int solve() { return 1; }\n"))
    clone = _key_of(_project(tmp_path / "clone" / "two", "int solve() { return 1; }\n"))
    edited = _key_of(_project(tmp_path / "three", "int solve() { return 2; }\n"))
    assert len(first) == 64
    assert first == clone
    assert edited != first
