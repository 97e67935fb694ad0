"""Exact text AST of member and relationship calls: equalities of value members, links between concepts (with the
optional marker), calls that carry a value and index values, unary flags, and negations of calls."""

import pytest

from veldra_duckdb import ForeignKey, JoinTable, not_, not_sql
from veldra_duckdb.compiler.ast_serializer import serialize_node
from veldra_duckdb.member_call import PropertyReferenceCall
from veldra_duckdb.types import Float, Integer, String


@pytest.fixture
def calls(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model(require_extension=False)
    person = m.Concept("Person", identify_by={"id": Integer})
    company = m.Concept("Company", identify_by={"id": Integer})
    person.age = m.Property(f"{person} has {Integer:age}")
    person.nickname = m.Relationship(f"{person} has nickname {String:nickname}")
    person.rates = m.Property(
        f"{person} rates {company} with {Integer:score}", mapped_to=JoinTable("rates", "person_id", "company_id")
    )
    person.scores = m.Relationship(
        f"{person} scores {company} with {Float:weight}", mapped_to=JoinTable("scores", "person_id", "company_id")
    )
    person.salary = m.Relationship(f"{person} in {Integer:year} earns {Integer:amount}")
    person.vip = m.Relationship(f"{person} is vip")
    person.employer = m.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    return person, company


CASES = [
    ("value member call is an equality", lambda P, p, c: p.age(30), "[2,%3D,,[1,age,Person_1][5,,30]]"),
    (
        "value member call without a target compares with null",
        lambda P, p, c: PropertyReferenceCall(p.age, None),
        "[2,%3D,,[1,age,Person_1][5,,null]]",
    ),
    ("value relationship call", lambda P, p, c: p.nickname("x"), "[2,%3D,,[1,nickname,Person_1][5,,%27x%27]]"),
    ("link through a member", lambda P, p, c: p.employer(c), "[14,employer,Person_1,[5,,Company_2]]"),
    (
        "optional direct link",
        lambda P, p, c: P.employer(p, c).optional(),
        "[14,employer,Person_1,[5,,Company_2][5,optional,true]]",
    ),
    ("link carrying a value, through a member", lambda P, p, c: p.rates(c, 5), "[27,rates,Person_1,[5,,Company_2][5,,5]]"),
    ("link carrying a value, direct", lambda P, p, c: P.rates(p, c, 5), "[27,rates,Person_1,[5,,Company_2][5,,5]]"),
    (
        "relationship carrying a value",
        lambda P, p, c: P.scores(p, c, 0.5),
        "[27,scores,Person_1,[5,,Company_2][5,,0.5]]",
    ),
    (
        "index values are children of the column",
        lambda P, p, c: P.salary(p, 2024, 5000),
        "[2,%3D,,[1,salary,Person_1[5,,2024]][5,,5000]]",
    ),
    (
        "unary flag compares with true, false where it is missing",
        lambda P, p, c: P.vip(p),
        "[6,coalesce,,[2,%3D,,[1,vip,Person_1][5,,True]][5,,False]]",
    ),
    (
        "negated value member call is a negated equality",
        lambda P, p, c: not_(p.age(30)),
        "[4,%7C,,[2,%21%3D,,[1,age,Person_1][5,,30]][6,NOT,,[8,IS NOT NULL,,[1,age,Person_1]]]]",
    ),
    (
        "strict negation of a value member call negates the call",
        lambda P, p, c: not_sql(p.age(30)),
        "[6,NOT,,[2,%3D,,[1,age,Person_1][5,,30]]]",
    ),
    ("negated link", lambda P, p, c: not_(p.employer(c)), "[6,NOT,,[14,employer,Person_1,[5,,Company_2]]]"),
]


@pytest.mark.parametrize(("build", "expected"), [pytest.param(b, e, id=i) for i, b, e in CASES])
def test_call_text(calls, build, expected):
    person, company = calls
    p, c = person.ref(), company.ref()
    assert serialize_node(build(person, p, c)) == expected


def test_index_values_of_a_value_link_follow_the_value(calls):
    from veldra_duckdb.member_call import RelationshipCall

    person, company = calls
    p, c = person.ref(), company.ref()
    node = RelationshipCall(person.scores.prop_obj, (p, c, 7, 8, 0.5))
    assert serialize_node(node) == "[27,scores,Person_1,[5,,Company_2][5,,0.5][5,,7][5,,8]]"
