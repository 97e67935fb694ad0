"""Conditions under `|` and `not_`, union members and item sets, each against the same question in DuckDB's SQL.

People (a name, an age and an active flag, each sometimes missing) work for a company (a foreign key) and are
members of clubs (a join table); a club may have a sponsoring company. Each case runs with the engine's join
optimiser on and off, through `to_df()` and through the text of `to_sql()`.
"""

import pytest

from club_schema import assert_gives, declare_clubs
from veldra_duckdb import concat, distinct, not_, select, union, where
from veldra_duckdb.std import strings
from veldra_duckdb.std.aggregates import count, exists, not_exists


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def clubs(request, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    m.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    schema = declare_clubs(m)
    run = m.con.execute
    run("INSERT INTO company VALUES (1, 'acme'), (2, 'bolt'), (3, NULL)")
    run("INSERT INTO club (cid, title, size, sponsor_id) VALUES (10, 'a', 3, 1), (20, 'b', 1, 2), (30, NULL, 2, NULL), "
        "(40, 'a', NULL, 3)")
    run("INSERT INTO person (id, name, age, active, employer_id) VALUES (1, 'ann', 5, TRUE, 1), (2, 'bob', 7, FALSE, 2), "
        "(3, NULL, 5, NULL, NULL), (4, 'dee', NULL, TRUE, 3), (5, 'abe', 2, FALSE, NULL), (6, 'cy', 9, NULL, 1)")
    run("INSERT INTO membership VALUES (1, 10), (1, 20), (2, 20), (4, 30), (5, 10), (5, 40), (6, 30)")
    return m, schema


_CLUB_TITLED_A = ("EXISTS (SELECT 1 FROM membership m JOIN club c ON c.cid = m.club_id WHERE m.person_id = p.id "
                  "AND c.title = 'a')")


# -- union members ---------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(("build", "sql", "kind"), [
    pytest.param(lambda t, q, r, s: union(where(q.active == True, q.active == False).select(q.id),  # noqa: E712
                                          where(r.age > 0).select(r.id)),
                 "SELECT id FROM person WHERE age > 0", "set", id="contradiction-first"),
    pytest.param(lambda t, q, r, s: concat(where(q.age > 4).select(q.id),
                                           where(r.age == 3, r.age == 4).select(r.id),
                                           where(s.age < 6).select(s.id)),
                 "SELECT id FROM person WHERE age > 4 UNION ALL SELECT id FROM person WHERE age < 6", "bag",
                 id="contradiction-in-the-middle"),
    pytest.param(lambda t, q, r, s: _contradictory_existence(t, q),
                 "SELECT id FROM person WHERE age > 0", "bag", id="contradiction-in-an-existence-test"),
])
def test_a_contradiction_empties_only_its_own_member(clubs, build, sql, kind):
    m, t = clubs
    assert_gives(m, build(t, t.person.ref(), t.person.ref(), t.person.ref()), sql, kind)


def _contradictory_existence(t, p):
    c = t.club.ref()
    return where(p.age > 0, not_exists(c).where(c.title == "a", c.title == "b")).select(p.id)


# -- a Boolean call on the left of `|` -------------------------------------------------------------------------------


@pytest.mark.parametrize(("call", "sql"), [
    (lambda n: strings.startswith(n, "a"), "starts_with(name, 'a')"),
    (lambda n: strings.endswith(n, "e"), "ends_with(name, 'e')"),
    (lambda n: strings.like(n, "%e%"), "name LIKE '%e%'"),
    (lambda n: strings.ilike(n, "A%"), "name ILIKE 'A%'"),
    (lambda n: strings.glob(n, "*y"), "name GLOB '*y'"),
    (lambda n: strings.regex_match(n, "^[ab]"), "regexp_matches(name, '^[ab]')"),
    (lambda n: strings.contains(n, "o"), "contains(name, 'o')"),
], ids=["startswith", "endswith", "like", "ilike", "glob", "regex_match", "contains"])
def test_a_boolean_call_or_a_condition_is_an_or(clubs, call, sql):
    m, t = clubs
    p = t.person.ref()
    assert_gives(m, where(call(p.name) | (p.age > 6)).select(p.id), f"SELECT id FROM person WHERE {sql} OR age > 6")
    q = t.person.ref()
    assert_gives(m, select(q.id, (call(q.name) | (q.age > 6)).alias("either")),
                 f"SELECT id, {sql} OR age > 6 FROM person")


