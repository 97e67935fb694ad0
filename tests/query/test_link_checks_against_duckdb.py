"""A member linking two concepts called without arguments, `p.dept()`, reads "p has a dept": some entity is linked.

It is one truth value per person, never a row per link, and a stored key that points at no entity (a dangling foreign
key, a link-table row naming a missing person) links nothing. The rows are checked against DuckDB's SQL over the same
data on a connection of its own.
"""

import duckdb
import pytest

from veldra_duckdb import ForeignKey, count, exists, not_, select, where
from veldra_duckdb.types import Boolean, Integer

_DATA = [
    "INSERT INTO dept (id) VALUES (1), (2)",
    # 2 has no dept, 3's dept 9 is no department, 4 and 5 share none with 1.
    "INSERT INTO person (id, dept_id, ok) VALUES (1, 1, TRUE), (2, NULL, FALSE), (3, 9, NULL), (4, 2, NULL), "
    "(5, 1, TRUE), (6, NULL, NULL)",
    # 1 knows three people, 2 knows one, 3 only a person who is not there, 6 knows someone without a dept.
    "INSERT INTO rel_person_knows_person (source_id, target_id) VALUES (1, 2), (1, 3), (1, 4), (2, 1), (3, 99), "
    "(6, 2)",
]

_PLAIN_SCHEMA = [
    "CREATE TABLE dept (id BIGINT)",
    "CREATE TABLE person (id BIGINT, dept_id BIGINT, ok BOOLEAN)",
    "CREATE TABLE rel_person_knows_person (source_id BIGINT, target_id BIGINT)",
]

_HAS_DEPT = "EXISTS (SELECT 1 FROM dept d WHERE d.id = p.dept_id)"
_KNOWS = ("EXISTS (SELECT 1 FROM rel_person_knows_person k JOIN person o ON o.id = k.target_id "
          "WHERE k.source_id = p.id)")
_KNOWS_SOMEONE_WITH_DEPT = ("EXISTS (SELECT 1 FROM rel_person_knows_person k JOIN person o ON o.id = k.target_id "
                            "JOIN dept d ON d.id = o.dept_id WHERE k.source_id = p.id)")


