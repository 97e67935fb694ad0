"""A set operation of one query means what it means beside other members: `union`, `intersect` and `except_` give
each row once, `concat` keeps every row. Checked on random people with repeated and missing values, run on its own
and embedded in a count, against DuckDB's own SQL for the same rows.
"""

import pytest

from duckdb_answers import assert_answers_as_duckdb
from veldra_duckdb import Integer, String, concat, except_, intersect, select, union, where
from veldra_duckdb.std.aggregates import count

_SET_OPERATIONS = [
    pytest.param(union, "DISTINCT", id="union"),
    pytest.param(intersect, "DISTINCT", id="intersect"),
    pytest.param(except_, "DISTINCT", id="except"),
    pytest.param(concat, "", id="concat"),
]


@pytest.fixture
def people(seeded_model):
    model, rng = seeded_model
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    model.con.executemany("INSERT INTO person (id, name, age) VALUES (?, ?, ?)",
                          [(i, rng.choice(["ann", "bob", None]), rng.choice([20, 30, 30, None]))
                           for i in range(1, 13)])
    return model, person, rng.choice([0, 20, 25])


@pytest.mark.parametrize(("operation", "quantifier"), _SET_OPERATIONS)
def test_one_query_alone(people, operation, quantifier):
    model, person, least = people
    p = person.ref()
    combined = operation(where(p.age > least).select(p.name, p.age))
    assert_answers_as_duckdb(model, combined,
                             f"SELECT {quantifier} name, age FROM person WHERE age > {least}")


@pytest.mark.parametrize(("operation", "quantifier"), _SET_OPERATIONS)
def test_one_query_counted_where_it_is_embedded(people, operation, quantifier):
    model, person, least = people
    p = person.ref()
    combined = operation(where(p.age > least).select(p.age, p.name))
    rows = f"(SELECT {quantifier} age, name FROM person WHERE age > {least})"
    assert_answers_as_duckdb(model, select(count(combined).alias("n")), f"SELECT count(*) FROM {rows}")
    assert_answers_as_duckdb(model, select(count(combined[1]).alias("n")), f"SELECT count(name) FROM {rows}")
