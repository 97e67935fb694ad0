"""A rule head writes a relationship from a concept to a value indexed by fields of its reading (`town.score(year,
value)`): one bridge row per derived (town, year), beside the rows the user stored there, recomputed after writes,
with the incremental views on and off. Checked against the rows worked out here from the same random data; two values
for one (town, year) are refused."""

import random

import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Integer


def _towns(model):
    town = model.Concept("Town", identify_by={"tid": Integer})
    town.base = model.Property(f"{town} has {Integer:base}")
    town.score = model.Relationship(f"{town} in {Integer:year} scores {Integer:score}")
    return town


YEARS = [1990, *range(2000, 2008), 2100]


def _scores(model, town):
    """(town, year, score) as queries of each year answer them."""
    found = []
    for year in YEARS:
        t, score = town.ref(), Integer.ref("s")
        frame = where(t.score(year, score)).select(t.tid, score).to_df()
        found += [(int(tid), year, int(value)) for tid, value in frame.itertuples(index=False, name=None)]
    return sorted(found)


def _expected(bases, stated):
    """The user's rows, then for each town with a base: (base + 2000, base * 2) and (2100, base) when base > 4."""
    rows = dict(stated)
    for tid, base in bases.items():
        if base is None:
            continue
        rows.setdefault((tid, base + 2000), base * 2)
        if base > 4:
            rows.setdefault((tid, 2100), base)
    return sorted((tid, year, score) for (tid, year), score in rows.items())


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_rules_write_an_indexed_value_relationship(model, seed, bridged):
    model.enable_fivm_bridge = bridged
    rng = random.Random(seed)
    town = _towns(model)
    bases = {tid: rng.choice([None, *range(8)]) for tid in range(1, 7)}
    model.define(*[town.new(tid=tid) if base is None else town.new(tid=tid, base=base) for tid, base in bases.items()])
    stated = {(tid, 1990): rng.randint(0, 9) for tid in rng.sample(sorted(bases), 3)}
    model.con.executemany("INSERT INTO rel_town_score VALUES (?, ?, ?)", [[k, y, v] for (k, y), v in stated.items()])
    t = town.ref()
    where(t.base >= 0).define(t.score(t.base + 2000, t.base * 2))  # the index given by an expression
    u = town.ref()
    where(u.base > 4).define(town.score(u, 2100, u.base))  # the direct form, a literal index
    assert _scores(model, town) == _expected(bases, stated)
    for _ in range(3):
        tid = rng.randint(1, 6)
        bases[tid] = rng.choice([None, *range(8)])
        model.con.execute("UPDATE town SET base = ? WHERE tid = ?", [bases[tid], tid])
        assert _scores(model, town) == _expected(bases, stated)
    stored = sorted(model.con.execute("SELECT * FROM rel_town_score").fetchall())
    assert stored == _expected(bases, stated)


def test_two_values_for_one_indexed_key_are_refused(model):
    town = _towns(model)
    model.define(town.new(tid=1, base=3))
    t, u = town.ref(), town.ref()
    where(t.base > 0).define(t.score(2020, t.base))
    where(u.base > 0).define(u.score(2020, u.base + 1))
    with pytest.raises(Exception, match="(?i)two values|different values|one value"):
        _scores(model, town)


def test_a_head_without_its_index_value_is_refused_at_define(model):
    town = _towns(model)
    model.define(town.new(tid=1, base=3))
    t = town.ref()
    with pytest.raises((TypeError, NotImplementedError), match="indexed by year"):
        where(t.base > 0).define(t.score(t.base))
    assert model.datalog_rules == []
