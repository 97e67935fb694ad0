"""`distinct(...)` in an embedded query's projection and `distinct(u[i])` inside a filter (of the query, or of an
aggregate the query selects), against DuckDB's own SQL.

Each case runs on random small tables (duplicates and missing values included) and is compared, as a multiset of
rows, with a hand-written SQL text over the same tables; each also runs with the engine's join optimiser off.
"""

import pytest

from duckdb_answers import plain_value
from veldra_duckdb import Integer, String, concat, count, distinct, select, union, where


@pytest.fixture
def people(seeded_model):
    model, rng = seeded_model
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.boss = model.Property(f"{person} has {Integer:boss}")
    person.team = model.Property(f"{person} has {Integer:team}")
    rows = [(i, f"n{i}", rng.choice([None, 1, 2, 3, 5, 8]), rng.choice([None, 1, 2])) for i in range(1, 13)]
    model.con.executemany("INSERT INTO person (id, name, boss, team) VALUES (?, ?, ?, ?)", rows)
    return model, person


def _rows(rows):
    return sorted((tuple(map(plain_value, row)) for row in rows), key=repr)


def _embedded(person, how):
    p, q, r = person.ref(), person.ref(), person.ref()
    bosses = concat(where(q.boss > 1).select(q.boss), where(r.team == 1).select(r.boss))
    cases = {
        "distinct-projection-joined": (
            lambda: where(p.id == union(where(q.boss > 0).select(distinct(q.boss)))[0]).select(p.name),
            'SELECT name FROM person WHERE id IN (SELECT boss FROM person WHERE boss > 0)'),
        "distinct-projection-over-union-all": (
            lambda: where(p.id == concat(where(q.boss > 0).select(distinct(q.boss)),
                                         where(r.team == 2).select(distinct(r.boss)))[0]).select(p.name),
            'SELECT name FROM person JOIN (SELECT DISTINCT boss FROM person WHERE boss > 0 UNION ALL '
            'SELECT DISTINCT boss FROM person WHERE team = 2) b ON person.id = b.boss'),
        "two-distinct-columns": (
            lambda: _two_columns(person),
            'SELECT name FROM person JOIN (SELECT DISTINCT boss, team FROM person WHERE boss > 0) b '
            'ON person.id = b.boss AND person.team = b.team'),
        "distinct-set-in-filter": (
            lambda: where(p.id == distinct(bosses[0])).select(p.name),
            'SELECT name FROM person WHERE id IN (SELECT boss FROM person WHERE boss > 1 UNION ALL '
            'SELECT boss FROM person WHERE team = 1)'),
        "distinct-set-on-the-left": (
            lambda: where(distinct(bosses[0]) == p.id, p.team == 1).select(p.name, p.team),
            'SELECT name, team FROM person WHERE team = 1 AND id IN (SELECT boss FROM person WHERE boss > 1 '
            'UNION ALL SELECT boss FROM person WHERE team = 1)'),
        "distinct-set-in-a-selected-aggregate": (
            lambda: select(p.team, count(q).per(p.team).where(q.team == p.team, q.id == distinct(bosses[0]))
                           .alias("n")),
            'SELECT DISTINCT p.team, (SELECT count(*) FROM person q WHERE q.team = p.team AND q.id IN (SELECT boss '
            'FROM person WHERE boss > 1 UNION ALL SELECT boss FROM person WHERE team = 1)) FROM person p'),
        "distinct-set-under-or-in-a-selected-aggregate": (
            lambda: select(p.team, count(q).per(p.team).where(q.team == p.team, (q.id == distinct(bosses[0]))
                                                             | (q.boss == 8)).alias("n")),
            'SELECT DISTINCT p.team, (SELECT count(*) FROM person q WHERE q.team = p.team AND (q.id IN (SELECT boss '
            'FROM person WHERE boss > 1 UNION ALL SELECT boss FROM person WHERE team = 1) OR q.boss = 8)) '
            'FROM person p'),
    }
    return cases[how]


def _two_columns(person):
    p, q = person.ref(), person.ref()
    pairs = union(where(q.boss > 0).select(distinct(q.boss, q.team)))
    return where(p.id == pairs[0], p.team == pairs[1]).select(p.name)


@pytest.mark.parametrize("how", ["distinct-projection-joined", "distinct-projection-over-union-all",
                                 "two-distinct-columns", "distinct-set-in-filter", "distinct-set-on-the-left",
                                 "distinct-set-in-a-selected-aggregate",
                                 "distinct-set-under-or-in-a-selected-aggregate"])
def test_distinct_sets_give_duckdbs_rows(people, how):
    model, person = people
    build, reference = _embedded(person, how)
    want = _rows(model.con.execute(reference).fetchall())
    assert _rows(build().to_df().itertuples(index=False)) == want
    assert _rows(model.con.execute(build().to_sql()).fetchall()) == want


def test_distinct_of_a_plain_member_in_a_filter_is_refused(people):
    model, person = people
    p, q = person.ref(), person.ref()
    with pytest.raises(ValueError, match=r"distinct\(\.\.\.\) inside a filter takes exactly one column"):
        where(p.id == distinct(q.boss)).select(p.name).to_df()
