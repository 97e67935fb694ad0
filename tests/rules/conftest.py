"""Fixtures of the rule tests: a real model in memory with the engine loaded, and small models over it."""

import importlib.util

import pytest

from veldra_duckdb.types import Integer, String


def query_road_missing():
    """Why queries cannot run end to end yet (a module of the compile road is missing), or None."""
    for module in ("ast_serializer_query", "query_prepasses", "traversal_canon", "sql_postprocess"):
        if importlib.util.find_spec(f"veldra_duckdb.compiler.{module}") is None:
            return f"compiler/{module} is not built yet"
    return None


needs_query_road = pytest.mark.skipif(query_road_missing() is not None, reason=str(query_road_missing()))


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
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


def rows(model, sql):
    """The rows of a statement, sorted, for comparisons that do not depend on storage order."""
    return sorted(model.con.execute(sql).fetchall(), key=repr)
