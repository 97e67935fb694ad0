"""define_facts of a creation whose member is given None creates the entity with that member missing, as define and
plain DuckDB's insert of NULL do, and leaves the other facts settled."""

import duckdb
import pandas as pd
import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Float, Integer, String


@pytest.mark.parametrize("fields", [{"f": None}, {"f": None, "s": "a"}, {"s": None, "f": -0.5}, {"f": None, "s": None}])
def test_a_creation_with_a_member_given_none_is_stored_with_it_missing(model, fields):
    thing = model.Concept("T", identify_by={"k": Integer})
    thing.f = model.Property(f"{thing} has {Float:f}")
    thing.s = model.Property(f"{thing} has {String:s}")
    other = model.Concept("Other", identify_by={"o": Integer})
    model.define(thing.new(k=5, f=2.0, s="kept"))
    model.define_facts(thing.new(k=1, **fields))
    model.define_facts(other.new(o=3))
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE t (k BIGINT, f DOUBLE, s VARCHAR)")
    oracle.execute("INSERT INTO t VALUES (5, 2.0, 'kept')")
    oracle.execute("INSERT INTO t VALUES (1, ?, ?)", [fields.get("f"), fields.get("s")])
    expected = oracle.execute("SELECT k, f, s FROM t ORDER BY k").fetchall()
    assert model.con.execute("SELECT k, f, s FROM t ORDER BY k").fetchall() == expected
    read = where(thing.k >= 0).select(thing.k, thing.f, thing.s).to_dict()
    assert sorted((int(row["k"]), None if pd.isna(row["f"]) else row["f"], None if pd.isna(row["s"]) else row["s"])
                  for row in read) == expected
    assert model.con.execute("SELECT o FROM other").fetchall() == [(3,)]
