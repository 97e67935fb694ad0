"""What each split takes and what it declines, judged before any query runs; and the shared key helpers."""

import pytest

from veldra_duckdb import distinct
from veldra_duckdb.query_aggregate_split import (
    _collect_aliases, _is_aggregate_projection, _params_referenced_in_sql, _per_key_signature,
    split_multi_ref_aggregate_query,
)
from veldra_duckdb.query_independent_aggregate_split import split_independent_scalar_aggregates
from veldra_duckdb.query_topk_aggregate_split import _collect_aggregates, split_topk_aggregate_query
from veldra_duckdb.query_topk_distinct_limit_split import (
    raise_if_unrewritten_topk_distinct_limit, split_topk_distinct_limit_query,
)
from veldra_duckdb.query_topk_distinct_split import split_topk_distinct_query
from veldra_duckdb.std.aggregates import (
    avg, bottom_distinct, count, desc, limit, sum, top, top_distinct,
)
from veldra_duckdb.types import Integer


def test_grouping_keys_written_differently_give_one_signature(declared):
    m, dept, emp, proj, item = declared
    d = dept.ref()
    same = [[dept], [dept.did], [d], [d.did]]
    signatures = {_per_key_signature(args) for args in same}
    assert len(signatures) == 1
    assert _per_key_signature([dept.dname]) not in signatures
    assert _per_key_signature([dept, emp]) != _per_key_signature([emp, dept])
    assert _per_key_signature([dept, dept]) != _per_key_signature([dept])
    computed = emp.salary + 1
    assert _per_key_signature([computed]) == _per_key_signature([computed])
    assert _per_key_signature([computed]) != _per_key_signature([emp.salary + 1])


def test_composite_identity_is_a_concept_key_with_sorted_names(declared):
    m = declared[0]
    site = m.Concept("Site", identify_by={"region": Integer, "num": Integer})
    assert _per_key_signature([site]) == (("concept", id(site), ("num", "region")),)
    assert _per_key_signature([site.num])[0][0] == "prop"


def test_aggregate_projection_and_alias_collection(declared):
    from veldra_duckdb.expression_nodes import AliasedExpression, DistinctExpression

    m, dept, emp, proj, item = declared
    listed, other = count(emp), count(proj)
    ids = {id(listed)}
    assert _is_aggregate_projection(AliasedExpression(AliasedExpression(listed, "a"), "b"), ids)
    assert not _is_aggregate_projection(other, ids)
    assert not _is_aggregate_projection(DistinctExpression([listed]), ids)
    alias, inner_alias = AliasedExpression(listed, "a"), AliasedExpression(other, "b")
    nested = AliasedExpression(AliasedExpression(emp.salary, "deep"), "outer")
    mapping = _collect_aliases([alias, DistinctExpression([inner_alias, emp.salary]), emp.eid, nested])
    assert mapping == {id(alias): "a", id(inner_alias): "b", id(nested): "outer"}


@pytest.mark.parametrize(
    "sql, params, expected",
    [
        ("SELECT * FROM t WHERE x = $amt AND y = 'has $amt2'", {"amt": 1, "amt2": 2}, {"amt": 1}),
        ("SELECT 'it''s $amt2' WHERE x = $amt", {"amt": 1, "amt2": 2}, {"amt": 1}),
        ("WHERE x = $amount OR y = $amt_2", {"amt": 1}, {}),
        ("WHERE f($amt)", {"amt": 1}, {"amt": 1}),
        ("WHERE x = $amt", {"amt": 1}, {"amt": 1}),
        ("WHERE x = $amt", {"AMT": 1}, {}),
        ('SELECT "col$amt" FROM t', {"amt": 1}, {"amt": 1}),
    ],
)
def test_parameters_are_narrowed_to_the_placeholders_outside_literals(sql, params, expected):
    assert _params_referenced_in_sql(sql, params) == expected


def test_no_parameters_come_back_as_given():
    empty = {}
    assert _params_referenced_in_sql("x", None) is None
    assert _params_referenced_in_sql("x", empty) is empty


