"""SQL text runs only from raw_source() itself, never from another call renamed to "raw_source" afterwards."""

import pytest

from veldra_duckdb import Model
from veldra_duckdb.std.numbers import raw_source
from veldra_duckdb.std.strings import lower
from veldra_duckdb.types import Integer, String


@pytest.fixture
def people():
    model = Model("people", db_path=":memory:")
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    model.define(person.new(pid=1, name="Ann"))
    yield model, person
    model.con.close()


def test_the_authors_raw_source_runs(people):
    model, person = people
    frame = model.where(person.pid == 1).select(raw_source("sql", "40 + 2").alias("answer")).to_df()
    assert frame["answer"].tolist() == [42]


def test_a_call_renamed_to_raw_source_is_refused(people):
    model, person = people
    renamed = lower(person.name)
    renamed.func_name = "raw_source"
    renamed.args = ["40 + 2"]
    with pytest.raises(ValueError, match='A "raw_source" call must come from raw_source'):
        model.where(person.pid == 1).select(renamed.alias("answer")).to_df()
