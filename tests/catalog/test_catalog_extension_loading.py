"""Loading the engine (and the outside tabular extension) from the candidate locations, and the post-load setup."""

import os
import sys
import types
from pathlib import Path

import pytest

from veldra_duckdb import model_connection
from veldra_duckdb.compiler import catalog_sync, vesk_join_optimizer

from catalog_helpers import unsigned_connection

RELEASE = "build/release/extension/vesk/vesk.duckdb_extension"
DEBUG = "build/debug/extension/vesk/vesk.duckdb_extension"


class LoaderConnection:
    """Records statements; a LOAD by path succeeds only for paths in ``loadable``."""

    def __init__(self, loadable=(), by_name=False, failing=()):
        self.loadable = {str(p) for p in loadable}
        self.by_name = by_name
        self.failing = failing
        self.statements = []

    def execute(self, sql, *args):
        self.statements.append(sql)
        if any(sql.startswith(prefix) for prefix in self.failing):
            raise RuntimeError(f"refused: {sql}")
        if sql.startswith("LOAD '"):
            path = sql[len("LOAD '"):-2].replace("''", "'")
            if path not in self.loadable:
                raise RuntimeError("not a DuckDB extension")
        elif sql in ("LOAD vesk;", "LOAD anofox_tabfm;", "INSTALL anofox_tabfm FROM community;") and not self.by_name:
            raise RuntimeError("extension not found")


class Model:
    def __init__(self, con):
        self.con = con


def _touch(path):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"not an extension")
    return path


@pytest.fixture
def layout(tmp_path, monkeypatch, in_dir):
    """A working directory and a source tree of its own (package dir two levels below the root)."""
    root = tmp_path / "tree"
    package = root / "src" / "veldra_duckdb"
    package.mkdir(parents=True)
    monkeypatch.setattr(model_connection, "_package_dir", lambda: str(package))
    monkeypatch.setattr(model_connection, "_resolve_onnxruntime_lib_path", lambda: None)
    cwd = in_dir(tmp_path / "work dir")
    monkeypatch.delenv("VESK_EXTENSION_PATH", raising=False)
    return types.SimpleNamespace(cwd=cwd, root=root, package=package, named=tmp_path / "elsewhere")


def test_nothing_anywhere_prints_one_line_and_runs_no_setup(layout, capsys):
    con = LoaderConnection()
    epoch = catalog_sync._SYNC_EPOCH[0]
    assert model_connection.load_vesk_extension(Model(con)) is False
    assert capsys.readouterr().out == "Error loading vesk: extension not found\n"
    assert con.statements == ["LOAD vesk;"]
    assert catalog_sync._SYNC_EPOCH[0] == epoch


