"""Fixtures of the rule tests: a real model in memory with the engine loaded, and small models over it."""

import pytest

from veldra_duckdb.types import Integer, String


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.flush_pending_rules("skip")  # a test may leave a refused rule queued on purpose; closing would refuse it
    m.con.close()


@pytest.fixture
def travel(model):
    """People (integer key, an age) who visited cities (text key); three people, two cities."""
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:Integer:age}")
    city = model.Concept("City", identify_by={"code": String})
    model.Relationship("{Concept:Person} visited {Concept:City}")
    model.define(person.new(pid=1), person.new(pid=2), person.new(pid=3), city.new(code="AMS"), city.new(code="BER"))
    return person, city
