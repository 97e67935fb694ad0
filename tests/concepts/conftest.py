"""Fixtures of the concept and property tests."""

import pytest

from veldra_duckdb.model import Model


@pytest.fixture
def model():
    """A model over a fresh in-memory database; the engine extension is optional for declarations."""
    m = Model(require_extension=False)
    yield m
    m.con.close()