# -- not_ over several conditions ------------------------------------------------------------------------------------


@pytest.mark.parametrize(("combined", "single", "sql"), [
    pytest.param(lambda p: not_(p.name == "ann", p.age == 5), lambda p: not_(p.name == "ann") | not_(p.age == 5),
                 "(name <> 'ann' OR name IS NULL) OR (age <> 5 OR age IS NULL)", id="several-arguments"),
    pytest.param(lambda p: not_((p.name == "ann") & (p.age == 5)), lambda p: not_(p.name == "ann") | not_(p.age == 5),
                 "(name <> 'ann' OR name IS NULL) OR (age <> 5 OR age IS NULL)", id="and"),
    pytest.param(lambda p: not_((p.name == "ann") | (p.age == 5)), lambda p: not_(p.name == "ann") & not_(p.age == 5),
                 "(name <> 'ann' OR name IS NULL) AND (age <> 5 OR age IS NULL)", id="or"),
    pytest.param(lambda p: not_(p.active == True, p.age > 4),  # noqa: E712
                 lambda p: not_(p.active == True) | not_(p.age > 4),  # noqa: E712
                 "(active <> TRUE OR active IS NULL) OR NOT (age > 4)", id="with-another-comparison"),
    pytest.param(lambda p: not_(strings.startswith(p.name, "a") | (p.age == 9)),
                 lambda p: not_(strings.startswith(p.name, "a")) & not_(p.age == 9),
                 "NOT starts_with(name, 'a') AND (age <> 9 OR age IS NULL)", id="or-after-a-call"),
    pytest.param(lambda p: not_(not_(p.name == "ann") | (p.age == 7)), lambda p: (p.name == "ann") & not_(p.age == 7),
                 "name = 'ann' AND (age <> 7 OR age IS NULL)", id="negation-inside"),
    # An isin is an OR of equalities; a None in its list matches no value.
    pytest.param(lambda p: not_(p.name.isin(["bob"])), lambda p: not_(p.name == "bob"),
                 "name <> 'bob' OR name IS NULL", id="isin"),
    pytest.param(lambda p: not_(p.name.isin(["bob", "ann", "zed"])),
                 lambda p: not_(p.name == "bob") & not_(p.name == "ann") & not_(p.name == "zed"),
                 "name NOT IN ('bob', 'ann', 'zed') OR name IS NULL", id="isin-of-several"),
    pytest.param(lambda p: not_(p.age.isin((5, None))), lambda p: not_(p.age == 5),
                 "age <> 5 OR age IS NULL", id="isin-holding-none"),
    pytest.param(lambda p: not_(p.age.isin([None])), lambda p: not_(p.age.isin([None]) & (p.age > 4)),
                 "TRUE", id="isin-of-none-alone"),
    pytest.param(lambda p: not_(p.name.isin({"bob", "dee"}), p.age > 4),
                 lambda p: (not_(p.name == "bob") & not_(p.name == "dee")) | not_(p.age > 4),
                 "name NOT IN ('bob', 'dee') OR name IS NULL OR NOT (age > 4)", id="isin-beside-a-comparison"),
    pytest.param(lambda p: not_(p.name.isin(["bob"]) | (p.age == 9)) & (p.id > 1),
                 lambda p: not_(p.name == "bob") & not_(p.age == 9) & (p.id > 1),
                 "(name <> 'bob' OR name IS NULL) AND (age <> 9 OR age IS NULL) AND id > 1", id="isin-or"),
])
def test_not_of_several_conditions_keeps_the_rows_of_its_single_negations(clubs, combined, single, sql):
    m, t = clubs
    reference = f"SELECT id FROM person WHERE {sql}"
    for build in (combined, single):
        p = t.person.ref()
        assert_gives(m, where(build(p)).select(p.id), reference)


