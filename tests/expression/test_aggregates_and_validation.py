"""Aggregate and existence nodes, and the argument validators of the modelling language's calls."""

import re

import pytest
from expression_support import PerBuilder, Property, Query, SortKey, TopExpression, UnionQuery, install_query_stand_ins

from veldra_duckdb import dsl_validation as dv
from veldra_duckdb import expression as ex
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.types import Boolean, String

x = ex.FunctionCallExpression("x", [])
a, b = ex.FunctionCallExpression("a", []), ex.FunctionCallExpression("b", [])


@pytest.fixture(autouse=True)
def library_stand_ins(monkeypatch):
    install_query_stand_ins(monkeypatch)


def test_aggregate_fields_and_text_form():
    agg = AggregateExpression("Sum", x)
    assert (agg.func, agg.arg, agg._per, agg._filters) == ("Sum", x, [], [])
    assert repr(AggregateExpression("COUNT", None)) == "COUNT(None)"
    assert repr(agg.where(a).per(b)) == "Sum(x()) FILTER ([a()]) GROUP BY [b()]"
    assert AggregateExpression("SUM", None)._per is not AggregateExpression("SUM", None)._per


def test_per_and_where_accumulate_in_place():
    agg = AggregateExpression("SUM", x)
    assert agg.per(a).per(b, a) is agg and agg.per() is agg
    assert agg.where(a).where(b) is agg
    assert [id(k) for k in agg._per] == [id(a), id(b), id(a)]
    assert [id(f) for f in agg._filters] == [id(a), id(b)]


@pytest.mark.parametrize(
    ("call", "phrase"),
    [
        (lambda agg: agg.per(a, None), r"^per\(\.\.\.\) received None"),
        (lambda agg: agg.per(None, PerBuilder(a)), r"^\.per\(\.\.\.\) received a PerBuilder"),
        (lambda agg: agg.where(a, None), r"^where\(\.\.\.\) received None"),
        (lambda agg: ex.ExistsExpression(agg, negate=True).per(None), r"^per\(\.\.\.\) received None"),
    ],
)
def test_refused_grouping_and_filters_leave_the_node_unchanged(call, phrase):
    agg = AggregateExpression("SUM", x)
    with pytest.raises(ValueError, match=phrase):
        call(agg)
    assert (agg._per, agg._filters) == ([], [])


@pytest.mark.parametrize(("negate", "op"), [(False, "!="), (True, "=="), (None, "!=")])
def test_existence_tests_wrap_their_aggregate(negate, op):
    agg = AggregateExpression("COUNT", x)
    test = ex.ExistsExpression(agg, negate=negate)
    assert (test.left is agg, test._agg is agg, test.op, test.right) == (True, True, op, 0)
    assert test.where(a) is test and test.per(b) is test
    assert agg._filters[0] is a and agg._per[0] is b


@pytest.mark.parametrize(
    ("func", "query", "expected"),
    [
        ("COUNT", Query(a, b), "query"),
        ("median", Query(), "query"),
        ("Max", Query(a), "column"),
        ("avg", Query(ex.DistinctExpression((a,))), "column"),
    ],
)
def test_query_arguments_of_single_value_aggregates_become_a_union_column(model, func, query, expected):
    query.model = model
    agg = AggregateExpression(func, query)
    if expected == "query":
        assert agg.arg is query and model.ref_counter == 0
    else:
        kind, union, idx = agg.arg
        assert (kind, union.queries[0] is query, idx, model.ref_counter) == ("column", True, 0, 1)


def test_a_union_argument_is_not_wrapped_again(model):
    first = Query(a)
    first.model = model
    union = UnionQuery([first, Query(a, b)])
    assert AggregateExpression("SUM", union).arg == ("column", union, 0)


@pytest.mark.parametrize(
    ("query", "count"), [(Query(), 0), (Query(a, b), 2), (Query(ex.DistinctExpression((a, b))), 2)]
)
def test_single_value_aggregates_need_exactly_one_column(query, count):
    with pytest.raises(ValueError, match=rf"^sum\(<query>\) requires the query to select exactly one column -- got {count}\."):
        AggregateExpression("SUM", query)


def _member_ref(label, **member_fields):
    return ex.PropertyReference(None, label, Property(**member_fields))


@pytest.mark.parametrize(
    ("arg", "refused"),
    [
        (_member_ref("title", target_type=String), "'title' is a String property"),
        (_member_ref("title", target_type="String"), "'title' is a String property"),
        (_member_ref("flag", target_type=Boolean), "'flag' is a Boolean property"),
        (_member_ref("", target_type="String", name=None), "'?' is a String property"),
        (_member_ref("qty", target_type="Integer"), None),
        (_member_ref("price", target_type="Number.size(10,2)"), None),
        (_member_ref("untyped"), None),
        # Built as a node: the + operator itself refuses arithmetic on a text member.
        (ex.Expression(_member_ref("a"), "+", _member_ref("b", target_type="String")), None),
        (5, None),
    ],
)
def test_running_sums_need_numeric_members(arg, refused):
    if refused is None:
        assert dv.reject_non_numeric_property(arg, "sum_over") is None
    else:
        with pytest.raises(ValueError, match=r"^sum_over\(\.\.\.\) requires a numeric argument to sum; " + re.escape(refused)):
            dv.reject_non_numeric_property(arg, "sum_over")


@pytest.mark.parametrize(
    ("filters", "phrase"),
    [
        ([a, SortKey()], "received a sort marker"),
        ([ex.DistinctExpression((a,)), SortKey()], "received a distinct"),
        ([a, b], None),
    ],
)
def test_where_refuses_sort_markers_and_distinct(filters, phrase):
    if phrase is None:
        dv.reject_sort_key_or_distinct(filters)
    else:
        with pytest.raises(ValueError, match=phrase):
            dv.reject_sort_key_or_distinct(filters)


@pytest.mark.parametrize(
    ("filters", "refused"),
    [([a, TopExpression(), b], False), ([], False), ([TopExpression(), a, TopExpression()], True)],
)
def test_only_one_top_filter_is_allowed(filters, refused):
    if refused:
        with pytest.raises(ValueError, match="more than one top"):
            dv.reject_multiple_top_filters(filters)
    else:
        dv.reject_multiple_top_filters(filters)


def test_reject_none_tests_identity_only():
    dv.reject_none([0, False, "", a], "select")
    with pytest.raises(ValueError, match=r"^select\(\.\.\.\) received None"):
        dv.reject_none([a, None], "select")
