"""Loads into a table adopted without a key constraint, members named in any script, and texts holding NUL."""

import pandas as pd
import pytest

from loader_support import column_types, rows
from veldra_duckdb.types import Integer, String


def test_a_table_adopted_without_a_key_keeps_one_row_per_identity_with_the_latest_stated_values(model):
    model.con.execute("CREATE TABLE carriers (code VARCHAR, name VARCHAR)")
    model.con.execute("INSERT INTO carriers VALUES ('UA', 'United')")
    carrier = model.Concept("Carrier", table_name="carriers", identify_by={"code": String})
    model.Property("{Concept:Carrier} has {Primitive:String:name}")
    model.define(carrier.new(code="AA", name="American"), carrier.new(code="UA", name="United again"),
                 carrier.new(code="AA", name="American"))
    frame = model.data(pd.DataFrame({"code": ["DL", "AA", "DL"], "name": ["Delta", "Other", "Delta"]}))
    model.define(carrier.new(code=frame.code, name=frame.name))
    model.where().define(carrier.new(code="B6", name="JetBlue"), carrier.new(code="DL", name="Other"))
    assert rows(model, "carriers") == [("AA", "Other"), ("B6", "JetBlue"), ("DL", "Other"), ("UA", "United again")]
    c = carrier.ref()
    assert sorted(model.where(c).select(c.code).to_df()["code"]) == ["AA", "B6", "DL", "UA"]


def test_a_member_named_in_another_script_gets_its_own_typed_column(model):
    mountain = model.Concept("Berg", identify_by={"name": String})
    mountain.höhe = model.Property(f"{mountain} has {Integer:höhe}")
    model.define(mountain.new(name="Zugspitze", höhe=2962), mountain.new(name="Watzmann", höhe=2713))
    assert column_types(model, "berg") == [("name", "VARCHAR", False), ("höhe", "BIGINT", True)]
    b = mountain.ref()
    got = model.where(b.höhe > 2800).select(b.name, b.höhe).to_df()
    assert list(got.itertuples(index=False, name=None)) == [("Zugspitze", 2962)]


@pytest.mark.parametrize("text", ["a\x00b", "\x00", "it's\x00", "\x00\x00'"])
def test_a_text_holding_nul_round_trips_from_a_literal_as_from_a_frame(model, text):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:String:name}")
    model.define(person.new(pid=1, name=text))
    frame = model.data(pd.DataFrame({"pid": [2], "name": [text]}))
    model.define(person.new(pid=frame.pid, name=frame.name))
    assert rows(model, "person") == [(1, text), (2, text)]
