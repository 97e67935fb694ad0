"""A row compared with its own group's aggregate (`p.score >= max(p.score).per(c)`), kept by its group's aggregate
while the query selects values of the rows, or shown beside it (`select(p.name, p.score - avg(p.score).per(c))`), is
answered row by row: the aggregate of each row's group over the rows the query keeps; an aggregate without keys
mixed with a value of the rows is the whole's (`p.score / sum(p.score)`). A query that reads nothing beyond the keys
stays grouped by them. Each shape runs on random clubs and people with missing values, with and without further row
filters (an existence test among them), against DuckDB's SQL of the same question written with correlated subqueries over the kept rows.
"""

import pytest

from duckdb_answers import assert_answers_as_duckdb
from veldra_duckdb import ForeignKey, where
from veldra_duckdb.std.aggregates import avg, count, exists, max, min, sum
from veldra_duckdb.types import Integer, String

_JOINED = "person p JOIN membership m ON m.person_id = p.id JOIN club c ON c.id = m.club_id"


_IN_CLUB_ONE = "EXISTS (SELECT 1 FROM membership o WHERE o.person_id = p.id AND o.club_id = 1)"


def _kept(old_enough, in_club_one=False):
    """The rows the query keeps before its group test: (club id, title, person id, name, age, score)."""
    tests = ([] if old_enough is None else [f"p.age > {old_enough}"]) + ([_IN_CLUB_ONE] if in_club_one else [])
    where_sql = "" if len(tests) == 0 else " WHERE " + " AND ".join(tests)
    return f"(SELECT c.id AS cid, c.title, p.id AS pid, p.name, p.age, p.score FROM {_JOINED}{where_sql})"


@pytest.mark.parametrize(("aggregate", "compared", "sql"), [
    pytest.param(max, lambda p, group: p.score >= group, "r.score >= (SELECT max(score) {rows})", id="best-of-club"),
    pytest.param(min, lambda p, group: p.score == group, "r.score = (SELECT min(score) {rows})", id="least-of-club"),
    pytest.param(avg, lambda p, group: p.score > group, "r.score > (SELECT avg(score) {rows})", id="above-average"),
    pytest.param(sum, lambda p, group: p.score * 3 > group, "r.score * 3 > (SELECT sum(score) {rows})",
                 id="share-of-total"),
])
@pytest.mark.parametrize("in_club_one", [False, True], ids=["", "and-an-existence-test"])
def test_a_row_compared_with_its_groups_aggregate(clubs, aggregate, compared, sql, in_club_one):
    model, rng, club, person = clubs
    p, c, d = person.ref(), club.ref(), club.ref()
    old_enough = rng.choice([None, 25])
    row_filter = [] if old_enough is None else [p.age > old_enough]
    if in_club_one:
        # An existence test of each row stands beside the group test.
        row_filter.append(exists(d).where(p.member_of(d), d.id == 1))
    query = where(p.member_of(c), *row_filter, compared(p, aggregate(p.score).per(c))).select(c.title, p.name)
    kept = _kept(old_enough, in_club_one)
    assert_answers_as_duckdb(model, query,
                             f"SELECT r.title, r.name FROM {kept} r WHERE " +
                             sql.format(rows=f"FROM {kept} g WHERE g.cid = r.cid"))


def test_a_group_count_beside_values_of_the_rows(clubs):
    model, rng, club, person = clubs
    p, c = person.ref(), club.ref()
    least = rng.choice([1, 2, 3])
    query = where(p.member_of(c), count(p).per(c) > least).select(c.title, p.name)
    assert_answers_as_duckdb(model, query,
                             f"SELECT r.title, r.name FROM {_kept(None)} r WHERE (SELECT count(DISTINCT g.pid) "
                             f"FROM {_kept(None)} g WHERE g.cid = r.cid) > {least}")


def test_a_group_of_a_members_values(clubs):
    model, _rng, _club, person = clubs
    p = person.ref()
    query = where(p.score >= max(p.score).per(p.age)).select(p.name, p.age)
    assert_answers_as_duckdb(model, query,
                             "SELECT name, age FROM person r WHERE score >= (SELECT max(score) FROM person g "
                             "WHERE g.age IS NOT DISTINCT FROM r.age)")


def test_a_query_that_reads_only_the_keys_stays_grouped(clubs):
    model, rng, club, person = clubs
    p, c = person.ref(), club.ref()
    least = rng.choice([1, 2])
    assert_answers_as_duckdb(model, where(p.member_of(c), count(p).per(c) > least).select(c.title),
                             f"SELECT c.title FROM {_JOINED} GROUP BY c.id, c.title HAVING count(DISTINCT p.id) > {least}")