@pytest.mark.parametrize(
    "present, loadable, expected_lines",
    [
        # loadable files under the working directory are never tried: the load by name runs
        ({"cwd": [RELEASE, DEBUG]}, None, []),
        # a good file under the working directory and one in the package directory: the package's
        ({"cwd": [RELEASE], "package": ["vesk.duckdb_extension"]}, "package:vesk.duckdb_extension",
         ["LOADED VESK FROM: {package}/vesk.duckdb_extension"]),
        # the package directory comes before the source-tree root
        ({"root": [RELEASE], "package": ["vesk.duckdb_extension"]}, "package:vesk.duckdb_extension",
         ["LOADED VESK FROM: {package}/vesk.duckdb_extension"]),
        # a broken package copy: the source tree's debug build after it
        ({"root": [DEBUG], "package": ["vesk.duckdb_extension"]}, "root:" + DEBUG,
         ["Error loading {package}/vesk.duckdb_extension: not a DuckDB extension",
          "LOADED VESK FROM: {root}/" + DEBUG]),
        # nothing loads from files: the load by name does
        ({"root": [DEBUG]}, None, ["Error loading {root}/" + DEBUG + ": not a DuckDB extension"]),
        # a path the user names comes after the package's own places
        ({"named": ["my engine.duckdb_extension"]}, "named:my engine.duckdb_extension",
         ["LOADED VESK FROM: {named}/my engine.duckdb_extension"]),
        ({"named": ["my engine.duckdb_extension"], "root": [RELEASE]}, "root:" + RELEASE,
         ["LOADED VESK FROM: {root}/" + RELEASE]),
    ],
)
def test_candidates_are_tried_in_order(layout, monkeypatch, capsys, present, loadable, expected_lines):
    places = {"cwd": layout.cwd, "root": layout.root, "package": layout.package, "named": layout.named}
    for rel in present.get("named", []):
        monkeypatch.setenv("VESK_EXTENSION_PATH", str(layout.named / rel))
    for place, files in present.items():
        for rel in files:
            _touch(places[place] / rel)
    good = []
    if loadable:
        place, rel = loadable.split(":", 1)
        good.append(places[place] / rel)
    con = LoaderConnection(loadable=good, by_name=loadable is None)
    epoch = catalog_sync._SYNC_EPOCH[0]

    assert model_connection.load_vesk_extension(Model(con)) is True

    out = capsys.readouterr().out.splitlines()
    assert out == [line.format(**places) for line in expected_lines]
    loads = [s for s in con.statements if s.startswith("LOAD")]
    assert loads[-1] == ("LOAD vesk;" if loadable is None else f"LOAD '{good[0]}';")
    assert con.statements[len(loads):] == ["SELECT vesk_clear_catalog();", "SET enable_vesk_join = true;"]
    assert catalog_sync._SYNC_EPOCH[0] == epoch + 1


def test_quote_in_named_path(layout, tmp_path, monkeypatch, capsys):
    target = _touch(tmp_path / "it's here" / "vesk.duckdb_extension")
    monkeypatch.setenv("VESK_EXTENSION_PATH", str(target))
    con = LoaderConnection(loadable=[target])
    assert model_connection.load_vesk_extension(Model(con))
    assert con.statements[0] == "LOAD '" + str(target).replace("'", "''") + "';"
    assert capsys.readouterr().out.splitlines()[0] == f"LOADED VESK FROM: {target}"


def test_real_engine_after_a_broken_candidate(layout, tmp_path, in_dir, built_engine, capsys):
    in_dir(tmp_path / "o'brien")
    broken = _touch(layout.package / "vesk.duckdb_extension")
    real = _touch(layout.root / RELEASE)
    real.write_bytes(built_engine.read_bytes())
    con = unsigned_connection()
    assert model_connection.load_vesk_extension(Model(con))
    out = capsys.readouterr().out.splitlines()
    assert out[0].split(": ")[0] == f"Error loading {broken}"
    assert out[1] == f"LOADED VESK FROM: {real}"
    assert con.execute("SELECT vesk_clear_catalog()").fetchall()


# -- post-load setup -----------------------------------------------------------

