"""Fixtures of the incremental-view tests: a real model with the engine loaded."""

import pytest


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.con.close()
