"""Which writes reach the engine's edge cache, and in how many statements."""

import pandas as pd
import pytest

from reliability_helpers import record_statements

from veldra_duckdb.types import Integer, String

_ROWS = 500


@pytest.fixture
def edge_statements(model):
    """Every edge statement run on the model's connection: (SQL text, parameters)."""
    return record_statements(model, lambda sql: "vesk_add_edge" in sql)


def test_a_concept_of_a_key_and_one_property_sends_no_edges(model, edge_statements):
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    frame = model.data(pd.DataFrame({"id": range(_ROWS), "name": [f"p{i}" for i in range(_ROWS)]}))
    model.define(person.new(id=frame.id, name=frame.name))
    model.con.execute("INSERT OR IGNORE INTO person (id, name) SELECT i + 1000, 'x' FROM range(50) AS r(i)")
    assert edge_statements == []
    assert model.con.execute("SELECT count(*) FROM person").fetchone() == (_ROWS + 50,)


def test_an_insert_select_into_a_join_table_sends_its_edges_in_one_statement_per_direction(model, edge_statements):
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    works_for = model.Relationship(f"{person} works for {company}")
    person.works_for = works_for
    model.con.execute("SELECT 1").fetchall()  # flushes the declarations
    mapping = works_for.mapped_to
    table, source_key, target_key = mapping.table_name, mapping.source_key, mapping.target_key
    model.con.execute(f"CREATE TABLE links AS SELECT i AS a, i % 7 AS b FROM range({_ROWS}) AS r(i)")
    model.con.execute(f'INSERT INTO "{table}" ("{source_key}", "{target_key}") SELECT a, b FROM links')
    proxy_sent = [params for _, params in edge_statements if params and params[0] == table]
    assert len(proxy_sent) == 2
    forward, backward = proxy_sent
    assert forward[:3] == [table, source_key, target_key] and backward[:3] == [table, target_key, source_key]
    pairs = sorted(zip(forward[3], forward[4]), key=lambda pair: int(pair[0]))
    assert pairs == [(str(i), str(i % 7)) for i in range(_ROWS)]
    assert sorted(zip(backward[4], backward[3])) == sorted(pairs)
