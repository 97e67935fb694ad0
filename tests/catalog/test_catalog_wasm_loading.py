"""The browser path, against stand-ins for the runtime's bridge modules and its dynamic loader."""

import sys
import types
from pathlib import Path

import pytest

from veldra_duckdb import model_connection, model_connection_wasm

EXT_TAIL = Path(".duckdb", "extensions", "v1.5.4", model_connection_wasm._PLATFORM_TAG, "vesk.duckdb_extension")


class JsObject:
    """Attribute bag standing in for a JavaScript object; keys keep insertion order."""

    def __init__(self, **entries):
        self.__dict__.update(entries)


class Runtime:
    def __init__(self, lib_names, already_global=False):
        self.loaded_libs = JsObject(**{name: JsObject(**{"global": already_global}) for name in lib_names})
        self.loader_calls = []
        module = JsObject(LDSO=JsObject(loadedLibsByName=self.loaded_libs))
        module.loadDynamicLibrary = lambda key, flags: self.loader_calls.append((key, flags))
        self.pyodide_js = types.ModuleType("pyodide_js")
        self.pyodide_js._module = module
        self.js = types.ModuleType("js")
        self.js.Object = JsObject(keys=lambda obj: list(vars(obj)), fromEntries="fromEntries")
        ffi = types.ModuleType("pyodide.ffi")
        ffi.to_js = lambda value, dict_converter=None: ("js-object", dict(value), dict_converter)
        self.pyodide = types.ModuleType("pyodide")
        self.pyodide.ffi = ffi
        self.ffi = ffi

    def install(self, monkeypatch):
        for name, module in [("pyodide_js", self.pyodide_js), ("js", self.js),
                             ("pyodide", self.pyodide), ("pyodide.ffi", self.ffi)]:
            monkeypatch.setitem(sys.modules, name, module)


class Connection:
    def __init__(self, fail=False):
        self.fail = fail
        self.statements = []

    def execute(self, sql, *args):
        self.statements.append(sql)
        if self.fail:
            raise RuntimeError("bad wasm module")


class Model:
    def __init__(self, con):
        self.con = con


@pytest.fixture
def browser(tmp_path, monkeypatch, in_dir):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    in_dir(tmp_path / "cwd")
    first, second = tmp_path / "site1", tmp_path / "site2"
    (first / "veldra_duckdb").mkdir(parents=True)
    second.mkdir()
    monkeypatch.setattr(sys, "path", ["", str(first), str(second)])
    runtime = Runtime(["/lib/python3.11/site-packages/numpy/core.so",
                       "/lib/python3.11/site-packages/duckdb/_duckdb.cpython-311-wasm32.so"])
    runtime.install(monkeypatch)
    return types.SimpleNamespace(home=home, first=first, second=second, runtime=runtime)


def test_running_under_wasm_is_a_runtime_probe(monkeypatch):
    monkeypatch.setitem(sys.modules, "pyodide_js", None)
    assert model_connection._running_under_wasm() is False
    monkeypatch.setitem(sys.modules, "pyodide_js", types.ModuleType("pyodide_js"))
    assert model_connection._running_under_wasm() is True


def test_first_model_promotes_copies_and_loads(browser, capsys):
    build = browser.first / "veldra_duckdb" / "vesk.duckdb_extension.wasm"
    build.write_bytes(b"\0asm-new")
    con = Connection()
    assert model_connection_wasm.load_vesk_extension_wasm(Model(con)) is True
    destination = browser.home / EXT_TAIL
    assert destination.read_bytes() == b"\0asm-new"
    assert capsys.readouterr().out == f"LOADED VESK FROM: {destination}\n"
    assert con.statements == ["LOAD vesk;"]
    key, flags = browser.runtime.loader_calls[0]
    assert key.endswith("_duckdb.cpython-311-wasm32.so")
    assert flags == ("js-object", {"global": True, "nodelete": True}, "fromEntries")


def test_second_model_neither_promotes_nor_copies(browser):
    (browser.second / "vesk.duckdb_extension.wasm").write_bytes(b"newer build")
    destination = browser.home / EXT_TAIL
    destination.parent.mkdir(parents=True)
    destination.write_bytes(b"stale copy")
    setattr(browser.runtime.loaded_libs.__dict__[
        "/lib/python3.11/site-packages/duckdb/_duckdb.cpython-311-wasm32.so"], "global", True)
    assert model_connection_wasm.load_vesk_extension_wasm(Model(Connection())) is True
    assert browser.runtime.loader_calls == []
    assert destination.read_bytes() == b"stale copy"


@pytest.mark.parametrize(
    "files, expected",
    [
        (["first/vesk.duckdb_extension.wasm", "first/veldra_duckdb/vesk.duckdb_extension.wasm"],
         "first/vesk.duckdb_extension.wasm"),
        (["second/vesk.duckdb_extension.wasm", "first/veldra_duckdb/vesk.duckdb_extension.wasm"],
         "first/veldra_duckdb/vesk.duckdb_extension.wasm"),
        (["cwd/build/" + model_connection_wasm._PLATFORM_TAG + "/extension/vesk/vesk.duckdb_extension.wasm"],
         "cwd/build/" + model_connection_wasm._PLATFORM_TAG + "/extension/vesk/vesk.duckdb_extension.wasm"),
        ([], None),
    ],
)
def test_search_order(browser, tmp_path, files, expected):
    (tmp_path / "vesk.duckdb_extension.wasm").write_bytes(b"")  # would be found if "" were joined
    roots = {"first": browser.first, "second": browser.second, "cwd": tmp_path / "cwd"}
    for rel in files:
        head, tail = rel.split("/", 1)
        path = roots[head] / tail
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"")
    found = model_connection_wasm._find_bundled_extension_wasm()
    if expected is None:
        assert found is None
    else:
        head, tail = expected.split("/", 1)
        assert found == str(roots[head] / tail)


@pytest.mark.parametrize(
    "build_present, fail_load, line",
    [
        (False, False, "Error loading vesk: could not find vesk.duckdb_extension.wasm on sys.path"),
        (True, True, "Error loading vesk: bad wasm module"),
    ],
)
def test_failures_print_one_line(browser, capsys, build_present, fail_load, line):
    if build_present:
        (browser.first / "vesk.duckdb_extension.wasm").write_bytes(b"x")
    assert model_connection_wasm.load_vesk_extension_wasm(Model(Connection(fail=fail_load))) is False
    assert capsys.readouterr().out == line + "\n"
    assert (browser.home / EXT_TAIL).exists() is build_present


def test_missing_duckdb_module_raises_before_any_search(monkeypatch, browser):
    runtime = Runtime(["/lib/numpy/core.so"])
    runtime.install(monkeypatch)
    (browser.first / "vesk.duckdb_extension.wasm").write_bytes(b"x")
    with pytest.raises(RuntimeError, match="could not find _duckdb's own module"):
        model_connection_wasm.load_vesk_extension_wasm(Model(Connection()))
    assert not (browser.home / ".duckdb").exists()


@pytest.mark.parametrize("loaded", [True, False])
def test_browser_branch_replaces_the_native_search(monkeypatch, loaded):
    monkeypatch.setattr(model_connection, "_running_under_wasm", lambda: True)
    monkeypatch.setattr(model_connection_wasm, "load_vesk_extension_wasm", lambda model: loaded)
    post = []
    monkeypatch.setattr(model_connection, "_post_load_vesk_extension", post.append)
    con = Connection()
    model = Model(con)
    assert model_connection.load_vesk_extension(model) is loaded
    assert con.statements == []
    assert post == ([model] if loaded else [])
