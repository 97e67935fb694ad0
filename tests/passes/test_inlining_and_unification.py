"""Nested-query inlining and primitive-variable unification on small queries."""

import pytest

from veldra_duckdb import count, where
from veldra_duckdb.expression import Expression, NegatedExpression, PropertyReference
from veldra_duckdb.query import Query
from veldra_duckdb.types import Float
from veldra_duckdb.union_query import UnionQuery
from veldra_duckdb.compiler.query_prepasses import inline_nested_queries, unify_primitives


def _query(s, filters=(), projections=()):
    query = Query(s.model)
    query.filters = list(filters)
    query.projections = list(projections)
    return query


def _texts(nodes):
    return [str(node) for node in nodes]


# -- inlining -------------------------------------------------------------------------------------------------------


def test_inner_queries_are_spliced_in_place_as_copies(shop):
    o, c = shop.Order, shop.Customer
    deepest = _query(shop, [o.status == "open"])
    inner = _query(shop, [deepest, o.amount > 5], [o.amount])
    inner.grouping = [o.amount]
    outer = _query(shop, [c.city == "Oslo", inner, c.name == "Ann", inner])
    union_filter = UnionQuery([_query(shop, [o.amount > 1])])
    outer.filters.append(union_filter)
    inline_nested_queries(outer)
    assert _texts(outer.filters) == [
        "({Concept:Customer}.city = Oslo)",
        "({Concept:Order}.status = open)", "({Concept:Order}.amount > 5)",
        "({Concept:Customer}.name = Ann)",
        "({Concept:Order}.status = open)", "({Concept:Order}.amount > 5)",
        str(union_filter),
    ]
    assert outer.filters[-1] is union_filter
    assert outer.filters[1] is not outer.filters[4] and outer.filters[2] is not inner.filters[-1]
    assert _texts(inner.filters) == ["({Concept:Order}.status = open)", "({Concept:Order}.amount > 5)"]


def test_copies_of_one_inner_query_share_their_references(shop):
    ref = shop.Order.ref()
    inner = _query(shop, [ref.amount > 5, ref.status == "open"])
    outer = _query(shop, [inner])
    inline_nested_queries(outer)
    first, second = outer.filters
    assert first.left.concept_ref is second.left.concept_ref
    assert first.left.concept_ref is not ref and first.left.concept_ref.alias == ref.alias


def test_inlining_edges(shop):
    empty = _query(shop)
    held = empty.filters
    inline_nested_queries(empty)
    assert empty.filters == [] and empty.filters is not held
    without_filters = _query(shop, [_query(shop), shop.Order.amount > 1])
    inline_nested_queries(without_filters)
    assert _texts(without_filters.filters) == ["({Concept:Order}.amount > 1)"]
    member = _query(shop, [_query(shop, [shop.Order.amount > 2])])
    union = UnionQuery([member])
    inline_nested_queries(union)
    assert _texts(member.filters) == ["({Concept:Order}.amount > 2)"] and union.projections == []


# -- unification ----------------------------------------------------------------------------------------------------


@pytest.fixture
def refs(shop):
    a, b = shop.Order.ref(), shop.Order.ref()
    x, y = Float.ref(), Float.ref()
    return a, b, x, y


def _eq(left, right):
    return Expression(left, "=", right)


# Each case: filters and projections built from (a, b, x, y), and the filter and projection texts expected after.
UNIFY_CASES = [
    ("member equated with itself, no variable",
     lambda a, b, x, y: ([_eq(a.amount, a.amount)], [a.amount]), ["({a}.amount = {a}.amount)"], ["{a}.amount"]),
    ("one binding",
     lambda a, b, x, y: ([_eq(x, a.amount)], [x]), [], ["{a}.amount"]),
    ("later reference is canonical",
     lambda a, b, x, y: ([_eq(a.amount, x), _eq(b.amount, x)], [x]),
     ["({a}.amount = {b}.amount)", "({a}.amount = {b}.amount)"], ["{b}.amount"]),
    ("reference displaces a literal",
     lambda a, b, x, y: ([_eq(x, 5), _eq(x, a.amount)], [x]), ["({a}.amount = 5)", "(5 = {a}.amount)"], ["{a}.amount"]),
    ("literal never displaces a literal",
     lambda a, b, x, y: ([_eq(x, 5), _eq(x, 6)], [x]), ["(5 = 6)", "(6 = 5)"], ["5"]),
    ("two variables equated bind nothing",
     lambda a, b, x, y: ([_eq(x, y)], [x]), ["(<x> = <y>)"], ["<x.var>"]),
    ("variables bound elsewhere",
     lambda a, b, x, y: ([_eq(x, y), _eq(x, a.amount), _eq(y, b.amount)], [x, y]),
     ["({a}.amount = {b}.amount)"], ["{a}.amount", "{b}.amount"]),
    ("negation binds nothing",
     lambda a, b, x, y: ([NegatedExpression(_eq(x, a.amount))], [x]), ["NOT ((<x> = {a}.amount))"], ["<x.var>"]),
    ("binding outside reaches into a negation",
     lambda a, b, x, y: ([_eq(x, b.amount), NegatedExpression(_eq(x, a.amount))], [x]),
     ["NOT (({b}.amount = {a}.amount))"], ["{b}.amount"]),
    ("equalities inside a disjunction bind",
     lambda a, b, x, y: ([_eq(x, a.amount) | _eq(x, b.amount)], [x]),
     ["(({b}.amount = {a}.amount) | ({b}.amount = {b}.amount))", "({a}.amount = {b}.amount)"], ["{b}.amount"]),
    ("variables in aggregate argument, filters and grouping",
     lambda a, b, x, y: ([_eq(x, a.amount)], [count(x).per(x).where(x > 1)]), [],
     ["COUNT({a}.amount) FILTER ([({a}.amount > 1)]) GROUP BY [{a}.amount]"]),
]


