"""Loading the engine's WebAssembly build inside the browser runtime of the interpreter."""

from __future__ import annotations

import os
import sys
from typing import Any

_DUCKDB_VERSION = "v1.5.4"
_PLATFORM_TAG = "wasm_eh_pyodide"

_WASM_FILE = "vesk.duckdb_extension.wasm"
_INSTALLED_FILE = "vesk.duckdb_extension"
_PACKAGE_NAME = "veldra_duckdb"


def _extension_dir() -> str:
    return os.path.join(os.path.expanduser("~"), ".duckdb", "extensions", _DUCKDB_VERSION, _PLATFORM_TAG)


def _promote_duckdb_module_to_global() -> None:
    """Make DuckDB's own compiled module export its symbols to libraries loaded after it."""
    import js
    import pyodide_js
    from pyodide.ffi import to_js

    module = pyodide_js._module
    loaded = module.LDSO.loadedLibsByName
    key = next((name for name in js.Object.keys(loaded) if "_duckdb." in name), None)
    if key is None:
        raise RuntimeError(
            "could not find _duckdb's own module in the browser runtime's LDSO.loadedLibsByName -- "
            "was the duckdb module imported before constructing this Model?"
        )
    if getattr(getattr(loaded, key), "global", False):
        return
    flags = to_js({"global": True, "nodelete": True}, dict_converter=js.Object.fromEntries)
    # The very key the library is registered under makes the loader promote it instead of loading a copy.
    module.loadDynamicLibrary(key, flags)


def _wasm_candidates() -> list[str]:
    candidates = []
    for entry in sys.path:
        if not entry:
            continue
        candidates.append(os.path.join(entry, _WASM_FILE))
        candidates.append(os.path.join(entry, _PACKAGE_NAME, _WASM_FILE))
    relative = os.path.join("build", _PLATFORM_TAG, "extension", "vesk", _WASM_FILE)
    candidates.append(relative)
    candidates.append("./" + relative)
    return candidates


def _find_bundled_extension_wasm() -> str | None:
    for candidate in _wasm_candidates():
        path = os.path.abspath(candidate)
        if os.path.exists(path):
            return path
    return None


def load_vesk_extension_wasm(model: Any) -> bool:
    """Copy the WebAssembly build into DuckDB's extension directory and load it by name."""
    _promote_duckdb_module_to_global()
    source = _find_bundled_extension_wasm()
    if source is None:
        print("Error loading vesk: could not find vesk.duckdb_extension.wasm on sys.path")
        return False
    target_dir = _extension_dir()
    os.makedirs(target_dir, exist_ok=True)
    destination = os.path.join(target_dir, _INSTALLED_FILE)
    if not os.path.exists(destination):
        with open(source, "rb") as src:
            data = src.read()
        with open(destination, "wb") as dst:
            dst.write(data)
    try:
        model.con.execute("LOAD vesk;")
    except Exception as exc:
        print(f"Error loading vesk: {exc}")
        return False
    print(f"LOADED VESK FROM: {destination}")
    return True
