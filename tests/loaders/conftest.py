"""Fixtures of the loader tests: a real model in memory with the engine loaded."""

import pytest


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.flush_pending_rules("skip")  # a test may leave a refused define queued on purpose; closing would refuse it
    m.con.close()

