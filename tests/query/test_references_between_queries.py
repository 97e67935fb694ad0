"""A traversal call of one query (`p.employer(co)`) is not the target of navigations through the same member in a
later query (`p.employer.label`): each of those is a hop of its own, and the reference the call named keeps standing
for every entity of its concept. A traversal call inside an existence test names the test's own entity, which a
navigation outside the test does not reach. Each case runs on the club schema against DuckDB's rows.
"""

import pytest

from club_schema import assert_gives, declare_clubs
from veldra_duckdb import count, exists, not_, select, where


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


def _employer_call_in_an_aggregate_then_a_negated_path(t, p, co, c):
    return [lambda: select(co.coid, count(p).per(co).where(p.employer(co)).alias("n")),
            lambda: where(not_(p.employer.label == "acme")).select(p.id)]


def _employer_call_and_a_navigation_through_it(t, p, co, c):
    return [lambda: where(p.employer(co), p.employer.label == "acme").select(p.id, co.coid)]


def _club_call_and_navigations_through_it(t, p, co, c):
    return [lambda: where(p.member_of(c), p.member_of.size > 1, not_(p.member_of.sponsor.label == "acme")).select(p.id),
            lambda: select(co.coid, count(p).per(co).where(p.employer(co), p.employer.label == "bolt").alias("n"))]


def _later_queries(t, p, co, c):
    return [(lambda: select(co.coid), "SELECT coid FROM company", "bag"),
            (lambda: select(c.cid, c.title), "SELECT cid, title FROM club", "bag"),
            (lambda: where(p.employer(co)).select(co.coid, count(p).per(co).alias("n")),
             "SELECT employer_id, count(*) FROM person WHERE employer_id IS NOT NULL GROUP BY employer_id", "set"),
            (lambda: select(p.id, p.employer.label),
             "SELECT p.id, co.label FROM person p JOIN company co ON co.coid = p.employer_id", "bag")]


@pytest.mark.parametrize("earlier", [_employer_call_in_an_aggregate_then_a_negated_path,
                                     _employer_call_and_a_navigation_through_it,
                                     _club_call_and_navigations_through_it])
@pytest.mark.parametrize("later_built_first", [False, True], ids=["built-after", "built-before"])
def test_a_traversed_reference_alone_reads_every_entity_of_its_concept(clubs, earlier, later_built_first):
    """A query does not change what another query's references mean, whether that query is built after the earlier
    ones ran or before."""
    model, t = clubs
    p, co, c = t.person.ref(), t.company.ref(), t.club.ref()
    later = []
    for build in earlier(t, p, co, c):
        query = build()
        if later_built_first and len(later) == 0:
            later = [(make(), sql, kind) for make, sql, kind in _later_queries(t, p, co, c)]
        query.to_df()
    if not later_built_first:
        later = [(make(), sql, kind) for make, sql, kind in _later_queries(t, p, co, c)]
    for query, sql, kind in later:
        assert_gives(model, query, sql, kind)


_STAFF_OF_CO = "SELECT count(*) FROM person p WHERE p.employer_id = co.coid"


@pytest.mark.parametrize(("build", "sql"), [
    pytest.param(lambda p, co: select(co.coid, count(p).per(co).where(p.employer(co),
                                                                      not_(p.employer.label == "acme"))),
                 f"SELECT coid, ({_STAFF_OF_CO} AND (co.label <> 'acme' OR co.label IS NULL)) FROM company co",
                 id="negated-navigation"),
    pytest.param(lambda p, co: select(co.coid, count(p).per(co).where(p.employer(co), p.employer.label == "acme")),
                 f"SELECT coid, ({_STAFF_OF_CO} AND co.label = 'acme') FROM company co", id="navigation"),
    pytest.param(lambda p, co: select(co.coid, co.label, count(p).per(co).where(
        p.employer(co), not_(p.employer.label.isin(["acme", None])))),
                 f"SELECT coid, label, ({_STAFF_OF_CO} AND (co.label <> 'acme' OR co.label IS NULL)) FROM company co",
                 id="negated-isin"),
    pytest.param(lambda p, co: select(co.coid, count(p).per(co).where(p.employer(co), p.employer.label == "acme"),
                                      count(p).per(co).where(p.employer(co), p.name == "ann")),
                 f"SELECT coid, ({_STAFF_OF_CO} AND co.label = 'acme'), ({_STAFF_OF_CO} AND p.name = 'ann') "
                 "FROM company co", id="two-aggregates"),
])
def test_a_count_per_a_traversed_reference_is_0_over_no_rows(clubs, build, sql):
    """A navigation through the member an aggregate's own traversal call names reads the call's reference, which
    stands for every entity of its concept: the company without staff has a count of 0."""
    model, t = clubs
    assert_gives(model, build(t.person.ref(), t.company.ref()), sql)


