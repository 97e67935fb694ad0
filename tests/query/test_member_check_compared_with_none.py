"""A member check compared with None, `p.ok() == None`, is refused, and the refusal names forms that answer; so is
a Boolean member compared with None, `p.ok == None`.

SQL would answer the comparison with NULL for every row. The refusal says what the check holds for (a Boolean member
is had when TRUE, a link when it reaches an entity, any other member when a value is present) and names the forms for
the rows meant; each named form runs, and keeps the rows the refusal says it keeps, checked against DuckDB's SQL over
the same data on a connection of its own.
"""

import re

import duckdb
import pytest

from veldra_duckdb import ForeignKey, not_, where
from veldra_duckdb.types import Boolean, Float, Integer

_DATA = [
    "INSERT INTO dept (id) VALUES (1)",
    "INSERT INTO person (id, salary, ok, dept_id) VALUES (1, 10.0, TRUE, 1), (2, NULL, FALSE, NULL), "
    "(3, 0.0, NULL, 9), (4, NULL, NULL, 1)",
]
_PLAIN_SCHEMA = [
    "CREATE TABLE dept (id BIGINT)",
    "CREATE TABLE person (id BIGINT, salary DOUBLE, ok BOOLEAN, dept_id BIGINT)",
]


@pytest.fixture
def people(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    dept = m.Concept("Dept", identify_by={"id": Integer})
    person = m.Concept("Person", identify_by={"id": Integer})
    person.salary = m.Property(f"{person} earns {Float:salary}")
    person.ok = m.Property(f"{person} is ok {Boolean:ok}")
    person.dept = m.Property(f"{person} works in {dept}", mapped_to=ForeignKey("dept_id"))
    for statement in _DATA:
        m.con.execute(statement)
    plain = duckdb.connect()
    for statement in _PLAIN_SCHEMA + _DATA:
        plain.execute(statement)
    yield person, plain
    plain.close()


# Each: the member, what its check holds for, and DuckDB's condition for it.
_MEMBERS = [
    ("salary", "is present", "p.salary IS NOT NULL"),
    ("ok", "is TRUE", "p.ok IS TRUE"),
    ("dept", "links a Dept", "EXISTS (SELECT 1 FROM dept d WHERE d.id = p.dept_id)"),
]


def _ids(person, form):
    # A form as the refusal writes it, run on this model, where `Person` is the concept.
    built = eval(form, {"Person": person, "not_": not_})  # noqa: S307 - a form of this test's own list
    return sorted(row[0] for row in where(built).select(person.id).to_df().itertuples(index=False))


def _sql_ids(plain, condition):
    return sorted(row[0] for row in plain.execute(f"SELECT id FROM person p WHERE {condition}").fetchall())


@pytest.mark.parametrize("name, holds, condition", _MEMBERS, ids=[case[0] for case in _MEMBERS])
@pytest.mark.parametrize("op", ["==", "!="])
def test_the_refusal_names_forms_that_keep_the_rows_it_says(people, name, holds, condition, op):
    person, plain = people
    check = getattr(person, name)
    with pytest.raises(TypeError) as refused:
        (check() == None) if op == "==" else (check() != None)  # noqa: E711
    text = str(refused.value)
    assert text.startswith(f"Person.{name}() checks that Person.{name} {holds}: it is a condition, not a value, "
                           "and cannot be compared with None.")
    # The refused comparisons are never offered.
    assert "== None" not in text and "!= None" not in text
    named = re.findall(r"(not_\(Person\.\w+\(\)\)|Person\.\w+\(\)|Person\.\w+\.isin\(\[True, False\]\)) "
                       r"(?:for the rows where|holds where)", text)
    assert f"Person.{name}()" in named and f"not_(Person.{name}())" in named
    assert _ids(person, f"Person.{name}()") == _sql_ids(plain, condition)
    assert _ids(person, f"not_(Person.{name}())") == _sql_ids(plain, f"({condition}) IS NOT TRUE")
    if name == "ok":
        assert "Person.ok.isin([True, False])" in named
        assert "not_(Person.ok.isin([True, False])) where it has none" in text
        assert _ids(person, "Person.ok.isin([True, False])") == _sql_ids(plain, "p.ok IS NOT NULL")
        assert _ids(person, "not_(Person.ok.isin([True, False]))") == _sql_ids(plain, "p.ok IS NULL")


@pytest.mark.parametrize("op", ["==", "!="])
@pytest.mark.parametrize("through_reference", [False, True], ids=["concept", "reference"])
def test_a_boolean_member_compared_with_none_is_refused_naming_tests_of_its_presence(people, op, through_reference):
    # `not_(p.ok)` keeps only the FALSE rows and `p.ok` only the TRUE ones: neither is what `== None` or `!= None`
    # means, so the refusal names the test that the value is TRUE or FALSE.
    person, plain = people
    p = person.ref() if through_reference else person
    with pytest.raises(ValueError) as refused:
        where((p.ok == None) if op == "==" else (p.ok != None)).select(p.id)  # noqa: E711
    text = str(refused.value)
    operand = "Person.ok"  # named as the code wrote it, never by its reading placeholder or a generated alias
    assert f"Write not_({operand}.isin([True, False])) for the rows where it has no value, or " \
           f"{operand}.isin([True, False]) for the rows where it has one" in text
    assert f"not_({operand}) for" not in text
    kept = sorted(row[0] for row in where(not_(p.ok.isin([True, False]))).select(p.id).to_df().itertuples(index=False))
    assert kept == _sql_ids(plain, "p.ok IS NULL")
    kept = sorted(row[0] for row in where(p.ok.isin([True, False])).select(p.id).to_df().itertuples(index=False))
    assert kept == _sql_ids(plain, "p.ok IS NOT NULL")