# -- paths and variables read inside not_ or | -----------------------------------------------------------------------


@pytest.mark.parametrize(("build", "sql"), [
    pytest.param(lambda t, p: where(not_(p.member_of.title == "a")).select(p.id),
                 f"SELECT id FROM person p WHERE NOT {_CLUB_TITLED_A}", id="path"),
    pytest.param(lambda t, p: _own_club(t, p, lambda c: not_(t.person.member_of(p, c), c.title == "a")),
                 f"SELECT id FROM person p WHERE NOT {_CLUB_TITLED_A}", id="variable"),
    pytest.param(lambda t, p: _own_club(t, p, lambda c: not_(p.member_of(c), c.title == "a")),
                 f"SELECT id FROM person p WHERE NOT {_CLUB_TITLED_A}", id="variable-through-the-path"),
    pytest.param(lambda t, p: where(not_(p.employer.label == "acme")).select(p.id),
                 "SELECT id FROM person p WHERE NOT EXISTS (SELECT 1 FROM company co WHERE co.coid = p.employer_id "
                 "AND co.label = 'acme')", id="foreign-key-path"),
    pytest.param(lambda t, p: where(not_(p.member_of.sponsor.label == "acme")).select(p.id),
                 "SELECT id FROM person p WHERE NOT EXISTS (SELECT 1 FROM membership m JOIN club c ON c.cid = m.club_id "
                 "JOIN company co ON co.coid = c.sponsor_id WHERE m.person_id = p.id AND co.label = 'acme')",
                 id="two-hops"),
    pytest.param(lambda t, p: where(not_(p.age > 6, p.member_of.title == "a")).select(p.id),
                 f"SELECT id FROM person p WHERE NOT (age > 6) OR NOT {_CLUB_TITLED_A}", id="beside-a-comparison"),
    pytest.param(lambda t, p: where((p.age > 6) | (p.member_of.title == "a")).select(p.id),
                 f"SELECT id FROM person p WHERE age > 6 OR {_CLUB_TITLED_A}", id="under-or"),
    pytest.param(lambda t, p: _own_club(t, p, lambda c: (p.age > 6) | (t.person.member_of(p, c) & (c.title == "a"))),
                 f"SELECT id FROM person p WHERE age > 6 OR {_CLUB_TITLED_A}", id="variable-under-or"),
    pytest.param(lambda t, p: _own_club(t, p, lambda c: t.person.member_of(p, c), lambda c: not_(c.title == "a"),
                                        columns=lambda c: [p.id, c.cid]),
                 "SELECT p.id, c.cid FROM person p JOIN membership m ON m.person_id = p.id JOIN club c "
                 "ON c.cid = m.club_id WHERE c.title <> 'a' OR c.title IS NULL", id="bound-outside-keeps-its-rows"),
    pytest.param(lambda t, p: _own_club(t, p, lambda c: exists(c).where(t.person.member_of(p, c),
                                                                        not_(c.sponsor.label == "acme"))),
                 "SELECT id FROM person p WHERE EXISTS (SELECT 1 FROM membership m JOIN club c ON c.cid = m.club_id "
                 "WHERE m.person_id = p.id AND NOT EXISTS (SELECT 1 FROM company co WHERE co.coid = c.sponsor_id "
                 "AND co.label = 'acme'))", id="inside-an-existence-test"),
])
def test_a_path_or_variable_read_only_inside_not_or_or_is_bound_there(clubs, build, sql):
    m, t = clubs
    assert_gives(m, build(t, t.person.ref()), sql)


def _own_club(t, p, *conditions, columns=None):
    c = t.club.ref()
    return where(*[condition(c) for condition in conditions]).select(*(columns(c) if columns else [p.id]))


def _clubs_without_acme(t, p, c):
    return count(c).per(p).where(t.person.member_of(p, c), not_(c.sponsor.label == "acme"))


