"""Small models for requirements and procedures, and a stand-in for the query compiler.

Until the whole query road is built, `compiled` answers each query compile with the next SQL text the test queued,
and keeps the compiled queries, so statements and checks run on real data with SQL the test wrote for that query.
"""

import pytest

from veldra_duckdb.types import Boolean, Integer, String


class StandInCompiler:
    """Answers compiles in order with queued SQL texts; records the queries it was asked for."""

    def __init__(self):
        self.queue = []
        self.queries = []

    def answer(self, *sqls):
        self.queue.extend(sqls)

    def __call__(self, query, for_sql_text=False):
        self.queries.append(query)
        if len(self.queue) == 0:
            raise AssertionError("the test queued no SQL for this compile")
        return self.queue.pop(0)


@pytest.fixture
def compiled(monkeypatch):
    from veldra_duckdb import compiler

    stand_in = StandInCompiler()
    monkeypatch.setattr(compiler, "compile_query", stand_in)
    return stand_in


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model(require_extension=False)
    yield m
    m.con.close()


@pytest.fixture
def people(model):
    """People with a name and an age."""
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.execute("INSERT INTO person (id, name, age) VALUES (1, 'Ann', 31), (2, 'Bob', NULL), (3, 'Cy', 25)")
    return person


@pytest.fixture
def rows(model):
    """Sorted rows of a statement on the model's connection, for comparisons that ignore order."""

    def read(sql):
        return sorted(model.con.execute(sql).fetchall(), key=repr)

    return read


@pytest.fixture
def warehouse(monkeypatch):
    """Parts and offers: an offer names its part by the part's id and holds a quantity."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    part = model.Concept("Part", identify_by={"id": Integer})
    offer = model.Concept("Offer", identify_by={"oid": Integer})
    offer.part = model.Property(f"{offer} has {Integer:part}")
    offer.qty = model.Property(f"{offer} has {Integer:qty}")
    yield model, part, offer
    model.con.close()
