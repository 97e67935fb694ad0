"""A member whose value is indexed by a primitive role keeps one value per (entity, index), on every road.

`f"{Town} in {Integer:year} has {Integer:pop}"` gives a town one population per year. Random towns, years and values
are written through lookups, creations, frames (with missing values), conditional rules and plain SQL into the
member's storage, then read back per year (a literal index), over all years (the index a column of another concept),
through a view concept, and by a rule that reads one year to write another; a plain dict of (town, year) -> value is
the oracle.
"""

import random

import pandas as pd
import pytest

import veldra_duckdb as vd
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer

YEARS = [2019, 2020, 2021, 2022]
SEEDS = range(6)
MEMBER_KINDS = ["Property", "Relationship"]


def _rows(query):
    return sorted(tuple(None if pd.isna(v) else int(v) for v in row) for row in query.to_df().itertuples(index=False))


def _declare(kind):
    model = Model()
    town = model.Concept("Town", identify_by={"tid": Integer})
    town.base = model.Property(f"{town} has base {Integer:base}")
    declare = model.Property if kind == "Property" else model.Relationship
    town.pop = declare(f"{town} in {Integer:year} has {Integer:pop}")
    year = model.Concept("Year", identify_by={"y": Integer})
    model.define(*[year.new(y=y) for y in YEARS])
    return model, town, year


def _bridge_table(town):
    return town.properties["pop"].bridge_for("Town").table_name


def _write_randomly(model, town, rng):
    """Write random values through every road; return the oracle {(tid, year): value}."""
    oracle = {}
    tids = list(range(1, rng.randint(4, 7) + 1))
    bases = {tid: rng.choice([None, rng.randint(1, 9)]) for tid in tids}
    keys = [(tid, y) for tid in tids for y in YEARS if y != 2022]  # 2022 is written by the rule reading 2019
    rng.shuffle(keys)
    roads = {key: rng.choice(["none", "lookup", "frame", "rule", "sql", "creation"]) for key in keys}
    created = {tid for (tid, _y), road in roads.items() if road == "creation"}
    model.define(*[town.new(tid=tid, base=bases[tid]) for tid in tids if tid not in created])
    for tid in sorted(created):
        first = True
        for (key_tid, y), road in roads.items():
            if key_tid != tid or road != "creation":
                continue
            value = rng.randint(0, 50)
            if first:
                model.define(town.new(tid=tid, base=bases[tid]).pop(y, value))
                first = False
            else:
                model.define(town.new(tid=tid).pop(y, value))
            oracle[(tid, y)] = value
    for (tid, y), road in roads.items():
        if road == "lookup":
            value = rng.randint(0, 50)
            member = town.properties["pop"]
            model.define(member(town.lookup(tid=tid), y, rng.randint(0, 50)))  # the direct form
            model.define(town.lookup(tid=tid).pop(y, value))  # stated again: the later value replaces the earlier
            oracle[(tid, y)] = value
    frame_keys = [key for key, road in roads.items() if road == "frame"]
    if frame_keys:
        values = [rng.choice([None, rng.randint(0, 50)]) for _ in frame_keys]
        frame = model.data(pd.DataFrame({"tid": [k[0] for k in frame_keys], "year": [k[1] for k in frame_keys],
                                         "pop": pd.array(values, dtype="Int64")}))
        model.define(town.lookup(tid=frame.tid).pop(frame.year, frame.pop))
        oracle.update({key: value for key, value in zip(frame_keys, values) if value is not None})
    sql_rows = [(tid, y, rng.randint(0, 50)) for (tid, y), road in roads.items() if road == "sql"]
    if sql_rows:
        model.con.executemany(f"INSERT INTO {_bridge_table(town)} VALUES (?, ?, ?)", sql_rows)
        oracle.update({(tid, y): value for tid, y, value in sql_rows})
    for (tid, y), road in roads.items():
        if road == "rule" and bases[tid] is not None:
            t = town.ref()
            vd.where(t.tid == tid).define(t.pop(y, t.base * 2))
            oracle[(tid, y)] = bases[tid] * 2
    t = town.ref()
    p = Integer.ref("p")
    vd.where(t.pop(2019, p)).define(t.pop(2022, p + 1))
    oracle.update({(tid, 2022): value + 1 for (tid, y), value in list(oracle.items()) if y == 2019})
    return oracle


