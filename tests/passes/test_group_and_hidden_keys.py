"""Grouping keys and hidden sort, group and aggregate columns that the prepasses add to a query."""

import pytest

from veldra_duckdb import count, desc, rank, top, where
from veldra_duckdb.expression import AliasedExpression, DistinctExpression, FunctionCallExpression
from veldra_duckdb.query import Query
from veldra_duckdb.std.aggregates import asc, sum, sum_over
from veldra_duckdb.union_query import UnionQuery
from veldra_duckdb.compiler.query_prepasses import (
    auto_inject_group_keys,
    inject_sort_and_group_keys,
    materialize_ungrouped_top_sort_key_aggregates,
    run_unified_prepasses_post_unify,
)


def _query(s, projections, filters=()):
    query = Query(s.model)
    query.projections = list(projections)
    query.filters = list(filters)
    return query


def _ids(nodes):
    return None if nodes is None else [id(node) for node in nodes]


# Each case builds (projections, grouping expected from the data-frame pass, grouping expected from the compile pass),
# the expected groupings as lists of the very projection (or distinct item) objects, or None for no grouping.
def _member_and_count(s):
    city = s.Customer.city
    return [city, count(s.Order)], [city], [city]


def _aliased_member(s):
    town = s.Customer.city.alias("town")
    return [town, count(s.Order)], [town], [town]


def _only_aggregates(s):
    return [count(s.Order), sum(s.Order.amount) + 100], None, None


def _no_aggregate(s):
    return [s.Customer.city, s.Customer.name], None, None


def _window_only(s):
    city = s.Customer.city
    return [city, sum_over(s.Order.amount).per(city)], None, None


def _window_over_aggregate(s):
    city = s.Customer.city
    return [city, sum_over(count(s.Order))], [city], [city]


def _member_plus_aggregate(s):
    city, mixed = s.Customer.city, count(s.Order) + s.Order.amount
    return [city, mixed], [city, mixed], [city]


def _literal_and_empty_call(s):
    city, now = s.Customer.city, FunctionCallExpression("now", [])
    return [city, 7, now, count(s.Order)], [city], [city, 7, now]


def _distinct_items(s):
    city, name = s.Customer.city, s.Customer.name
    pair = DistinctExpression([city, name])
    return [pair, count(s.Order)], [city, name], [pair]


def _distinct_with_aggregate(s):
    city = s.Customer.city
    return [DistinctExpression([city, count(s.Order)])], [city], None


def _case_chain_over_count(s):
    city = s.Customer.city
    chain = where(s.Order.amount > 5).select(count(s.Order)) | 0
    return [city, chain], [city], [city]


def _case_chain_over_member(s):
    city = s.Customer.city
    chain = where(s.Order.amount > 5).select(s.Order.status) | 0
    return [city, chain, count(s.Order)], [city], [city, chain]


def _concept_beside_count(s):
    return [s.Customer, count(s.Order)], [s.Customer], [s.Customer]


GROUPING_CASES = [
    ("member beside a count", _member_and_count),
    ("aliased member", _aliased_member),
    ("only aggregates", _only_aggregates),
    ("no aggregate", _no_aggregate),
    ("window only", _window_only),
    ("window over an aggregate", _window_over_aggregate),
    ("member plus an aggregate", _member_plus_aggregate),
    ("literal and call without arguments", _literal_and_empty_call),
    ("distinct items", _distinct_items),
    ("distinct holding an aggregate", _distinct_with_aggregate),
    ("case chain over a count", _case_chain_over_count),
    ("case chain over a member", _case_chain_over_member),
    ("concept beside a count", _concept_beside_count),
]


@pytest.mark.parametrize(("name", "build"), GROUPING_CASES, ids=[case[0] for case in GROUPING_CASES])
def test_injected_grouping(shop, name, build):
    projections, frame_grouping, compile_grouping = build(shop)
    for run, expected in ((auto_inject_group_keys, frame_grouping), (run_unified_prepasses_post_unify, compile_grouping)):
        query = _query(shop, projections)
        run(query)
        assert _ids(query.__dict__.get("grouping")) == _ids(expected), run.__name__
    assert "city" in shop.Customer.properties and "arg" not in shop.Customer.properties


@pytest.mark.parametrize("run", [auto_inject_group_keys, run_unified_prepasses_post_unify])
def test_grouping_of_the_query_is_kept_or_filled(shop, run):
    city, name = shop.Customer.city, shop.Customer.name
    grouped = _query(shop, [city, name, count(shop.Order)])
    grouped.grouping = [name]
    run(grouped)
    assert _ids(grouped.grouping) == _ids([name])
    empty = _query(shop, [city, count(shop.Order)])
    empty.grouping = []
    run(empty)
    assert _ids(empty.grouping) == _ids([city])