@pytest.mark.parametrize(("build", "sql"), [
    pytest.param(lambda p, co: where(p.employer(co) | (p.id > 3), p.employer.label == "acme").select(p.id),
                 "SELECT p.id FROM person p JOIN company co ON co.coid = p.employer_id WHERE co.label = 'acme'",
                 id="call-under-or"),
    pytest.param(lambda p, co: where(not_(p.employer(co), co.label == "bolt"), p.employer.label == "acme").select(p.id),
                 "SELECT p.id FROM person p JOIN company co ON co.coid = p.employer_id WHERE co.label = 'acme'",
                 id="call-under-not"),
])
def test_a_call_that_need_not_hold_leaves_a_navigation_its_own_hop(clubs, build, sql):
    """A traversal call under `|` or a negation may not hold for a row: a navigation through the same member beside
    it reads the row's own target, so a row without one passes no test of it."""
    model, t = clubs
    model.con.execute("INSERT INTO person (id, name, employer_id) VALUES (20, 'eve', NULL)")
    assert_gives(model, build(t.person.ref(), t.company.ref()), sql, "set")


def test_navigations_of_a_later_query_are_hops_of_their_own(clubs):
    """After a query that names the club of a traversal call, two navigations through the same member in a later
    query each reach a club of their own, as they do in a query of a fresh model."""
    model, t = clubs
    # Person 9 is a member of a club titled "a" and of another club of size 2.
    model.con.execute("UPDATE club SET title = 'a', size = 1 WHERE cid = 1")
    model.con.execute("UPDATE club SET title = 'b', size = 2 WHERE cid = 2")
    model.con.execute("INSERT INTO person (id, name) VALUES (9, 'dee')")
    model.con.execute("INSERT INTO membership VALUES (9, 1), (9, 2)")
    p, c = t.person.ref(), t.club.ref()
    where(p.member_of(c), c.size > 1).select(p.id, c.cid).to_df()
    assert_gives(model, where(p.member_of.title == "a", p.member_of.size > 1).select(p.id),
                 "SELECT p.id FROM person p WHERE EXISTS (SELECT 1 FROM membership m JOIN club c ON c.cid = m.club_id "
                 "WHERE m.person_id = p.id AND c.title = 'a') AND EXISTS (SELECT 1 FROM membership m JOIN club c "
                 "ON c.cid = m.club_id WHERE m.person_id = p.id AND c.size > 1)", "set")


_IN_A_LARGE_CLUB = ("EXISTS (SELECT 1 FROM membership m JOIN club c ON c.cid = m.club_id WHERE m.person_id = p.id "
                    "AND c.size > 1)")
_IN_AN_ACME_CLUB = ("EXISTS (SELECT 1 FROM membership m JOIN club c ON c.cid = m.club_id JOIN company s "
                    "ON s.coid = c.sponsor_id WHERE m.person_id = p.id AND s.label = 'acme')")


@pytest.mark.parametrize(("build", "sql", "kind"), [
    pytest.param(lambda p, co, in_large: where(in_large, p.member_of.sponsor.label == "acme").select(p.id),
                 f"SELECT p.id FROM person p WHERE {_IN_A_LARGE_CLUB} AND {_IN_AN_ACME_CLUB}", "set", id="beside"),
    pytest.param(lambda p, co, in_large: where(in_large | (p.member_of.sponsor.label == "acme")).select(p.id),
                 f"SELECT p.id FROM person p WHERE {_IN_A_LARGE_CLUB} OR {_IN_AN_ACME_CLUB}", "bag", id="or"),
    pytest.param(lambda p, co, in_large: select(co.coid, count(p).per(co).where(
        p.employer(co), in_large | (p.member_of.sponsor.label == "acme")).alias("n")),
                 f"SELECT co.coid, (SELECT count(*) FROM person p WHERE p.employer_id = co.coid AND ({_IN_A_LARGE_CLUB} "
                 f"OR {_IN_AN_ACME_CLUB})) FROM company co", "bag", id="or-in-an-aggregate"),
])
def test_a_navigation_beside_an_existence_test_through_the_same_member_reaches_a_club_of_its_own(clubs, build, sql,
                                                                                               kind):
    """The club of `exists(c).where(p.member_of(c), ...)` is the existence test's own: a navigation through
    `p.member_of` outside it reaches any club."""
    model, t = clubs
    p, co, c = t.person.ref(), t.company.ref(), t.club.ref()
    assert_gives(model, build(p, co, exists(c).where(p.member_of(c), c.size > 1)), sql, kind)