@pytest.mark.parametrize("kind", MEMBER_KINDS)
@pytest.mark.parametrize("seed", SEEDS)
def test_values_are_kept_and_read_per_index(kind, seed):
    model, town, year = _declare(kind)
    try:
        oracle = _write_randomly(model, town, random.Random(seed))
        for y in YEARS:
            t, p = town.ref(), Integer.ref("p")
            assert _rows(vd.where(t.pop(y, p)).select(t.tid, p)) == sorted(
                (tid, value) for (tid, key_year), value in oracle.items() if key_year == y), y
        t, o, p = town.ref(), year.ref(), Integer.ref("p")
        assert _rows(vd.where(t.pop(o.y, p)).select(t.tid, o.y, p)) == sorted(
            (tid, y, value) for (tid, y), value in oracle.items())
        t, p = town.ref(), Integer.ref("p")
        assert _rows(vd.where(town.properties["pop"](t, 2020, p)).select(t.tid, p)) == sorted(
            (tid, value) for (tid, key_year), value in oracle.items() if key_year == 2020)
        seen = model.Concept("Seen", identify_by={"tid": Integer, "y": Integer, "v": Integer})
        t, o, p = town.ref(), year.ref(), Integer.ref("p")
        model.define(seen, vd.where(t.pop(o.y, p)).select(t.tid.alias("tid"), o.y.alias("y"), p.alias("v")))
        s = seen.ref()
        assert _rows(vd.where(s.v == s.v).select(s.tid, s.y, s.v)) == sorted(
            (tid, y, value) for (tid, y), value in oracle.items())
        t, o, p = town.ref(), year.ref(), Integer.ref("p")
        assert _rows(vd.where(t.pop(o.y, p), p >= 25).select(t.tid, o.y)) == sorted(
            (tid, y) for (tid, y), value in oracle.items() if value >= 25)
    finally:
        model.con.close()


def _two_rules(model, town):
    t = town.ref()
    vd.where(t.tid == 1).define(t.pop(2020, 5))
    t = town.ref()
    vd.where(t.tid == 1).define(t.pop(2020, 6))


def _rule_over_a_stated_value(model, town):
    model.define(town.lookup(tid=1).pop(2020, 5))
    t = town.ref()
    vd.where(t.tid == 1).define(t.pop(2020, 6))


def _frame_with_two_values(model, town):
    frame = model.data(pd.DataFrame({"tid": [1, 1], "year": [2020, 2020], "pop": [5, 6]}))
    model.define(town.lookup(tid=frame.tid).pop(frame.year, frame.pop))


def _fact_of_a_missing_town(model, town):
    frame = model.data(pd.DataFrame({"tid": [1, 9], "year": [2020, 2020], "pop": [5, 6]}))
    model.define(town.lookup(tid=frame.tid).pop(frame.year, frame.pop))


REFUSALS = [
    ("two rules give one town and year two values", _two_rules, "one value per entity and index"),
    ("a rule contradicts a stated value", _rule_over_a_stated_value, "one value per entity and index"),
    ("a frame gives one town and year two values", _frame_with_two_values, "two different values"),
    ("a frame names a town that does not exist", _fact_of_a_missing_town, "does not exist"),
]


@pytest.mark.parametrize(("name", "write", "said"), REFUSALS, ids=[case[0] for case in REFUSALS])
def test_a_second_value_for_one_index_is_refused_and_nothing_is_lost(name, write, said):
    model, town, _year = _declare("Property")
    try:
        model.define(town.new(tid=1, base=1), town.new(tid=2, base=2))
        model.define(town.lookup(tid=2).pop(2020, 7))
        with pytest.raises((ValueError, RuntimeError), match=said):
            write(model, town)
            t, p = town.ref(), Integer.ref("p")
            vd.where(t.pop(2020, p)).select(t.tid, p).to_df()
        model.flush_pending_rules("skip")  # a refused fact is set aside; it is dropped here, unwritten
        stored = model.con.execute(f"SELECT * FROM {_bridge_table(town)} WHERE source_id = 2").fetchall()
        assert stored == [(2, 2020, 7)]
    finally:
        model.con.close()


READS_WITHOUT_INDEX = [
    ("a column of the member alone", lambda t: vd.where(t.tid == t.tid).select(t.tid, t.pop)),
    ("a comparison of the member alone", lambda t: vd.where(t.pop > 3).select(t.tid)),
    ("a test that the member is had", lambda t: vd.where(t.pop()).select(t.tid)),
    ("an optional read", lambda t: vd.where(t.pop(2020, Integer.ref("p")).optional()).select(t.tid)),
]


@pytest.mark.parametrize(("name", "query"), READS_WITHOUT_INDEX, ids=[case[0] for case in READS_WITHOUT_INDEX])
def test_a_read_that_names_no_single_value_is_refused(name, query):
    """Read without its year the member has a value per year: a row per year would pass for one value."""
    model, town, _year = _declare("Property")
    try:
        model.define(town.new(tid=1), town.new(tid=2))
        model.define(town.lookup(tid=1).pop(2020, 3), town.lookup(tid=1).pop(2021, 4))
        with pytest.raises((TypeError, NotImplementedError), match="year"):
            query(town.ref()).to_df()
        with pytest.raises(TypeError, match="one value per year"):
            town.new(tid=3, pop=5)
    finally:
        model.con.close()