def _clubs_with_a_member_outside_acme(t, p, c):
    o = t.person.ref()
    return count(c).per(p).where(t.person.member_of(p, c),
                                 exists(o).where(t.person.member_of(o, c), not_(o.employer.label == "acme")))


_NOT_SPONSORED_BY_ACME = "NOT EXISTS (SELECT 1 FROM company co WHERE co.coid = c.sponsor_id AND co.label = 'acme')"
_A_MEMBER_OUTSIDE_ACME = ("EXISTS (SELECT 1 FROM membership om WHERE om.club_id = c.cid AND NOT EXISTS (SELECT 1 "
                          "FROM person o JOIN company co ON co.coid = o.employer_id WHERE o.id = om.person_id "
                          "AND co.label = 'acme'))")


@pytest.mark.parametrize(("build", "test"), [
    pytest.param(_clubs_without_acme, _NOT_SPONSORED_BY_ACME, id="in-its-filters"),
    pytest.param(_clubs_with_a_member_outside_acme, _A_MEMBER_OUTSIDE_ACME, id="in-an-existence-test-inside"),
])
def test_an_aggregate_reads_a_path_inside_its_own_negation_there(clubs, build, test):
    m, t = clubs
    p, c = t.person.ref(), t.club.ref()
    assert_gives(m, select(p.id, build(t, p, c).alias("n")),
                 "SELECT p.id, (SELECT count(*) FROM membership m JOIN club c ON c.cid = m.club_id "
                 f"WHERE m.person_id = p.id AND {test}) FROM person p")


_IN_A_CLUB_SPONSORED_BY = ("EXISTS (SELECT 1 FROM membership m JOIN club c ON c.cid = m.club_id JOIN company s "
                           "ON s.coid = c.sponsor_id WHERE m.person_id = p.id AND s.label = '{label}')")


def _count_per_club_through_its_sponsor(c, x):
    return select(c.cid, count(x).per(c).where(x.member_of(c), c.sponsor.label == "acme"))


@pytest.mark.parametrize(("build", "sql"), [
    pytest.param(lambda t, x, co: select(count(x).where(x.member_of.sponsor.label == "bolt")),
                 "SELECT count(*) FROM person p WHERE " + _IN_A_CLUB_SPONSORED_BY.format(label="bolt"),
                 id="alone"),
    pytest.param(lambda t, x, co: select(co.coid, count(x).per(co).where(x.employer(co),
                                                                          x.member_of.sponsor.label == "acme")),
                 "SELECT co.coid, (SELECT count(*) FROM person p WHERE p.employer_id = co.coid AND "
                 + _IN_A_CLUB_SPONSORED_BY.format(label="acme") + ") FROM company co",
                 id="per-a-key"),
    pytest.param(lambda t, x, co: select(co.label, count(x).per(co).where(x.employer(co),
                                                                           x.member_of.sponsor.label == "bolt")),
                 "SELECT co.label, (SELECT count(*) FROM person p WHERE p.employer_id = co.coid AND "
                 + _IN_A_CLUB_SPONSORED_BY.format(label="bolt") + ") FROM company co",
                 id="per-a-key-beside-its-value"),
    pytest.param(lambda t, x, co: select(count(x).where(x.member_of.sponsor.label == "acme"),
                                         count(x).where(x.member_of.sponsor.label == "bolt")),
                 "SELECT (SELECT count(*) FROM person p WHERE " + _IN_A_CLUB_SPONSORED_BY.format(label="acme")
                 + "), (SELECT count(*) FROM person p WHERE " + _IN_A_CLUB_SPONSORED_BY.format(label="bolt") + ")",
                 id="two-aggregates"),
    pytest.param(lambda t, x, co: where(exists(x).where(x.employer(co), x.member_of.sponsor.label == "bolt"))
                 .select(co.coid),
                 "SELECT co.coid FROM company co WHERE EXISTS (SELECT 1 FROM person p WHERE p.employer_id = co.coid "
                 "AND " + _IN_A_CLUB_SPONSORED_BY.format(label="bolt") + ")",
                 id="existence-test-per-a-key"),
    pytest.param(lambda t, x, co: where(not_exists(x).where(x.employer(co), x.member_of.sponsor.label == "acme"))
                 .select(co.coid),
                 "SELECT co.coid FROM company co WHERE NOT EXISTS (SELECT 1 FROM person p WHERE p.employer_id = "
                 "co.coid AND " + _IN_A_CLUB_SPONSORED_BY.format(label="acme") + ")",
                 id="negated-existence-test-per-a-key"),
    pytest.param(lambda t, x, co: where(exists(x).where(x.member_of.sponsor.label == "bolt")).select(co.coid),
                 "SELECT co.coid FROM company co WHERE EXISTS (SELECT 1 FROM person p WHERE "
                 + _IN_A_CLUB_SPONSORED_BY.format(label="bolt") + ")",
                 id="existence-test-of-no-key"),
    pytest.param(lambda t, x, co: where(co.coid > 0, count(x).where(x.member_of.sponsor.label == "acme") >= 2)
                 .select(co.coid),
                 "SELECT co.coid FROM company co WHERE co.coid > 0 AND (SELECT count(*) FROM person p WHERE "
                 + _IN_A_CLUB_SPONSORED_BY.format(label="acme") + ") >= 2",
                 id="count-in-a-filter"),
    pytest.param(lambda t, x, co: _count_per_club_through_its_sponsor(t.club.ref(), x),
                 "SELECT c.cid, (SELECT count(DISTINCT m.person_id) FROM membership m JOIN company s "
                 "ON s.coid = c.sponsor_id WHERE m.club_id = c.cid AND s.label = 'acme') FROM club c",
                 id="per-a-key-through-a-path-from-it"),
])
def test_the_hops_of_a_path_in_an_aggregates_filter_are_the_aggregates_own(clubs, build, sql):
    """`count(x).where(x.member_of.sponsor.label == ...)` counts the people with such a club, and an existence test
    of such a path asks for one: the club the path goes through is the aggregate's or the test's, not a row of the
    query."""
    m, t = clubs
    assert_gives(m, build(t, t.person.ref(), t.company.ref()), sql)


