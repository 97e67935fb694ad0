"""Embedded queries lifted into CTE-backed concepts, by the data-frame pass and by the compile road's driver.

The embedded queries' own SQL comes from their `to_sql`, which needs the whole compile road; these tests stand in for
it with a text naming the query, and for the query serializer with a text of the query's shape.
"""

import sys
import types

import pytest

from veldra_duckdb import count
from veldra_duckdb.concept import Concept
from veldra_duckdb.expression import AliasedExpression, FunctionCallExpression
from veldra_duckdb.query import Query
from veldra_duckdb.std.aggregates import sum
from veldra_duckdb.union_query import UnionQuery
from veldra_duckdb.compiler.cte_extraction import EMBEDDED_AGGREGATE_MESSAGE
from veldra_duckdb.compiler.query_prepasses import _stable_cte_alias, extract_union_ctes, run_unified_prepasses_post_unify


@pytest.fixture(autouse=True)
def compiled_elsewhere(monkeypatch):
    monkeypatch.setattr(Query, "to_sql", lambda self: f"SQL of {self.alias}")
    monkeypatch.setattr(UnionQuery, "to_sql", lambda self: f"SQL of {self.alias}")
    module = types.ModuleType("veldra_duckdb.compiler.ast_serializer_query")
    module.serialize_query = _shape_text
    monkeypatch.setitem(sys.modules, module.__name__, module)


def _shape_text(query):
    if isinstance(query, UnionQuery):
        return "U[" + ";".join(_shape_text(member) for member in query.queries) + "]"
    return f"Q[{[str(f) for f in query.filters]}|{[str(p) for p in query.projections]}]"


def _query(s, filters=(), projections=()):
    query = Query(s.model)
    query.filters = list(filters)
    query.projections = list(projections)
    return query


def _embedded(s, *projections):
    return _query(s, [s.Order.amount > 5], projections or [s.Order.status])


def _assert_extracted(s, outer, embedded, columns):
    concept = s.model._concepts[embedded.alias]
    assert isinstance(concept, Concept) and concept._is_cte_backed is True
    assert list(concept.properties) == columns
    assert outer._graph_ctes[embedded.alias] == f"SQL of {embedded.alias}"
    for member in embedded.queries if isinstance(embedded, UnionQuery) else [embedded]:
        assert [p.alias_name for p in member.projections] == columns
    return concept


def test_count_over_an_embedded_query(shop):
    embedded = _embedded(shop, shop.Order.status, shop.Order.amount)
    counted = count(embedded)
    outer = _query(shop, projections=[counted])
    shop.model._schema_dirty = False
    extract_union_ctes(outer)
    concept = _assert_extracted(shop, outer, embedded, ["col_0", "col_1"])
    assert counted.arg is concept and outer.projections == [counted]
    assert shop.model._schema_dirty is False


def test_member_columns_keep_only_their_own_names(shop):
    status, amount = shop.Order.status, shop.Order.amount
    kept, total, misplaced = status.alias("col_0"), amount.alias("total"), amount.alias("col_1")
    embedded = _query(shop, [], [kept, total])
    other = _query(shop, [], [misplaced])
    extract_union_ctes(_query(shop, [FunctionCallExpression("f", [embedded, other])]))
    assert embedded.projections[0] is kept and embedded.projections[1].expr is total
    assert other.projections[0].alias_name == "col_0" and other.projections[0].expr is misplaced


REFUSAL_CASES = [
    ("count beside another projection", lambda s, e: [count(e), sum(s.Order.amount)], None, False, True),
    ("rollup", lambda s, e: [count(e), s.Customer.name], None, True, False),
    ("grouped, projection on a concept", lambda s, e: [count(e), s.Customer.name], "name", False, True),
    ("grouped, no concept outside", lambda s, e: [count(e), 1], "literal", False, False),
    ("count alone", lambda s, e: [count(e)], None, False, False),
    ("count per key", lambda s, e: [count(e).per(s.Order.status), sum(s.Order.amount)], None, False, False),
]


@pytest.mark.parametrize(("name", "build", "grouping", "rollup", "refused"), REFUSAL_CASES,
                         ids=[case[0] for case in REFUSAL_CASES])
def test_refusal_of_aggregates_over_embedded_queries(shop, name, build, grouping, rollup, refused):
    embedded = _embedded(shop)
    outer = _query(shop, projections=build(shop, embedded))
    if grouping is not None:
        outer.grouping = [outer.projections[1]]
    if rollup:
        outer._is_rollup = True
    if refused:
        with pytest.raises(ValueError) as caught:
            extract_union_ctes(outer)
        assert str(caught.value) == EMBEDDED_AGGREGATE_MESSAGE
        assert embedded.alias not in shop.model._concepts
    else:
        extract_union_ctes(outer)
        assert embedded.alias in outer._graph_ctes


