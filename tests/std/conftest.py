import os

import duckdb
import pytest

from veldra_duckdb.model_connection import _vesk_candidates


def _load_engine(connection):
    """Some library calls are the engine's own functions (Python's case mappings, strict JSON): load it."""
    for candidate in _vesk_candidates():
        if os.path.exists(candidate):
            connection.execute("LOAD '" + candidate.replace("'", "''") + "'")
            return
    raise RuntimeError("the vesk engine is not built: run make install")


@pytest.fixture
def con():
    connection = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    _load_engine(connection)
    yield connection
    connection.close()