# Each: the projections, then DuckDB's select list over the kept rows `r`; {club} and {all} stand for the FROM of the
# kept rows of r's club and of all kept rows.
_SHOWN_BESIDE_THE_ROWS = [
    pytest.param(lambda p, c: (p.name, p.score - avg(p.score).per(c)),
                 "r.name, r.score - (SELECT avg(score) {club})", id="below-club-average"),
    pytest.param(lambda p, c: (p.name, p.score / sum(p.score)), "r.name, r.score / (SELECT sum(score) {all})",
                 id="share-of-total"),
    pytest.param(lambda p, c: (c.title, p.name, count(p).per(c)),
                 "r.title, r.name, (SELECT count(DISTINCT pid) {club})", id="club-size"),
    pytest.param(lambda p, c: (p.name, max(p.score).per(c) - min(p.score).per(c)),
                 "r.name, (SELECT max(score) {club}) - (SELECT min(score) {club})", id="club-range"),
    pytest.param(lambda p, c: (p.name, count(p).per(c), sum(p.score)),
                 "r.name, (SELECT count(DISTINCT pid) {club}), (SELECT sum(score) {all})", id="club-size-and-total"),
    pytest.param(lambda p, c: (p.name, p.age + count(p)), "r.name, r.age + (SELECT count(DISTINCT pid) {all})",
                 id="plus-people-counted"),
    pytest.param(lambda p, c: (p.name, (sum(p.score).per(c) / sum(p.score)).alias("share")),
                 "r.name, (SELECT sum(score) {club}) / (SELECT sum(score) {all})", id="club-share-on-each-row"),
]


@pytest.mark.parametrize(("projections", "sql"), _SHOWN_BESIDE_THE_ROWS)
def test_a_groups_aggregate_beside_values_of_the_rows(clubs, projections, sql):
    model, rng, club, person = clubs
    p, c = person.ref(), club.ref()
    old_enough = rng.choice([None, 25])
    row_filter = [] if old_enough is None else [p.age > old_enough]
    query = where(p.member_of(c), *row_filter).select(*projections(p, c))
    sources = {"club": f"FROM {_kept(old_enough)} g WHERE g.cid = r.cid", "all": f"FROM {_kept(old_enough)} g"}
    assert_answers_as_duckdb(model, query, f"SELECT {sql.format(**sources)} FROM {_kept(old_enough)} r")


def test_a_groups_aggregate_beside_the_rows_its_group_test_keeps(clubs):
    model, rng, club, person = clubs
    p, c = person.ref(), club.ref()
    least = rng.choice([1, 2])
    group = f"FROM {_kept(None)} g WHERE g.cid = r.cid"
    query = where(p.member_of(c), count(p).per(c) > least).select(p.name, p.score - avg(p.score).per(c))
    assert_answers_as_duckdb(model, query, f"SELECT r.name, r.score - (SELECT avg(score) {group}) FROM {_kept(None)} r "
                                           f"WHERE (SELECT count(DISTINCT g.pid) {group}) > {least}")


@pytest.mark.parametrize(("projections", "sql"), [
    pytest.param(lambda p, c: (c.title, (sum(p.score).per(c) / sum(p.score)).alias("share")),
                 "r.title, sum(r.score) / (SELECT sum(score) FROM {kept} g) FROM {kept} r GROUP BY r.cid, r.title",
                 id="club-share"),
    pytest.param(lambda p, c: (c.title, count(p).per(c)),
                 "r.title, count(DISTINCT r.pid) FROM {kept} r GROUP BY r.cid, r.title", id="club-size"),
    pytest.param(lambda p, c: (p.name, sum(p.score)), "r.name, sum(r.score) FROM {kept} r GROUP BY r.name",
                 id="total-per-name"),
])
def test_a_query_of_keys_and_aggregates_stays_grouped(clubs, projections, sql):
    model, _rng, club, person = clubs
    p, c = person.ref(), club.ref()
    query = where(p.member_of(c)).select(*projections(p, c))
    assert_answers_as_duckdb(model, query, "SELECT " + sql.format(kept=_kept(None)))


@pytest.fixture
def sponsored_clubs(clubs):
    """The clubs, each sponsored by a company (a foreign key); some companies have no label."""
    model, rng, club, person = clubs
    company = model.Concept("Company", identify_by={"id": Integer})
    company.label = model.Property(f"{company} has {String:label}")
    club.sponsor = model.Property(f"{club} is sponsored by {company}", mapped_to=ForeignKey("sponsor_id"))
    model.con.executemany("INSERT INTO company VALUES (?, ?)", [(k, rng.choice(["x", "y", None])) for k in (1, 2, 3)])
    model.con.execute("UPDATE club SET sponsor_id = 1 + id % 3")
    return model, rng, club, person, company


_SPONSORED = f"{_JOINED} JOIN company s ON s.id = c.sponsor_id"


@pytest.mark.parametrize(("query", "sql"), [
    pytest.param(lambda p, c, s: where(p.member_of(c), c.sponsor(s)).select(c.title, s.label, count(p).per(c)),
                 "SELECT c.title, s.label, count(DISTINCT p.id) FROM {joined} GROUP BY c.id, c.title, s.label",
                 id="linked-sponsor"),
    pytest.param(lambda p, c, s: where(p.member_of(c)).select(c.title, c.sponsor.label, count(p).per(c)),
                 "SELECT c.title, s.label, count(DISTINCT p.id) FROM {joined} GROUP BY c.id, c.title, s.label",
                 id="navigated-sponsor"),
    pytest.param(lambda p, c, s: where(p.member_of(c), count(p).per(c) > 1).select(c.title, c.sponsor.label),
                 "SELECT c.title, s.label FROM {joined} GROUP BY c.id, c.title, s.label HAVING count(DISTINCT p.id) > 1",
                 id="sponsor-of-clubs-kept-by-size"),
])
def test_values_a_key_determines_through_a_foreign_key_stay_grouped(sponsored_clubs, query, sql):
    model, _rng, club, person, company = sponsored_clubs
    assert_answers_as_duckdb(model, query(person.ref(), club.ref(), company.ref()), sql.format(joined=_SPONSORED))