def test_embedded_query_only_in_filters_is_never_refused(shop):
    embedded = _embedded(shop)
    outer = _query(shop, [count(embedded) > 2], [shop.Customer.name, sum(shop.Order.amount)])
    extract_union_ctes(outer)
    assert outer.filters[0].left.arg is shop.model._concepts[embedded.alias]


def test_one_object_in_two_places_and_whole_entries(shop):
    embedded = _embedded(shop)
    first, second = count(embedded), count(embedded)
    outer = _query(shop, [first > 1], [second])
    extract_union_ctes(outer)
    assert list(outer._graph_ctes) == [embedded.alias]
    assert first.arg is second.arg is shop.model._concepts[embedded.alias]

    whole = _embedded(shop)
    as_entries = _query(shop, [whole], [whole])
    extract_union_ctes(as_entries)
    assert as_entries.filters == [whole] and as_entries.projections == [whole]
    assert whole.alias in as_entries._graph_ctes


def test_union_column_reference_and_top_level_union(shop):
    union = UnionQuery([_embedded(shop), _embedded(shop)])
    column = union[0]
    outer = _query(shop, [], [column])
    extract_union_ctes(outer)
    _assert_extracted(shop, outer, union, ["col_0"])
    assert outer.projections == [column] and column.union_query is union

    plain = _query(shop, [], [shop.Order.status])
    extract_union_ctes(plain)
    assert "_graph_ctes" not in plain.__dict__

    inner = _embedded(shop)
    member = _query(shop, [], [count(inner)])
    top = UnionQuery([member])
    extract_union_ctes(top)
    assert inner.alias in member._graph_ctes and "_graph_ctes" not in top.__dict__


def test_same_shape_twice_reuses_the_first_concept(shop):
    first_inner = _embedded(shop)
    first = _query(shop, projections=[count(first_inner)])
    extract_union_ctes(first)
    registered = dict(shop.model._concepts)
    second_inner = _embedded(shop)
    second = _query(shop, projections=[count(second_inner)])
    extract_union_ctes(second)
    assert second_inner.alias == first_inner.alias and dict(shop.model._concepts) == registered
    assert second._graph_ctes == {first_inner.alias: f"SQL of {first_inner.alias}"}
    assert second.projections[0].arg is shop.model._concepts[first_inner.alias]


def test_stable_alias_namespaces_and_unreadable_shapes(shop):
    inner = _embedded(shop)
    twin = _embedded(shop)
    assert _stable_cte_alias(shop.model, inner) == inner.alias
    assert _stable_cte_alias(shop.model, twin) == inner.alias
    assert _stable_cte_alias(shop.model, twin, "to_concept") == twin.alias
    inner.alias = 7
    assert _stable_cte_alias(shop.model, inner) is None


# -- the compile road's variant ---------------------------------------------------------------------------------------


def _union(s):
    return UnionQuery([_embedded(s)])


DRIVER_REFUSAL_CASES = [
    ("count and sum", lambda s, u: [count(u), sum(s.Order.amount)], True),
    ("member beside count is grouped first", lambda s, u: [s.Customer.name, count(u)], False),
    ("count alone", lambda s, u: [count(u)], False),
    ("count per key", lambda s, u: [count(u).per(s.Order.status), sum(s.Order.amount)], False),
]


@pytest.mark.parametrize(("name", "build", "refused"), DRIVER_REFUSAL_CASES,
                         ids=[case[0] for case in DRIVER_REFUSAL_CASES])
def test_driver_refusal(shop, name, build, refused):
    union = _union(shop)
    outer = _query(shop, projections=build(shop, union))
    if refused:
        with pytest.raises(ValueError, match="an aggregate over an embedded query"):
            run_unified_prepasses_post_unify(outer)
    else:
        run_unified_prepasses_post_unify(outer)
        assert union.alias in outer._graph_ctes


def test_driver_extracts_unions_only(shop):
    union = _union(shop)
    call = FunctionCallExpression("f", [union, 1])
    whole = _union(shop)
    plain = _embedded(shop)
    through_column = _union(shop)
    outer = _query(shop, [whole, count(plain) > 0], [call, through_column[0]])
    shop.model._schema_dirty = True
    run_unified_prepasses_post_unify(outer)
    assert call.args[0] is _assert_extracted(shop, outer, union, ["col_0"])
    assert outer.filters[0] is whole and whole.alias in outer._graph_ctes
    _assert_extracted(shop, outer, through_column, ["col_0"])
    assert plain.alias not in outer._graph_ctes and plain.alias not in shop.model._concepts
    assert shop.model._schema_dirty is True


def test_driver_reuses_a_concept_of_the_union_alias(shop):
    union = _union(shop)
    call = FunctionCallExpression("f", [union])
    run_unified_prepasses_post_unify(_query(shop, projections=[call]))
    concept = shop.model._concepts[union.alias]
    again = FunctionCallExpression("f", [union])
    second = _query(shop, projections=[again])
    run_unified_prepasses_post_unify(second)
    assert again.args[0] is concept and second._graph_ctes == {union.alias: f"SQL of {union.alias}"}
