"""A reference that a traversal call names (`p.employer(co)`) and that a later navigation through the same member
(`p.employer.label`) continues from keeps standing for every entity of its concept in the queries that name it
alone: the navigation's hop belongs to the query that navigates, not to the reference. Each case runs its queries on
the club schema and then reads the reference alone, against DuckDB's rows of the reference's table.
"""

import pytest

from club_schema import assert_gives, declare_clubs
from veldra_duckdb import count, not_, select, where


@pytest.fixture
def clubs(seeded_model):
    model, rng = seeded_model
    schema = declare_clubs(model)
    model.con.executemany("INSERT INTO company VALUES (?, ?)", [(1, "acme"), (2, "bolt"), (3, None)])
    model.con.executemany("INSERT INTO club VALUES (?, ?, ?, ?)",
                          [(k, rng.choice(["a", "b", None]), k, rng.choice([1, 2, None])) for k in range(1, 5)])
    model.con.executemany("INSERT INTO person (id, name, employer_id) VALUES (?, ?, ?)",
                          [(k, rng.choice(["ann", "bob", None]), rng.choice([1, 1, 2, None])) for k in range(1, 9)])
    model.con.executemany("INSERT OR IGNORE INTO membership VALUES (?, ?)",
                          [(rng.randint(1, 8), rng.randint(1, 4)) for _ in range(12)])
    return model, schema


def _employer_call_then_path(t, p, co, c):
    return [where(p.employer(co), p.employer.label == "acme").select(p.id, co.coid)]


def _employer_call_in_an_aggregate_then_a_negated_path(t, p, co, c):
    return [select(co.coid, count(p).per(co).where(p.employer(co)).alias("n")),
            where(not_(p.employer.label == "acme")).select(p.id)]


def _club_call_then_path(t, p, co, c):
    return [where(p.member_of(c), p.member_of.title == "a").select(p.id, c.cid)]


@pytest.mark.parametrize("earlier", [_employer_call_then_path, _employer_call_in_an_aggregate_then_a_negated_path,
                                     _club_call_then_path])
def test_a_traversed_reference_alone_reads_every_entity_of_its_concept(clubs, earlier):
    model, t = clubs
    p, co, c = t.person.ref(), t.company.ref(), t.club.ref()
    for query in earlier(t, p, co, c):
        query.to_df()
    assert_gives(model, select(co.coid), "SELECT coid FROM company")
    assert_gives(model, select(c.cid, c.title), "SELECT cid, title FROM club")
    assert_gives(model, where(p.employer(co)).select(co.coid, count(p).per(co).alias("n")),
                 "SELECT employer_id, count(*) FROM person WHERE employer_id IS NOT NULL GROUP BY employer_id", "set")
