"""The per-aggregate threshold rewrite: which filters become key memberships, and what the nested query holds."""

import pytest

from veldra_duckdb import count
from veldra_duckdb.expression import DistinctExpression, Expression, NegatedExpression
from veldra_duckdb.query import Query, QueryColumnReference
from veldra_duckdb.std.aggregates import avg, not_exists, sum
from veldra_duckdb.union_query import UnionColumnReference, UnionQuery
from veldra_duckdb.compiler.query_prepasses import (
    collect_concept_aliases,
    rewrite_where_only_per_aggregate_filters_as_semijoin,
)


def _query(s, filters, projections):
    query = Query(s.model)
    query.filters = list(filters)
    query.projections = list(projections)
    return query


def _shape(node):
    """A membership test reads "<key> IN [<nested filters>]"; a rebuilt conjunction keeps its "&" nodes."""
    if type(node) is Expression and isinstance(node.right, UnionColumnReference):
        nested = node.right.union_query.queries[0]
        assert node.right.idx == 0 and nested.projections == [node.left] and len(node.right.union_query.queries) == 1
        return f"{node.left} IN [" + "; ".join(str(f) for f in nested.filters) + "]"
    if type(node) is Expression and node.op == "&":
        return f"({_shape(node.left)} & {_shape(node.right)})"
    return str(node)


def _in(key, *nested):
    return f"{key} IN [" + "; ".join(str(f) for f in nested) + "]"


# Each case builds (filters, projections, expected filter shapes); None means the filter list is left untouched.
def _threshold(s):
    status = s.Order.status
    return sum(s.Order.amount).per(status) > 100, status


def _count_only(s):
    thr, key = _threshold(s)
    return [thr], [count(s.Order)], [_in(key, thr)]


def _gate(projection_of):
    def build(s):
        thr, key = _threshold(s)
        return [thr], [projection_of(s)], [_in(key, thr)]
    return build


def _gate_fails(projection_of):
    def build(s):
        thr, _ = _threshold(s)
        return [thr], [count(s.Order), projection_of(s)], None
    return build


def _unchanged(filter_of):
    def build(s):
        return [filter_of(s)], [count(s.Order)], None
    return build


def _not_equal(s):
    key = s.Order.status
    thr = Expression(count(s.Order).per(key), "!=", 3)
    return [thr], [count(s.Order)], [_in(key, thr)]


def _threshold_written_first(s):
    key = s.Order.status
    thr = 100 < sum(s.Order.amount).per(key)
    return [thr], [], [_in(key, thr)]


def _conjunction_with_other_concept(s):
    thr, key = _threshold(s)
    other = s.Customer.city == "Oslo"
    return [thr & other], [count(s.Order)], [f"({_in(key, thr)} & {other})"]


def _separate_filter_on_other_concept(s):
    thr, key = _threshold(s)
    other = s.Customer.city == "Oslo"
    return [thr, other], [count(s.Order)], [_in(key, thr), str(other)]


def _sibling_on_same_concept(s):
    thr, key = _threshold(s)
    sibling = s.Order.amount > 5
    return [sibling & thr], [count(s.Order)], [f"({sibling} & {_in(key, thr, sibling)})"]


def _sibling_reaching_beyond(s):
    thr, _ = _threshold(s)
    return [thr, s.Order.customer(s.Customer)], [count(s.Order)], None


def _sibling_without_aliases(s):
    thr, key = _threshold(s)
    constant = Expression(1, "<", 2)
    return [thr, constant], [count(s.Order)], [_in(key, thr), str(constant)]


def _two_thresholds(s):
    thr, key = _threshold(s)
    other = avg(s.Order.amount).per(key) < 50
    return [thr, other], [count(s.Order)], [_in(key, thr, other), _in(key, other, thr)]


def _right_associated(s):
    thr, key = _threshold(s)
    p, r = s.Customer.city == "Oslo", s.Customer.name == "Ann"
    return [p & (thr & r)], [count(s.Order)], [f"(({p} & {_in(key, thr)}) & {r})"]