def test_collect_aggregates_finds_reachable_aggregates_in_order(declared):
    from veldra_duckdb.expression_nodes import FunctionCallExpression

    m, dept, emp, proj, item = declared
    first, second = sum(emp.salary), count(emp)
    found = []
    _collect_aggregates(first / second, found)
    assert found == [first, second]
    found = []
    _collect_aggregates(FunctionCallExpression("f", [[first, 1]]), found)
    assert found == [first]
    found = []
    _collect_aggregates(FunctionCallExpression("f", [(first,)]), found)
    assert found == []
    found = []
    _collect_aggregates(first + first, found)
    assert found == [first, first]


def _declines(declared):
    m, dept, emp, proj, item = declared
    shapes = {
        "one grouped aggregate": m.where(emp.dept_id == dept.did).select(dept.did, count(emp).per(dept)),
        "same concept twice": m.where(emp.dept_id == dept.did).select(
            dept.did, count(emp).per(dept), sum(emp.salary).per(dept)),
        "keys differ": m.where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
            dept.did, count(emp).per(dept), count(proj).per(dept.dname)),
        "joined by equality": m.where(emp.dept_id == dept.did, proj.dept_id == dept.did,
                                      emp.salary == proj.budget).select(
            dept.did, count(emp).per(dept), count(proj).per(dept)),
        "aggregates only": m.where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
            count(emp).per(dept), count(proj).per(dept)),
    }
    return shapes


@pytest.mark.parametrize("shape", ["one grouped aggregate", "same concept twice", "keys differ",
                                   "joined by equality", "aggregates only"])
def test_multi_reference_split_declines_shapes_one_statement_answers(declared, shape):
    assert split_multi_ref_aggregate_query(_declines(declared)[shape]) is None


def test_independent_split_declines_plain_concepts_groupings_and_single_projections(declared):
    m, dept, emp, proj, item = declared
    assert split_independent_scalar_aggregates(m.select(count(emp), count(proj))) is None
    assert split_independent_scalar_aggregates(m.select(count(emp))) is None
    marked = m.select(count(emp), count(proj))
    marked._independent_aggregate_split = True
    assert split_independent_scalar_aggregates(marked) is None


def test_topk_splits_decline_other_shapes(declared):
    m, dept, emp, proj, item = declared
    grouped_top = top(2, item.score).per(item.category)
    assert split_topk_aggregate_query(m.where(grouped_top).select(sum(item.score))) is None
    assert split_topk_aggregate_query(m.where(limit(2)).select(sum(item.score))) is None
    assert split_topk_aggregate_query(m.where(top(2, item.score)).select(item.name, sum(item.score))) is None
    assert split_topk_aggregate_query(m.where(top(2, item.score)).select(count(item).per(item.category))) is None
    assert split_topk_aggregate_query(m.where(top(2, 5)).select(count(item))) is None
    assert split_topk_distinct_query(m.where(top(2, item.score)).select(item.category)) is None
    assert split_topk_distinct_query(m.where(top(2, item.score)).select(distinct(count(item)))) is None
    assert split_topk_distinct_query(
        m.where(top(2, item.score), emp.salary > 3).select(distinct(item.category))) is None


@pytest.mark.parametrize("kind", ["top_distinct", "bottom_distinct"])
def test_unrewritable_distinct_limits_are_refused_with_the_supported_shape(declared, kind):
    m, dept, emp, proj, item = declared
    builder = top_distinct if kind == "top_distinct" else bottom_distinct
    query = m.where(builder(3, desc(item.score))).select(distinct(item.name))
    assert split_topk_distinct_limit_query(query) is None
    with pytest.raises(ValueError) as raised:
        raise_if_unrewritten_topk_distinct_limit(query)
    assert str(raised.value).startswith(f"{kind}(...) requires select(distinct(...)) with a single, non-aggregate")
    assert f"include every {kind}(...) sort key" in str(raised.value)
    raise_if_unrewritten_topk_distinct_limit(m.where(top(3, item.score)).select(item.name))


def test_avg_is_an_aggregate_for_the_topk_split(declared):
    m, dept, emp, proj, item = declared
    found = []
    _collect_aggregates(avg(item.score), found)
    assert len(found) == 1
