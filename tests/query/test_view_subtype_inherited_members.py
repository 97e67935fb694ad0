"""A subtype whose rows are a view's query (`Red` extends `Person`, `model.define(Red, query)`) reads every member it
inherits in the person's row of the same key, as a subtype made by a rule does: in filters, selections, references,
through a foreign key and a bridge, inside aggregates, and in a path query's start_where. Each query against DuckDB's
SQL over the person table (the view's rows are the people of the red team) and networkx, for both ways of making the
subtype, before and after writes."""

import random

import networkx as nx
import pandas as pd
import pytest

from veldra_duckdb import ForeignKey, Integer, JoinTable, String, not_, rpq, where
from veldra_duckdb.std.aggregates import count, sum

PEOPLE = [f"p{i:02d}" for i in range(10)]
RED = "SELECT pid FROM person WHERE team = 'red'"


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.con.close()


def _declare(model, seed, made_by):
    rng = random.Random(seed)
    club = model.Concept("Club", identify_by={"club_id": Integer})
    club.title = model.Property(f"{club} has {String:title}")
    person = model.Concept("Person", identify_by={"pid": String})
    person.team = model.Property(f"{person} plays in {String:team}")
    person.age = model.Property(f"{person} is {Integer:age} years old")
    person.club = model.Property(f"{person} belongs to {club}", mapped_to=ForeignKey("club_id"))
    person.likes = model.Relationship(f"{person} likes {club}", mapped_to=JoinTable("likes", "pid", "club_id"))
    person.knows = model.Relationship(f"{person} knows {person:knows}")
    red = model.Concept("Red", extends=[person])
    model.define(*[club.new(club_id=i, title=rng.choice(["a", "b", None])) for i in (1, 2, 3)])
    model.define(*[person.new(pid=key, team=rng.choice(["red", "blue", None]), age=rng.choice([None, 20, 40, 60]),
                              club=club.lookup(club_id=rng.randint(1, 3))) for key in PEOPLE])
    likes = sorted({(key, rng.randint(1, 3)) for key in PEOPLE} | {(rng.choice(PEOPLE), rng.randint(1, 3)) for _ in range(6)})
    model.con.executemany("INSERT INTO likes VALUES (?, ?)", likes)
    links = sorted({(rng.choice(PEOPLE), rng.choice(PEOPLE)) for _ in range(16)})
    model.con.executemany("INSERT INTO rel_person_knows_person VALUES (?, ?)", links)
    p = person.ref()
    if made_by == "view":
        model.define(red, model.where(p.team == "red").select(p.pid.alias("pid")))
    else:
        where(p.team == "red").define(red(p))
    return person, red, club


def _through_a_reference(m, red, club):
    r = red.ref()
    return m.where(r.team == "red", r.age < 50).select(r.pid, r.age)


# name -> (query over the subtype and the club concept, DuckDB's SQL over the person table).
CASES = {
    "where-inherited": (lambda m, red, club: m.where(red.age > 30).select(red.pid),
                        f"SELECT pid FROM person WHERE pid IN ({RED}) AND age > 30"),
    "select-inherited": (lambda m, red, club: m.select(red.pid, red.team, red.age),
                         f"SELECT pid, team, age FROM person WHERE pid IN ({RED})"),
    "reference": (_through_a_reference,
                  f"SELECT pid, age FROM person WHERE pid IN ({RED}) AND age < 50"),
    "not-inherited": (lambda m, red, club: m.where(not_(red.age == 20)).select(red.pid),
                      f"SELECT pid FROM person WHERE pid IN ({RED}) AND (age IS NULL OR age <> 20)"),
    "foreign-key": (lambda m, red, club: m.where(red.club == club).select(red.pid, club.title),
                    f"SELECT p.pid, c.title FROM person p JOIN club c ON c.club_id = p.club_id WHERE p.pid IN ({RED})"),
    "bridge": (lambda m, red, club: m.where(red.likes == club).select(red.pid, club.club_id),
               f"SELECT l.pid, l.club_id FROM likes l WHERE l.pid IN ({RED})"),
    "aggregate": (lambda m, red, club: m.select(sum(red.age), count(red)),
                  f"SELECT sum(age), count(*) FROM person WHERE pid IN ({RED})"),
    "per-club": (lambda m, red, club: m.where(red.club == club).select(club.club_id, count(red).per(club)),
                 f"SELECT club_id, count(*) FROM person WHERE pid IN ({RED}) GROUP BY club_id"),
}


def _rows(frame):
    return sorted((tuple(None if pd.isna(value) else value for value in row) for row in frame.itertuples(index=False)),
                  key=repr)


@pytest.mark.parametrize("seed", [1, 5])
@pytest.mark.parametrize("made_by", ["view", "rule"])
@pytest.mark.parametrize("case", list(CASES))
def test_inherited_members_of_a_view_subtype_read_the_parents_row(model, seed, made_by, case):
    person, red, club = _declare(model, seed, made_by)
    build, sql = CASES[case]
    for step in range(2):
        if step == 1:
            model.con.execute("UPDATE person SET team = 'red', age = 60 WHERE pid = ?", [PEOPLE[0]])
            model.con.execute("UPDATE person SET age = 20 WHERE pid IN (SELECT pid FROM person WHERE team = 'red' "
                              "ORDER BY pid DESC LIMIT 1)")
            if made_by == "rule":
                model.define(red(person.lookup(pid=PEOPLE[0])))
        expected = _rows(model.con.execute(sql).df())
        assert _rows(build(model, red, club).to_df()) == expected
    assert len(expected) > 0


def _fewest_hops(oracle, starts):
    found = set()
    for start in starts:
        best = {}
        for first in oracle.successors(start):
            for end, hops in nx.single_source_shortest_path_length(oracle, first).items():
                best[end] = min(best.get(end, hops + 1), hops + 1)
        found.update((start, end, hops) for end, hops in best.items())
    return found


# name -> (start_where over the subtype, DuckDB's SQL of the people the walks start at).
STARTS = {
    "inherited-team": (lambda red: red.team == "red", RED),
    "inherited-age": (lambda red: red.age >= 40, f"SELECT pid FROM person WHERE pid IN ({RED}) AND age >= 40"),
    "own-key": (lambda red: red.pid != "p03", f"SELECT pid FROM person WHERE pid IN ({RED}) AND pid <> 'p03'"),
}


@pytest.mark.parametrize("seed", [1, 5])
@pytest.mark.parametrize("made_by", ["view", "rule"])
@pytest.mark.parametrize("case", list(STARTS))
def test_path_query_start_where_reads_inherited_members(model, seed, made_by, case):
    person, red, _ = _declare(model, seed, made_by)
    condition, sql = STARTS[case]
    found = model.rpq(red, rpq.plus(person.knows), start_where=condition(red)).paths()
    got = {(s, d, int(n)) for s, d, n in model.select(found.src, found.dst, found.length).to_df().itertuples(index=False)}
    oracle = nx.DiGraph()
    oracle.add_nodes_from(PEOPLE)
    oracle.add_edges_from(model.con.execute("SELECT * FROM rel_person_knows_person").fetchall())
    starts = [row[0] for row in model.con.execute(sql).fetchall()]
    assert got == _fewest_hops(oracle, starts)
