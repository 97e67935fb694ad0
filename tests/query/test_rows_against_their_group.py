"""A row compared with its own group's aggregate (`p.score >= max(p.score).per(c)`), or kept by its group's aggregate
while the query selects values of the rows, is answered row by row: the aggregate of each row's group over the rows
the query keeps. A query that reads nothing beyond the keys stays grouped by them. Each shape runs on random clubs
and people with missing values, with and without further row filters (an existence test among them), against DuckDB's SQL of the same question
written with correlated subqueries over the kept rows.
"""

import pytest

from duckdb_answers import assert_answers_as_duckdb
from veldra_duckdb import where
from veldra_duckdb.std.aggregates import avg, count, exists, max, min, sum

_JOINED = "person p JOIN membership m ON m.person_id = p.id JOIN club c ON c.id = m.club_id"


_IN_CLUB_ONE = "EXISTS (SELECT 1 FROM membership o WHERE o.person_id = p.id AND o.club_id = 1)"


def _kept(old_enough, in_club_one=False):
    """The rows the query keeps before its group test: (club id, title, person id, name, score)."""
    tests = ([] if old_enough is None else [f"p.age > {old_enough}"]) + ([_IN_CLUB_ONE] if in_club_one else [])
    where_sql = "" if len(tests) == 0 else " WHERE " + " AND ".join(tests)
    return f"(SELECT c.id AS cid, c.title, p.id AS pid, p.name, p.score FROM {_JOINED}{where_sql})"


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
