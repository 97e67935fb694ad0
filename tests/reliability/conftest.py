"""Fixtures of the reliability tests: a model in memory, and a plain connection with the engine loaded."""

import pytest

from reliability_helpers import EXTENSION_PATH


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.con.close()


@pytest.fixture
def engine_con():
    """A plain DuckDB connection in memory with the engine loaded by hand."""
    import duckdb

    con = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    con.execute(f"LOAD '{EXTENSION_PATH}'")
    yield con
    con.close()
