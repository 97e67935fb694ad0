import pytest


@pytest.fixture
def model(monkeypatch):
    """A model in memory; the engine is used when it loads, and not required otherwise."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return Model(require_extension=False)


@pytest.fixture
def bare_model():
    """A model object that never ran its constructor: only class-level state."""
    from veldra_duckdb.model import Model

    return Model.__new__(Model)
