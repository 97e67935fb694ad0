"""Exact text AST of expression nodes over a real model: scans, member reads and hops, calls, operators,
negations, aggregates, function calls and windows. Aliases come from a fresh model: Person_1, Person_2, ..."""

import pytest

from veldra_duckdb import count, desc, distinct, not_, not_sql, rank, sum, top
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.compiler.ast_serializer import serialize_node
from veldra_duckdb.expression import PresenceExpression


def _string_join(sep, arg):
    node = AggregateExpression("STRING_JOIN", arg)
    node._sep = sep
    return node


def _refs(shop):
    return shop.Person.ref(), shop.Person.ref(), shop.Company.ref()


CASES = [
    ("reference", lambda s, p, q, c: p, "[0,Person_1,Person]"),
    ("optional reference", lambda s, p, q, c: p.optional(), "[0,Person_1,Person[5,optional,true]]"),
    ("bare concept", lambda s, p, q, c: s.Person, "[0,person,Person]"),
    ("member read", lambda s, p, q, c: p.age, "[1,age,Person_1]"),
    ("member read on a bare concept", lambda s, p, q, c: s.Person.age, "[1,age,person]"),
    ("foreign-key call", lambda s, p, q, c: p.employer(c), "[14,employer,Person_1,[5,,Company_3]]"),
    ("join-table call", lambda s, p, q, c: p.manages(c), "[14,manages,Person_1,[5,,Company_3]]"),
    (
        "navigated member carries its path",
        lambda s, p, q, c: p.employer.ref("E").title,
        "[1,title,E]",
    ),
    (
        "scan of a navigated reference",
        lambda s, p, q, c: p.employer.ref("E"),
        "[0,E,Company[1,employer,Person_1]]",
    ),
    ("equality", lambda s, p, q, c: p.age == 3, "[2,%3D,,[1,age,Person_1][5,,3]]"),
    (
        "conjunction",
        lambda s, p, q, c: (p.age > 1) & (p.name == "x"),
        "[3,%26,,[2,%3E,,[1,age,Person_1][5,,1]][2,%3D,,[1,name,Person_1][5,,%27x%27]]]",
    ),
    ("disjunction", lambda s, p, q, c: (p.age > 1) | p.active, "[4,%7C,,[2,%3E,,[1,age,Person_1][5,,1]][1,active,Person_1]]"),
    (
        "nested conjunction is not flattened",
        lambda s, p, q, c: (p.age > 1) & (p.age < 9) & p.active,
        "[3,%26,,[3,%26,,[2,%3E,,[1,age,Person_1][5,,1]][2,%3C,,[1,age,Person_1][5,,9]]][1,active,Person_1]]",
    ),
    (
        "arithmetic",
        lambda s, p, q, c: p.age * 2 + 1,
        "[2,%2B,,[2,%2A,,[1,age,Person_1][5,,2]][5,,1]]",
    ),
    (
        "negated equality lets a missing left value pass",
        lambda s, p, q, c: not_(p.age == q.age),
        "[4,%7C,,[2,%21%3D,,[1,age,Person_1][1,age,Person_2]][6,NOT,,[8,IS NOT NULL,,[1,age,Person_1]]]]",
    ),
    ("strict negation keeps SQL's NOT", lambda s, p, q, c: not_sql(p.age == 3), "[6,NOT,,[2,%3D,,[1,age,Person_1][5,,3]]]"),
    ("negated comparison", lambda s, p, q, c: not_(p.age > 3), "[6,NOT,,[2,%3E,,[1,age,Person_1][5,,3]]]"),
    ("negated Boolean member", lambda s, p, q, c: not_(p.active), "[6,NOT,,[1,active,Person_1]]"),
    (
        "negated non-Boolean member means missing",
        lambda s, p, q, c: not_(p.age),
        "[6,NOT,,[8,IS NOT NULL,,[1,age,Person_1]]]",
    ),
    (
        "strict negation of a non-Boolean member means missing too",
        lambda s, p, q, c: not_sql(p.age),
        "[6,NOT,,[8,IS NOT NULL,,[1,age,Person_1]]]",
    ),
    ("negated reference", lambda s, p, q, c: not_(p), "[6,NOT,,[0,Person_1,Person]]"),
    ("presence test", lambda s, p, q, c: PresenceExpression(p.age), "[8,IS NOT NULL,,[1,age,Person_1]]"),
    ("alias", lambda s, p, q, c: p.age.alias("my total"), "[7,my%20total,,[1,age,Person_1]]"),
    ("membership keeps the list's order", lambda s, p, q, c: p.age.isin([3, 1, 2]), "[2,in,,[1,age,Person_1][26,,,[5,,3][5,,1][5,,2]]]"),
    ("non-membership", lambda s, p, q, c: p.age.not_in({3, 1}), "[2,not%20in,,[1,age,Person_1][26,,,[5,,1][5,,3]]]"),
    ("count", lambda s, p, q, c: count(p), "[6,count,,[0,Person_1,Person]]"),
    (
        "aggregate with filters and grouping",
        lambda s, p, q, c: sum(p.age).where(p.age > 1, p.active).per(c),
        "[6,sum,,[1,age,Person_1][11,,,[2,%3E,,[1,age,Person_1][5,,1]][1,active,Person_1]][12,,,[0,Company_3,Company]]]",
    ),
    (
        "grouping before filters gives the same text",
        lambda s, p, q, c: sum(p.age).per(c).where(p.age > 1, p.active),
        "[6,sum,,[1,age,Person_1][11,,,[2,%3E,,[1,age,Person_1][5,,1]][1,active,Person_1]][12,,,[0,Company_3,Company]]]",
    ),
    (
        "count over a reference and a value counts the value",
        lambda s, p, q, c: count(p, p.age),
        "[6,count,,[1,age,Person_1]]",
    ),
    (
        "string join carries its separator",
        lambda s, p, q, c: _string_join(", ", p.name),
        "[6,string_join,,[1,name,Person_1][6,string_join_sep,,[5,,%27%2C%20%27]]]",
    ),
    ("distinct", lambda s, p, q, c: distinct(p.name, p.age), "[6,distinct,,[1,name,Person_1][1,age,Person_1]]"),
    (
        "entity creation",
        lambda s, p, q, c: s.Person.new(id=5, name="Z"),
        "[25,Person,,[7,id,,[5,,5]][7,name,,[5,,%27Z%27]]]",
    ),
    (
        "entity creation keeps the field order",
        lambda s, p, q, c: s.Person.new(name="Z", id=5),
        "[25,Person,,[7,name,,[5,,%27Z%27]][7,id,,[5,,5]]]",
    ),
    (
        "rank per group",
        lambda s, p, q, c: rank(desc(p.age)).per(c),
        "[6,rank,,[12,,,[0,Company_3,Company]][6,sort_keys,,[6,sort_key_DESC,,[1,age,Person_1]]]]",
    ),
    ("ungrouped top-k is always true", lambda s, p, q, c: top(3, p.age), "[2,=,,[5,,1][5,,1]]"),
    (
        "grouped top-k sorts a bare key descending",
        lambda s, p, q, c: top(3, p.age).per(c),
        "[6,top,3,[12,,,[0,Company_3,Company]][6,sort_keys,,[6,sort_key_DESC,,[1,age,Person_1]]]]",
    ),
]


@pytest.mark.parametrize(("build", "expected"), [pytest.param(b, e, id=i) for i, b, e in CASES])
def test_expression_node_text(shop, build, expected):
    p, q, c = _refs(shop)
    assert serialize_node(build(shop, p, q, c)) == expected


def test_multi_argument_aggregate_over_values_is_refused(shop):
    p, _, _ = _refs(shop)
    with pytest.raises(ValueError, match=r"^COUNT\(\.\.\.\) was called with more than one argument.*rows COUNT\(\.\.\.\) counts\.\n\n"):
        serialize_node(count(p.age, p.name))


def test_names_and_aliases_with_syntax_characters_are_encoded(shop):
    p = shop.Person.ref("odd, [alias]\n é")
    assert serialize_node(p.age) == "[1,age,odd%2C%20%5Balias%5D%0A%20%C3%A9]"
    assert serialize_node(p) == "[0,odd%2C%20%5Balias%5D%0A%20%C3%A9,Person]"
