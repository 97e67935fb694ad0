"""Finding and loading the engine extension (and the outside tabular-model extension) into a model's connection."""

from __future__ import annotations

import glob
import os
from typing import Any


_EXTENSION_FILE = "vesk.duckdb_extension"
_RELEASE_BUILD = "build/release/extension/vesk/" + _EXTENSION_FILE
_DEBUG_BUILD = "build/debug/extension/vesk/" + _EXTENSION_FILE

_TABFM_FILE = "anofox_tabfm.duckdb_extension"
_TABFM_BUILD = "third_party/anofox_tabfm_extension/" + _TABFM_FILE

_TABFM_PATH_SETTING = "VESK_ANOFOX_TABFM_PATH"
_TABFM_INSTALL_SETTING = "VESK_ANOFOX_TABFM_INSTALL"

_PROC_MAPS = "/proc/self/maps"


def _package_dir() -> str:
    return os.path.dirname(os.path.abspath(__file__))


def _source_tree_root() -> str:
    return os.path.dirname(os.path.dirname(_package_dir()))


def _sql_string(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


_EXTENSION_PATH_VARIABLE = "VESK_EXTENSION_PATH"


def _vesk_candidates() -> list[str]:
    """Where the engine is looked for, in order: never a path relative to the working directory.

    Native code found there would run unchecked (the engine is unsigned), so only the package's own
    copy, a build in the package's own source tree and a file the user names in VESK_EXTENSION_PATH
    are tried.
    """
    root = _source_tree_root()
    candidates = [
        os.path.join(_package_dir(), _EXTENSION_FILE),
        os.path.join(root, _RELEASE_BUILD),
        os.path.join(root, _DEBUG_BUILD),
    ]
    named = os.environ.get(_EXTENSION_PATH_VARIABLE, "")
    if named:
        candidates.append(os.path.abspath(os.path.expanduser(named)))
    return candidates


def _tabfm_candidates() -> list[str]:
    """Where a local build may be: an explicitly set file, the source tree and the package directory.

    Never a path relative to the working directory: whoever controls that directory would choose the native code
    loaded into the process.
    """
    explicit = os.environ.get(_TABFM_PATH_SETTING, "")
    return [
        *([explicit] if explicit != "" else []),
        os.path.join(_source_tree_root(), _TABFM_BUILD),
        os.path.join(_package_dir(), _TABFM_FILE),
    ]


def _load_first_candidate(con: Any, candidates: list[str], loaded_label: str) -> bool:
    """Try each existing candidate in order; print one line per attempt; stop at the first that loads."""
    for candidate in candidates:
        path = os.path.abspath(candidate)
        if not os.path.exists(path):
            continue
        try:
            con.execute(f"LOAD {_sql_string(path)};")
        except Exception as exc:
            print(f"Error loading {path}: {exc}")
            continue
        print(f"LOADED {loaded_label} FROM: {path}")
        return True
    return False


def _running_under_wasm() -> bool:
    try:
        import pyodide_js  # noqa: F401  (exists only inside the browser runtime)
    except ImportError:
        return False
    return True


def load_vesk_extension(model: Any) -> bool:
    """Load the engine into ``model.con`` and apply the post-load setup; return whether it loaded."""
    if _running_under_wasm():
        from .model_connection_wasm import load_vesk_extension_wasm

        loaded = load_vesk_extension_wasm(model)
        if loaded:
            _post_load_vesk_extension(model)
        return loaded

    loaded = _load_first_candidate(model.con, _vesk_candidates(), "VESK")
    if not loaded:
        try:
            model.con.execute("LOAD vesk;")
            loaded = True
        except Exception as exc:
            print(f"Error loading vesk: {exc}")
    if loaded:
        _post_load_vesk_extension(model)
    return loaded


def _post_load_vesk_extension(model: Any) -> None:
    """Clear the engine catalog, bump the sync epoch and apply the two settings, each step guarded."""
    try:
        model.con.execute("SELECT vesk_clear_catalog();")
    except Exception as exc:
        print(f"WARNING: vesk_clear_catalog() failed after loading vesk: {exc}")

    remember = getattr(model.con, "remember_engine_connection", None)
    if remember is not None:
        remember()

    try:
        from .compiler.catalog_sync import invalidate_sync_epoch

        invalidate_sync_epoch()
    except Exception as exc:
        print(f"WARNING: invalidate_sync_epoch() failed after loading vesk: {exc}")

    try:
        from .compiler.vesk_join_optimizer import is_vesk_join_enabled

        word = "true" if is_vesk_join_enabled() else "false"
        model.con.execute(f"SET enable_vesk_join = {word};")
    except Exception as exc:
        print(f"WARNING: setting enable_vesk_join failed after loading vesk: {exc}")

    try:
        lib_path = _resolve_onnxruntime_lib_path()
        if lib_path is not None:
            model.con.execute(f"SET vesk_onnxruntime_override_path = {_sql_string(lib_path)};")
    except Exception as exc:
        print(f"WARNING: setting vesk_onnxruntime_override_path failed after loading vesk: {exc}")


def _resolve_onnxruntime_lib_path() -> str | None:
    """Path of the ONNX Runtime package's own shared library, or None when the package is absent.

    The package is found, not imported: its Python module costs half a gigabyte of address space, and the engine
    loads the library itself when a prediction first needs it."""
    origin = _onnxruntime_module_file()
    if origin is None:
        return None

    module_dir = os.path.dirname(origin)
    package_dir = os.path.realpath(module_dir)

    mapped = _mapped_package_library(package_dir)
    if mapped is not None:
        return mapped

    capi = os.path.join(module_dir, "capi")
    paths = glob.glob(os.path.join(capi, "libonnxruntime.so.*")) + glob.glob(
        os.path.join(capi, "libonnxruntime*.dylib")
    )
    paths.sort()
    for path in paths:
        if os.path.isfile(path) and not os.path.islink(path):
            return path
    return paths[0] if paths else None


def _onnxruntime_module_file() -> str | None:
    """The file of the ONNX Runtime package's module: the loaded module's own when it is imported already, else the one
    an import would load; None when the package is absent or its import is blocked."""
    import importlib.util
    import sys

    if "onnxruntime" in sys.modules:
        return getattr(sys.modules["onnxruntime"], "__file__", None)
    try:
        spec = importlib.util.find_spec("onnxruntime")
    except (ImportError, ValueError):
        return None
    return None if spec is None else spec.origin


def _mapped_package_library(package_dir: str) -> str | None:
    """An ONNX Runtime library already mapped into the process from inside ``package_dir``."""
    try:
        with open(_PROC_MAPS, encoding="utf-8", errors="replace") as maps:
            for line in maps:
                if "libonnxruntime.so" not in line:
                    continue
                fields = line.rstrip("\n").split()
                if not fields:
                    continue
                path = fields[-1]
                real = os.path.realpath(path)
                if not os.path.isfile(real):
                    continue
                # Another runtime mapped from elsewhere (an outside extension's own) must not reach the engine.
                if real == package_dir or real.startswith(package_dir + "/"):
                    return path
    except OSError:
        return None
    return None


def load_anofox_tabfm_extension(model: Any) -> bool:
    """Load the outside tabular-model extension: a local build first, else (opted in) the community repository."""
    if _load_first_candidate(model.con, _tabfm_candidates(), "ANOFOX_TABFM"):
        return True
    if os.environ.get(_TABFM_INSTALL_SETTING) != "1":
        print(
            "Error loading anofox_tabfm (needed for TabICL predictive reasoning): no local build found. Set "
            f"{_TABFM_PATH_SETTING} to the path of an {_TABFM_FILE} file, or set {_TABFM_INSTALL_SETTING}=1 to "
            "install it from DuckDB's community extension repository."
        )
        return False
    try:
        model.con.execute("INSTALL anofox_tabfm FROM community;")
        model.con.execute("LOAD anofox_tabfm;")
    except Exception as exc:
        print(
            "Error loading anofox_tabfm (needed for TabICL predictive reasoning): "
            f"{exc}. Set {_TABFM_PATH_SETTING} to the path of an {_TABFM_FILE} file, or check network access "
            "to DuckDB's community extension repository."
        )
        return False
    print("LOADED ANOFOX_TABFM FROM: community extension repository")
    return True
