"""DuckDB's spatial extension, which the geometry functions run on: found in its wheel, loaded on demand."""

import pathlib
import threading

from ..loader_helpers import sql_string_literal

# A geometry call in the text AST: a FUNCTION_CALL node whose name starts with st_.
_GEOMETRY_CALL_MARK = "[6,st_"

_loaded_lock = threading.Lock()


def spatial_extension_file(duckdb_version: str) -> pathlib.Path | None:
    """The extension file that the duckdb-extension-spatial wheel installs for this DuckDB version, if any."""
    try:
        import duckdb_extension_spatial
    except ImportError:
        return None
    candidate = (
        pathlib.Path(duckdb_extension_spatial.__file__).parent
        / "extensions"
        / f"v{duckdb_version.lstrip('v')}"
        / "spatial.duckdb_extension"
    )
    return candidate if candidate.is_file() else None


def uses_geometry(ast_text: str) -> bool:
    return _GEOMETRY_CALL_MARK in ast_text


def load_spatial(con) -> None:
    """Load the spatial extension on `con`: from the wheel when present, else DuckDB's own `LOAD spatial`.

    Loading twice is harmless and cheap; a database that cannot load it raises DuckDB's error.
    """
    import duckdb

    with _loaded_lock:
        extension_file = spatial_extension_file(duckdb.__version__)
        if extension_file is None:
            con.execute("LOAD spatial")
        else:
            con.execute("LOAD " + sql_string_literal(str(extension_file)))


def load_spatial_for(con, ast_text: str) -> None:
    """Load the spatial extension when the query's AST calls a geometry function."""
    if uses_geometry(ast_text):
        load_spatial(con)