@pytest.mark.parametrize(("name", "build", "filters", "projections"), UNIFY_CASES, ids=[c[0] for c in UNIFY_CASES])
def test_unification(shop, refs, name, build, filters, projections):
    a, b, x, y = refs
    given_filters, given_projections = build(a, b, x, y)
    query = _query(shop, given_filters, given_projections)
    unify_primitives(query)
    assert _texts(query.filters) == [_expected(text, refs) for text in filters]
    assert _texts(query.projections) == [_expected(text, refs) for text in projections]


def _expected(text, refs):
    a, b, x, y = refs
    for token, value in (("<x>", format(x)), ("<y>", format(y)), ("<x.var>", x.var_name)):
        text = text.replace(token, value)
    return text.replace("{a}", a.alias).replace("{b}", b.alias)


def test_substituted_nodes_are_fresh_copies(shop, refs):
    a, b, x, _ = refs
    member = a.amount
    query = _query(shop, [_eq(member, x), _eq(b.amount, x)], [x, x])
    unify_primitives(query)
    first, second = query.projections
    assert isinstance(first, PropertyReference) and first is not second
    assert first.concept_ref is b and first._name == "amount"
    assert query.filters[0].left is member


def test_same_binding_twice_adds_no_join(shop, refs):
    a, _, x, _ = refs
    member = a.amount
    query = _query(shop, [_eq(x, member), _eq(member, x), _eq(x, a.amount)], [x])
    unify_primitives(query)
    assert query.filters == []


def test_value_member_call_binds_and_stays(shop, refs):
    a, _, x, _ = refs
    call = a.amount(x)
    query = _query(shop, [call], [x])
    unify_primitives(query)
    assert query.filters == [call] and str(call.target) == f"{a.alias}.amount"
    assert call.target is not call.prop_ref
    linked = _query(shop, [shop.Order.customer(shop.Customer)], [shop.Customer.name])
    unify_primitives(linked)
    assert len(linked.filters) == 1


def test_unchanged_without_bindings(shop, refs):
    a, _, x, _ = refs
    query = _query(shop, [a.amount > 3])
    projections = query.projections = [a.amount]
    held = query.filters
    unify_primitives(query)
    assert query.filters is held and query.projections is projections


def test_nested_and_union_queries_are_unified_apart(shop, refs):
    a, b, x, _ = refs
    inner = _query(shop, [_eq(x, b.amount)], [x])
    outer = _query(shop, [_eq(x, a.amount), _eq(a.status, UnionQuery([inner])[0])], [x])
    unify_primitives(outer)
    assert _texts(inner.projections) == [f"{b.alias}.amount"]
    assert _texts(outer.projections) == [f"{a.alias}.amount"]

    first = _query(shop, [_eq(x, a.amount)], [x])
    second = _query(shop, [a.amount > 1], [x])
    union = UnionQuery([first, second])
    union.projections = [x]
    unify_primitives(union)
    assert _texts(first.projections) == [f"{a.alias}.amount"] and _texts(second.projections) == [x.var_name]
    assert union.projections == [x]


def test_copies_keep_three_valued_negation(shop, refs):
    a, _, x, _ = refs
    strict = NegatedExpression(a.status == "open", strict_sql=True)
    query = _query(shop, [_eq(x, strict)], [x, x])
    unify_primitives(query)
    assert [p.strict_sql for p in query.projections] == [True, True]
    assert query.projections[0] is not strict and str(query.projections[0]) == str(strict)
