import importlib

import duckdb
import pytest

from schema_fakes import FakeModel, RecordingProxy, install_missing_neighbours


@pytest.fixture(autouse=True)
def neighbours(monkeypatch):
    """The mapping classes the schema sync tells apart, real ones where they exist."""
    install_missing_neighbours(monkeypatch)
    return (importlib.import_module("veldra_duckdb.property").ForeignKey,
            importlib.import_module("veldra_duckdb.relationship").JoinTable)


@pytest.fixture
def model():
    raw = duckdb.connect()
    yield FakeModel(RecordingProxy(raw))
    raw.close()