@pytest.mark.parametrize(
    "switch, onnx_path, failing, expected_statements, expected_warnings",
    [
        (False, None, (), ["SELECT vesk_clear_catalog();", "SET enable_vesk_join = false;"], []),
        (1, "/opt/ort/lib's/libonnxruntime.so.1",
         (), ["SELECT vesk_clear_catalog();", "SET enable_vesk_join = true;",
              "SET vesk_onnxruntime_override_path = '/opt/ort/lib''s/libonnxruntime.so.1';"], []),
        (True, "/x/libonnxruntime.so.1", ("SELECT vesk_clear_catalog", "SET vesk_onnx"),
         ["SELECT vesk_clear_catalog();", "SET enable_vesk_join = true;",
          "SET vesk_onnxruntime_override_path = '/x/libonnxruntime.so.1';"],
         ["WARNING: vesk_clear_catalog() failed after loading vesk: refused: SELECT vesk_clear_catalog();",
          "WARNING: setting vesk_onnxruntime_override_path failed after loading vesk: "
          "refused: SET vesk_onnxruntime_override_path = '/x/libonnxruntime.so.1';"]),
        (True, RuntimeError("bad runtime"), ("SET enable_vesk_join",),
         ["SELECT vesk_clear_catalog();", "SET enable_vesk_join = true;"],
         ["WARNING: setting enable_vesk_join failed after loading vesk: refused: SET enable_vesk_join = true;",
          "WARNING: setting vesk_onnxruntime_override_path failed after loading vesk: bad runtime"]),
    ],
)
def test_post_load_steps_are_each_guarded(monkeypatch, capsys, switch, onnx_path, failing,
                                          expected_statements, expected_warnings):
    def resolve():
        if isinstance(onnx_path, Exception):
            raise onnx_path
        return onnx_path

    monkeypatch.setattr(model_connection, "_resolve_onnxruntime_lib_path", resolve)
    monkeypatch.setattr(vesk_join_optimizer, "_is_vesk_join_enabled", vesk_join_optimizer._is_vesk_join_enabled)
    vesk_join_optimizer.enable_vesk_join(switch)
    assert vesk_join_optimizer.is_vesk_join_enabled() is switch
    con = LoaderConnection(failing=failing)
    epoch = catalog_sync._SYNC_EPOCH[0]
    model_connection._post_load_vesk_extension(Model(con))
    assert con.statements == expected_statements
    assert capsys.readouterr().out.splitlines() == expected_warnings
    assert catalog_sync._SYNC_EPOCH[0] == epoch + 1


# -- ONNX Runtime library resolution --------------------------------------------

@pytest.fixture
def fake_ort(tmp_path, monkeypatch):
    package = tmp_path / "site" / "onnxruntime"
    (package / "capi").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    module = types.ModuleType("onnxruntime")
    module.__file__ = str(package / "__init__.py")
    monkeypatch.setitem(sys.modules, "onnxruntime", module)
    maps = tmp_path / "maps"
    maps.write_text("")
    monkeypatch.setattr(model_connection, "_PROC_MAPS", str(maps))
    return types.SimpleNamespace(package=package, capi=package / "capi", maps=maps, tmp=tmp_path)


def _map_line(path):
    return f"7f00-7f01 r-xp 00000000 08:01 1234    {path}\n"


