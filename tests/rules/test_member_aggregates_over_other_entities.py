"""A define without conditions that gives a member an aggregate over other entities
(`model.define(P.nf(count(y).per(P).where(P.knows(y))))`) holds, for every entity, the value the same aggregate has
in a query (a count of nothing is 0), follows writes, and is read alike by every query: through the concept, through
references and inside aggregates. Checked on random people and links against DuckDB's SQL of the same counts.
"""

import random

import pytest

from veldra_duckdb import Integer, JoinTable, String, select, where
from veldra_duckdb.std.aggregates import count, sum


def _rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


def _frame_rows(frame):
    return sorted(tuple(None if value != value else int(value) for value in row) for row in frame.itertuples(index=False))


_FRIENDS = "SELECT p.id, (SELECT count(DISTINCT k.b_id) FROM knows k WHERE k.a_id = p.id) FROM person p"
_CLUBS = "SELECT p.id, (SELECT count(DISTINCT m.club_id) FROM membership m WHERE m.person_id = p.id) FROM person p"


@pytest.mark.parametrize("seed", range(3))
def test_the_aggregate_holds_for_every_entity_and_follows_writes(model, seed):
    rng = random.Random(seed)
    club = model.Concept("Club", identify_by={"id": Integer})
    club.title = model.Property(f"{club} has {String:title}")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.knows = model.Relationship(f"{person} knows {person}", mapped_to=JoinTable("knows", "a_id", "b_id"))
    person.member_of = model.Relationship(f"{person} is member of {club}",
                                          mapped_to=JoinTable("membership", "person_id", "club_id"))
    person.friends = model.Property(f"{person} has {Integer:friends}")
    person.clubs = model.Property(f"{person} has {Integer:clubs}")
    model.con.executemany("INSERT INTO club VALUES (?, ?)", [(k, f"c{k}") for k in range(1, 4)])
    model.con.executemany("INSERT INTO person (id) VALUES (?)", [(k,) for k in range(1, 9)])
    known = {(rng.randint(1, 8), rng.randint(1, 8)) for _ in range(10)}
    model.con.executemany("INSERT INTO knows VALUES (?, ?)", sorted(known))
    model.con.executemany("INSERT INTO membership VALUES (?, ?)",
                          sorted({(rng.randint(1, 8), rng.randint(1, 3)) for _ in range(8)}))
    friend, member_club = person.ref(), club.ref()
    model.define(person.friends(count(friend).per(person).where(person.knows(friend))))
    model.define(person.clubs(count(member_club).per(person).where(person.member_of(member_club))))
    p, c = person.ref(), club.ref()
    for _ in range(3):
        assert _frame_rows(select(person.id, person.friends).to_df()) == _rows(model, _FRIENDS)
        assert _frame_rows(where(p.id > 0).select(p.id, p.clubs).to_df()) == _rows(model, _CLUBS)
        by_club = where(p.member_of(c)).select(c.id, sum(p.friends).per(c).alias("friends")).to_df()
        assert _frame_rows(by_club) == _rows(
            model, f"SELECT m.club_id, sum(f.n) FROM membership m JOIN ({_FRIENDS}) f(id, n) ON f.id = m.person_id "
                   "GROUP BY m.club_id")
        a, b = rng.randint(1, 8), rng.randint(1, 8)
        model.con.execute("DELETE FROM knows WHERE a_id = ?", [a])
        model.con.execute("INSERT INTO knows SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM knows WHERE a_id = ? "
                          "AND b_id = ?)", [b, a, b, a])