SEMIJOIN_CASES = [
    ("count beside the threshold", _count_only),
    ("fallback projection", _gate(lambda s: count(s.Order) | 0)),
    ("distinct of a count", _gate(lambda s: DistinctExpression([count(s.Order)]))),
    ("aliased count", _gate(lambda s: count(s.Order).alias("n"))),
    ("literal projection", _gate(lambda s: 1)),
    ("key also selected", _gate_fails(lambda s: s.Order.status)),
    ("grouped aggregate selected", _gate_fails(lambda s: count(s.Order).per(s.Order.status))),
    ("aggregate arithmetic selected", _gate_fails(lambda s: sum(s.Order.amount) + 1)),
    ("two keys", _unchanged(lambda s: sum(s.Order.amount).per(s.Order.status, s.Order.id) > 1)),
    ("no key", _unchanged(lambda s: sum(s.Order.amount) > 1)),
    ("key on another concept", _unchanged(lambda s: count(s.Order).per(s.Customer) > 2)),
    ("threshold reads another concept", _unchanged(lambda s: sum(s.Order.amount).per(s.Order.status) > s.Customer.name)),
    ("equality", _unchanged(lambda s: sum(s.Order.amount).per(s.Order.status) == 1)),
    ("two aggregates compared", _unchanged(lambda s: sum(s.Order.amount).per(s.Order.status) > avg(s.Order.amount))),
    ("under a disjunction", _unchanged(lambda s: (sum(s.Order.amount).per(s.Order.status) > 1) | (s.Order.amount > 2))),
    ("under a negation", _unchanged(lambda s: NegatedExpression(sum(s.Order.amount).per(s.Order.status) > 1))),
    ("existence test", _unchanged(lambda s: not_exists(s.Order).per(s.Order.status))),
    ("not equal", _not_equal),
    ("threshold written first, no projections", _threshold_written_first),
    ("conjunction with another concept", _conjunction_with_other_concept),
    ("separate filter on another concept", _separate_filter_on_other_concept),
    ("sibling on the same concept travels", _sibling_on_same_concept),
    ("sibling reaching beyond", _sibling_reaching_beyond),
    ("sibling without aliases", _sibling_without_aliases),
    ("two thresholds", _two_thresholds),
    ("right-associated chain comes back left-associated", _right_associated),
]


@pytest.mark.parametrize(("name", "build"), SEMIJOIN_CASES, ids=[case[0] for case in SEMIJOIN_CASES])
def test_semijoin_rewrite(shop, name, build):
    filters, projections, expected = build(shop)
    query = _query(shop, filters, projections)
    held = query.filters
    rewrite_where_only_per_aggregate_filters_as_semijoin(query)
    if expected is None:
        assert query.filters is held and [id(f) for f in held] == [id(f) for f in filters]
    else:
        assert [_shape(f) for f in query.filters] == expected


def test_union_members_are_rewritten_apart(shop):
    thr, key = _threshold(shop)
    rewritten = _query(shop, [thr], [count(shop.Order)])
    kept = _query(shop, [thr], [key, count(shop.Order)])
    rewrite_where_only_per_aggregate_filters_as_semijoin(UnionQuery([rewritten, kept]))
    assert [_shape(f) for f in rewritten.filters] == [_in(key, thr)]
    assert kept.filters == [thr]


def test_concept_alias_collector(shop):
    o, c = shop.Order, shop.Customer
    first, second = o.ref(), o.ref()
    found = set()
    collect_concept_aliases([o.amount > 1, o.status == "x", first.amount < second.amount], found)
    assert found == {id(o), id(first), id(second)}
    inner = _query(shop, [c.city == "Oslo"], [c.name])
    through_query = set()
    collect_concept_aliases(QueryColumnReference(inner, 0), through_query)
    assert through_query == {id(c)}
    not_descending = set()
    collect_concept_aliases([QueryColumnReference(inner, 0), UnionQuery([inner])[0]], not_descending, False)
    assert not_descending == set()