@pytest.fixture
def people(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    dept = m.Concept("Dept", identify_by={"id": Integer})
    person = m.Concept("Person", identify_by={"id": Integer})
    person.dept = m.Property(f"{person} works in {dept}", mapped_to=ForeignKey("dept_id"))
    person.ok = m.Property(f"{person} is ok {Boolean:ok}")
    person.knows = m.Relationship(f"{person} knows {person:other}")
    for statement in _DATA:
        m.con.execute(statement)
    plain = duckdb.connect()
    for statement in _PLAIN_SCHEMA + _DATA:
        plain.execute(statement)
    yield m, person, plain
    plain.close()


def _rows(result):
    return sorted(tuple(row) for row in result)


_CONDITIONS = [
    ("p.dept()", lambda p: p.dept(), _HAS_DEPT),
    ("not_(p.dept())", lambda p: not_(p.dept()), f"NOT {_HAS_DEPT}"),
    ("p.knows()", lambda p: p.knows(), _KNOWS),
    ("not_(p.knows())", lambda p: not_(p.knows()), f"NOT {_KNOWS}"),
    ("p.dept() & not_(p.knows())", lambda p: p.dept() & not_(p.knows()), f"{_HAS_DEPT} AND NOT {_KNOWS}"),
    ("p.dept() | p.knows()", lambda p: p.dept() | p.knows(), f"{_HAS_DEPT} OR {_KNOWS}"),
    ("p.dept() == p.knows()", lambda p: p.dept() == p.knows(), f"({_HAS_DEPT}) = ({_KNOWS})"),
    ("p.dept() == False", lambda p: p.dept() == False, f"NOT {_HAS_DEPT}"),  # noqa: E712
    ("p.dept() & p.ok()", lambda p: p.dept() & p.ok(), f"{_HAS_DEPT} AND p.ok IS TRUE"),
    ("p.knows.dept()", lambda p: p.knows.dept(), _KNOWS_SOMEONE_WITH_DEPT),
    ("not_(p.knows.dept())", lambda p: not_(p.knows.dept()), f"NOT {_KNOWS_SOMEONE_WITH_DEPT}"),
]


@pytest.mark.parametrize("build, sql", [case[1:] for case in _CONDITIONS], ids=[case[0] for case in _CONDITIONS])
def test_a_link_check_keeps_each_person_it_holds_for_once(people, build, sql):
    m, person, plain = people
    got = where(build(person)).select(person.id).to_df()
    # A bag, not a set: a person who knows several people is kept once.
    assert _rows(got.itertuples(index=False)) == _rows(plain.execute(f"SELECT id FROM person p WHERE {sql}").fetchall())


def test_selected_a_link_check_is_its_truth_value_for_every_person(people):
    m, person, plain = people
    got = select(person.id, person.dept(), person.knows(), person.knows.dept()).to_df()
    want = plain.execute(
        f"SELECT id, {_HAS_DEPT}, {_KNOWS}, {_KNOWS_SOMEONE_WITH_DEPT} FROM person p").fetchall()
    assert _rows(got.itertuples(index=False)) == _rows(want)


@pytest.mark.parametrize("build, sql", [
    (lambda p: count(p).where(p.knows()), f"SELECT count(*) FROM person p WHERE {_KNOWS}"),
    (lambda p: count(p).where(not_(p.dept())), f"SELECT count(*) FROM person p WHERE NOT {_HAS_DEPT}"),
    (lambda p: exists(p).where(p.dept() & p.knows()),
     f"SELECT count(*) > 0 FROM person p WHERE {_HAS_DEPT} AND {_KNOWS}"),
], ids=["count-knows", "count-no-dept", "exists-both"])
def test_a_link_check_counts_each_person_once_in_an_aggregate(people, build, sql):
    m, person, plain = people
    assert _rows(select(build(person)).to_df().itertuples(index=False)) == _rows(plain.execute(sql).fetchall())


def test_a_link_check_of_another_reference_tests_that_person(people):
    m, person, plain = people
    other = person.ref()
    got = where(person.dept() & not_(other.dept()) & person.knows(other)).select(person.id, other.id).to_df()
    want = plain.execute(
        "SELECT p.id, q.id FROM person p JOIN rel_person_knows_person k ON k.source_id = p.id "
        f"JOIN person q ON q.id = k.target_id WHERE {_HAS_DEPT} "
        "AND NOT EXISTS (SELECT 1 FROM dept d WHERE d.id = q.dept_id)").fetchall()
    assert _rows(got.itertuples(index=False)) == _rows(want)


@pytest.mark.parametrize("build", [
    lambda p: p.dept() > 1,
    lambda p: p.dept() == 1,
    lambda p: p.knows() + 1,
    lambda p: count(p.knows()),
    lambda p: p.dept().isin([1, 2]),
], ids=["ordered", "equal-to-number", "arithmetic", "counted", "isin"])
def test_a_link_check_read_as_a_value_is_refused_in_words(people, build):
    m, person, plain = people
    with pytest.raises(TypeError, match=r"Person\.(dept|knows)\(\) checks that Person\.(dept|knows) links a Person|"
                                        r"Person\.dept\(\) checks that Person\.dept links a Dept"):
        build(person)


def test_a_check_of_a_link_among_three_concepts_is_refused_in_words(people):
    m, person, plain = people
    project = m.Concept("Project", identify_by={"id": Integer})
    person.assigned = m.Relationship(f"{person} is assigned to {project} by {person:lead}")
    with pytest.raises(TypeError, match=r"cannot be answered: it links 3 concepts"):
        person.assigned()


def test_rules_read_a_link_check_as_it_filters_and_as_its_truth_value(people):
    m, person, plain = people
    person.placed = m.Property(f"{person} is placed {Boolean:placed}")
    lonely = m.Concept("Lonely", extends=[person])
    where(not_(person.knows())).define(lonely(person))
    where(person.id > 0).define(person.placed(person.dept()))
    assert _rows(select(lonely.id).to_df().itertuples(index=False)) == _rows(
        plain.execute(f"SELECT id FROM person p WHERE NOT {_KNOWS}").fetchall())
    assert _rows(select(person.id, person.placed).to_df().itertuples(index=False)) == _rows(
        plain.execute(f"SELECT id, {_HAS_DEPT} FROM person p").fetchall())