def test_onnxruntime_not_installed(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    assert model_connection._resolve_onnxruntime_lib_path() is None


def test_mapped_library_inside_the_package_is_returned_as_mapped(fake_ort):
    real = _touch(fake_ort.capi / "libonnxruntime.so.1.20")
    alias = fake_ort.tmp / "alias"
    alias.symlink_to(fake_ort.capi)
    outside = _touch(fake_ort.tmp / "other" / "libonnxruntime.so.1.9")
    fake_ort.maps.write_text(_map_line(outside) + _map_line(alias / real.name))
    assert model_connection._resolve_onnxruntime_lib_path() == str(alias / real.name)


@pytest.mark.parametrize(
    "files, links, expected",
    [
        (["libonnxruntime.so.1.20"], ["libonnxruntime.so.1"], "libonnxruntime.so.1.20"),
        ([], ["libonnxruntime.so.2", "libonnxruntime.so.1"], "libonnxruntime.so.1"),
        (["libonnxruntime.1.20.dylib"], [], "libonnxruntime.1.20.dylib"),
        ([], [], None),
    ],
)
def test_package_directory_strategy(fake_ort, files, links, expected):
    # A library mapped from outside the package never decides.
    outside = _touch(fake_ort.tmp / "vendored" / "libonnxruntime.so.1.9")
    fake_ort.maps.write_text(_map_line(outside))
    for name in files:
        _touch(fake_ort.capi / name)
    target = _touch(fake_ort.tmp / "real.so")
    for name in links:
        (fake_ort.capi / name).symlink_to(target)
    result = model_connection._resolve_onnxruntime_lib_path()
    assert result == (None if expected is None else str(fake_ort.capi / expected))


def test_missing_process_map_falls_back_to_the_package_directory(fake_ort, monkeypatch):
    monkeypatch.setattr(model_connection, "_PROC_MAPS", str(fake_ort.tmp / "no-such-file"))
    lib = _touch(fake_ort.capi / "libonnxruntime.so.1.20")
    assert model_connection._resolve_onnxruntime_lib_path() == str(lib)


# -- outside tabular-model extension ----------------------------------------------

TABFM = "third_party/anofox_tabfm_extension/anofox_tabfm.duckdb_extension"
TABFM_FAILED = (
    "Error loading anofox_tabfm (needed for TabICL predictive reasoning): extension not found. "
    "Set VESK_ANOFOX_TABFM_PATH to the path of an anofox_tabfm.duckdb_extension file, or check network access to "
    "DuckDB's community extension repository."
)


TABFM_NOT_OPTED_IN = (
    "Error loading anofox_tabfm (needed for TabICL predictive reasoning): no local build found. Set "
    "VESK_ANOFOX_TABFM_PATH to the path of an anofox_tabfm.duckdb_extension file, or set "
    "VESK_ANOFOX_TABFM_INSTALL=1 to install it from DuckDB's community extension repository."
)


@pytest.mark.parametrize(
    "present, loadable, by_name, result, expected_lines",
    [
        ({}, None, True, True, ["LOADED ANOFOX_TABFM FROM: community extension repository"]),
        ({"package": "anofox_tabfm.duckdb_extension"}, "package", False, True,
         ["LOADED ANOFOX_TABFM FROM: {package}/anofox_tabfm.duckdb_extension"]),
        # A file under the working directory is never loaded: only the source tree and the package directory count.
        ({"cwd": TABFM}, None, True, True, ["LOADED ANOFOX_TABFM FROM: community extension repository"]),
        ({"root": TABFM}, "root", False, True, ["LOADED ANOFOX_TABFM FROM: {root}/" + TABFM]),
        ({}, None, False, False, [TABFM_FAILED]),
    ],
)
def test_tabular_extension_loading(layout, capsys, monkeypatch, present, loadable, by_name, result, expected_lines):
    monkeypatch.setenv("VESK_ANOFOX_TABFM_INSTALL", "1")
    places = {"cwd": layout.cwd, "root": layout.root, "package": layout.package}
    for place, rel in present.items():
        _touch(places[place] / rel)
    good = [places[loadable] / present[loadable]] if loadable else []
    con = LoaderConnection(loadable=good, by_name=by_name)
    assert model_connection.load_anofox_tabfm_extension(Model(con)) is result
    assert capsys.readouterr().out.splitlines() == [line.format(**places) for line in expected_lines]
    assert ("INSTALL anofox_tabfm FROM community;" in con.statements) is (loadable is None)


@pytest.mark.parametrize("setting", [None, "0", "yes"])
def test_tabular_extension_installs_only_when_opted_in(layout, capsys, monkeypatch, setting):
    if setting is None:
        monkeypatch.delenv("VESK_ANOFOX_TABFM_INSTALL", raising=False)
    else:
        monkeypatch.setenv("VESK_ANOFOX_TABFM_INSTALL", setting)
    con = LoaderConnection(by_name=True)
    assert model_connection.load_anofox_tabfm_extension(Model(con)) is False
    assert con.statements == []
    assert capsys.readouterr().out.splitlines() == [TABFM_NOT_OPTED_IN]


def test_tabular_extension_from_an_explicit_path(layout, capsys, monkeypatch, tmp_path):
    path = _touch(tmp_path / "elsewhere" / "tabfm.duckdb_extension")
    monkeypatch.setenv("VESK_ANOFOX_TABFM_PATH", str(path))
    monkeypatch.delenv("VESK_ANOFOX_TABFM_INSTALL", raising=False)
    con = LoaderConnection(loadable=[path])
    assert model_connection.load_anofox_tabfm_extension(Model(con)) is True
    assert capsys.readouterr().out.splitlines() == [f"LOADED ANOFOX_TABFM FROM: {path}"]
