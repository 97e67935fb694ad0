"""Whole-number columns holding missing values, given as a pyarrow table or a DuckDB relation, against plain DuckDB
reading the same rows: every digit past 2**53 kept."""

import random

import duckdb
import pandas as pd
import pyarrow as pa
import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Integer

_SEED = 5301


def _values():
    rng = random.Random(_SEED)
    return [None, 2**63 - 1, -2**63, 2**53 + 1, -(2**53 + 1), 0] + \
        [rng.choice([None, rng.randrange(-2**63, 2**63)]) for _ in range(20)]


@pytest.mark.parametrize("road", ["pyarrow Table", "DuckDB relation"])
def test_whole_numbers_with_missing_values_keep_every_digit(model, road):
    values = _values()
    arrow = pa.table({"k": list(range(len(values))), "i": pa.array(values, pa.int64())})
    thing = model.Concept("T", identify_by={"k": Integer})
    thing.i = model.Property(f"{thing} has {Integer:i}")
    if road == "pyarrow Table":
        rows = model.data(arrow)
    else:
        model.con.register("given_rows", arrow)
        rows = model.data(model.con.sql("SELECT * FROM given_rows"))
    model.define(thing.new(k=rows.k, i=rows.i))
    oracle = duckdb.connect()
    oracle.register("given_rows", arrow)
    expected = oracle.execute("SELECT k, i FROM given_rows ORDER BY k").fetchall()
    assert model.con.execute("SELECT k, i FROM t ORDER BY k").fetchall() == expected
    read = where(thing.k >= 0).select(thing.k, thing.i).to_dict()
    assert sorted((int(row["k"]), None if pd.isna(row["i"]) else int(row["i"])) for row in read) == expected