def test_union_members_are_grouped_apart(shop):
    city, status = shop.Customer.city, shop.Order.status
    first = _query(shop, [city, count(shop.Order)])
    second = _query(shop, [status, sum(shop.Order.amount)])
    for run in (auto_inject_group_keys, run_unified_prepasses_post_unify):
        first.__dict__.pop("grouping", None)
        second.__dict__.pop("grouping", None)
        union = UnionQuery([first, second])
        run(union)
        assert _ids(first.grouping) == _ids([city]) and _ids(second.grouping) == _ids([status])
        assert "grouping" not in union.__dict__


def _names(query):
    return [p.alias_name if isinstance(p, AliasedExpression) else None for p in query.projections]


def _wrapped(query):
    return [p.expr if isinstance(p, AliasedExpression) else p for p in query.projections]


def test_hidden_sort_and_group_keys(shop):
    amount, city, status = shop.Order.amount, shop.Customer.city, shop.Order.status
    by_top = _query(shop, [city], [top(3, desc(amount), status).per(city)])
    inject_sort_and_group_keys(by_top)
    assert _names(by_top) == [None, "__sort_key_0", "__sort_key_1", "__group_key_2"]
    assert _ids(_wrapped(by_top)) == _ids([city, amount, status, city])

    ranked = rank(asc(amount))
    both = _query(shop, [city, ranked.alias("r")], [top(1, desc(status))])
    inject_sort_and_group_keys(both)
    assert _names(both)[2:] == ["__sort_key_0"] and both.projections[2].expr is amount

    nested = _query(shop, [AliasedExpression(AliasedExpression(rank(asc(amount)), "a"), "b")])
    inject_sort_and_group_keys(nested)
    assert len(nested.projections) == 1

    plain = _query(shop, [city])
    inject_sort_and_group_keys(plain)
    assert _names(plain) == [None]


def test_compile_pass_finds_keys_inside_expressions_and_skips_union_members(shop):
    amount, city = shop.Order.amount, shop.Customer.city
    inside = _query(shop, [city, rank(desc(amount)) + 1])
    run_unified_prepasses_post_unify(inside)
    assert _names(inside)[2:] == ["__sort_key_0"] and inside.projections[2].expr is amount

    conjunct = _query(shop, [city], [(amount > 1) & top(2, asc(city))])
    run_unified_prepasses_post_unify(conjunct)
    assert _names(conjunct)[1:] == ["__sort_key_0"] and conjunct.projections[1].expr is city

    ignored = _query(shop, [top(2, asc(city))], [rank(asc(amount)) > 1])
    run_unified_prepasses_post_unify(ignored)
    assert len(ignored.projections) == 1

    member = _query(shop, [city, rank(asc(amount))])
    union = UnionQuery([member])
    run_unified_prepasses_post_unify(union)
    assert len(member.projections) == 2 and union.projections == []


def test_top_sort_key_aggregates_are_projected_under_hidden_names(shop):
    year, status = shop.Customer.city, shop.Order.status
    counted = count(shop.Order).per(year)
    query = _query(shop, [year], [top(1, desc(counted))])
    materialize_ungrouped_top_sort_key_aggregates(query)
    assert _names(query) == [None, "__issue84_agg_1"] and query.projections[1].expr is counted

    mixed = _query(shop, [year, status, shop.Customer.name],
                   [top(1, desc(count(shop.Order)), asc(status), sum(shop.Order.amount))])
    materialize_ungrouped_top_sort_key_aggregates(mixed)
    assert _names(mixed)[3:] == ["__issue84_agg_3", "__issue84_agg_4"]

    grouped = _query(shop, [year], [top(1, desc(count(shop.Order))).per(year)])
    materialize_ungrouped_top_sort_key_aggregates(grouped)
    assert len(grouped.projections) == 1

    second_ungrouped = _query(shop, [year], [top(1, desc(status)).per(year), top(2, desc(count(shop.Order)))])
    materialize_ungrouped_top_sort_key_aggregates(second_ungrouped)
    assert _names(second_ungrouped) == [None, "__issue84_agg_1"]

    through_chain = _query(shop, [year], [top(1, desc(where(status == "x").select(count(shop.Order)) | 0))])
    materialize_ungrouped_top_sort_key_aggregates(through_chain)
    assert len(through_chain.projections) == 1

    ranked = _query(shop, [year, rank(desc(count(shop.Order)))])
    materialize_ungrouped_top_sort_key_aggregates(ranked)
    assert len(ranked.projections) == 2