# -- item sets -------------------------------------------------------------------------------------------------------


def _names(t):
    x, y = t.person.ref(), t.person.ref()
    return union(where(x.age > 6).select(x.name), where(y.active == True).select(y.name))  # noqa: E712


_NAMES_SQL = ("(SELECT name FROM person WHERE age > 6 AND name IS NOT NULL UNION SELECT name FROM person "
              "WHERE active AND name IS NOT NULL)")


@pytest.mark.parametrize(("build", "sql"), [
    pytest.param(lambda p, names: where((p.name == distinct(names[0])) | (p.age < 3)),
                 f"name IN {_NAMES_SQL} OR age < 3", id="under-or"),
    pytest.param(lambda p, names: where((p.age < 3) | (distinct(names[0]) == p.name)),
                 f"age < 3 OR name IN {_NAMES_SQL}", id="on-the-right-of-or"),
    pytest.param(lambda p, names: where(not_(p.name == distinct(names[0]))),
                 f"name IS NULL OR name NOT IN {_NAMES_SQL}", id="negated"),
    pytest.param(lambda p, names: where(p.name == distinct(names[0]), p.age > 4),
                 f"name IN {_NAMES_SQL} AND age > 4", id="beside-a-filter"),
    pytest.param(lambda p, names: where((p.name == names[0]) | (p.age < 3)),
                 f"name IN {_NAMES_SQL} OR age < 3", id="a-column-under-or"),
    pytest.param(lambda p, names: where(not_(names[0] == p.name)),
                 f"name IS NULL OR name NOT IN {_NAMES_SQL}", id="a-column-negated"),
])
def test_an_item_set_is_a_semi_join_wherever_it_stands(clubs, build, sql):
    """`distinct(u[0])` anywhere, and a column `u[0]` that only one test under `|` or `not_` reads."""
    m, t = clubs
    p = t.person.ref()
    assert_gives(m, build(p, _names(t)).select(p.id, p.name), f"SELECT id, name FROM person WHERE {sql}")
