"""The analyses the query serializer runs before writing: the insertion-ordered variable set, the presence rewrite
of filters, structural equality, leaked private groupings, grouping inference and the relatedness check."""

import pytest

from veldra_duckdb import count, not_, not_sql, sum, where
from veldra_duckdb.compiler.ast_serializer_query import _apply_presence_semantics, _OrderedVarSet, serialize_query
from veldra_duckdb.compiler.ast_serializer_query_grouping import (
    collect_all_aggs,
    expressions_equal,
    find_leaked_grouping_pairs,
)
from veldra_duckdb.expression import Expression, NegatedExpression, PresenceExpression
from veldra_duckdb.types import Integer, PrimitiveReference


def test_ordered_set_keeps_first_insertion_and_never_compares(shop):
    a1, b, a2 = shop.Person.ref(), shop.Company.ref(), shop.Person.ref()
    found = _OrderedVarSet()
    found.update([a1, b, a1, a2])
    assert [x is y for x, y in zip(found, [a1, b, a2])] == [True, True, True] and len(found) == 3
    v1, v2 = PrimitiveReference(Integer, "v"), PrimitiveReference(Integer, "v")
    found.add(v1)
    found.add(v2)
    assert len(found) == 4 and v2 in found and list(found)[-1] is v1
    assert not _OrderedVarSet() and len(_OrderedVarSet()) == 0


def test_union_columns_of_one_union_and_index_are_one_entry(shop):
    from veldra_duckdb import union

    p, q = shop.Person.ref(), shop.Person.ref()
    u = union(where(p.age > 1).select(p.name, p.age), where(q.age < 1).select(q.name, q.age))
    found = _OrderedVarSet()
    first = u[0]
    found.update([first, u[0], u[1]])
    assert len(found) == 2 and list(found)[0] is first


def _shape(node):
    """The kind tree of a rewritten filter, naming the leaves by their own text."""
    if isinstance(node, PresenceExpression):
        return ("present", _shape(node.expr))
    if isinstance(node, NegatedExpression):
        return ("not", node.strict_sql, _shape(node.expr))
    if type(node) is Expression:
        return (node.op, _shape(node.left), _shape(node.right))
    return repr(node)


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        pytest.param(lambda p: p, ("present", "Person_1"), id="bare-reference"),
        pytest.param(lambda p: p.active, "Person_1.active", id="boolean-member-unchanged"),
        pytest.param(
            lambda p: p.age & p.active, ("&", ("present", "Person_1.age"), "Person_1.active"), id="and-of-members"
        ),
        pytest.param(
            lambda p: p.name | p.age, ("|", ("present", "Person_1.name"), ("present", "Person_1.age")), id="or"
        ),
        pytest.param(lambda p: not_(p.age), ("not", False, ("present", "Person_1.age")), id="negation"),
        pytest.param(lambda p: not_sql(p.age), ("not", True, ("present", "Person_1.age")), id="strict-negation"),
    ],
)
def test_presence_rewrite_of_filters(shop, build, expected):
    p = shop.Person.ref()
    node = build(p)
    assert _shape(_apply_presence_semantics(node)) == expected


def test_presence_rewrite_builds_new_nodes_and_keeps_presence_tests(shop):
    p = shop.Person.ref()
    conj = p.age & p.active
    rewritten = _apply_presence_semantics(conj)
    assert rewritten is not conj and conj.left is not None and type(conj.left).__name__ == "PropertyReference"
    for untouched in (PresenceExpression(p.age), p.age > 3, p.employer(shop.Company.ref()), 5):
        assert _apply_presence_semantics(untouched) is untouched


@pytest.mark.parametrize(
    ("build", "equal"),
    [
        pytest.param(lambda p, q: (1, 1.0), False, id="int-float"),
        pytest.param(lambda p, q: (True, 1), False, id="bool-int"),
        pytest.param(lambda p, q: ([1], (1,)), False, id="list-tuple"),
        pytest.param(lambda p, q: (None, None), True, id="none-none"),
        pytest.param(lambda p, q: (None, p), False, id="none-node"),
        pytest.param(lambda p, q: (p, q), False, id="two-aliases"),
        pytest.param(lambda p, q: (p.age + 1, p.age - 1), True, id="operators-not-compared"),
        pytest.param(lambda p, q: (count(p.age), sum(p.age)), True, id="functions-not-compared"),
        pytest.param(lambda p, q: (count(p.age), count(q.age)), False, id="different-variables"),
    ],
)
def test_structural_equality(shop, build, equal):
    p, q = shop.Person.ref(), shop.Person.ref()
    a, b = build(p, q)
    assert expressions_equal(a, b) is equal


def test_two_references_with_one_alias_are_equal(shop):
    assert expressions_equal(shop.Person.ref("X"), shop.Person.ref("X"))


def test_a_private_filtered_aggregate_keeps_its_grouping_when_another_aggregate_shares_the_query(shop):
    p, x, c = shop.Person.ref(), shop.Person.ref(), shop.Company.ref()
    private = count(p).where(x.age > 1).per(c)
    alone = find_leaked_grouping_pairs([private], [], collect_all_aggs([private], []))
    assert alone == set()
    other = sum(p.age)
    projections = [private, other]
    assert find_leaked_grouping_pairs(projections, [], collect_all_aggs(projections, [])) == {(id(private), "Company_3")}
    twin = sum(p).where(x.age > 1).per(c)
    projections = [private, twin]
    assert find_leaked_grouping_pairs(projections, [], collect_all_aggs(projections, [])) == set()
    filters = [x.age < 9]
    projections = [private, other]
    assert find_leaked_grouping_pairs(projections, filters, collect_all_aggs(projections, filters)) == set()


def test_aggregates_are_collected_through_case_chains_but_not_inside_aggregates(shop):
    p = shop.Person.ref()
    inner = count(p)
    outer = sum(inner)
    arm = where(p.age > 1).select(count(p.age)) | 0
    found = collect_all_aggs([outer, arm, outer.arg], [])
    assert [a.func for a in found] == ["SUM", "COUNT", "COUNT"] and found[2] is inner


@pytest.mark.parametrize(
    ("build",),
    [
        pytest.param(lambda p, q, c: where(p.employer(c)).select(p.name, c.title), id="related-by-a-filter"),
        pytest.param(lambda p, q, c: where(p.age > 1).select(p.name, count(c)), id="ungrouped-aggregate"),
        pytest.param(lambda p, q, c: where(p.age > 1).select(p.name, count(c).per(p)), id="grouped-aggregate-relates"),
        pytest.param(lambda p, q, c: where(c).select(p.name), id="bare-concept-filter-tests-presence"),
        pytest.param(lambda p, q, c: where(p.age > 1, False).select(p.name, c.title), id="false-filter"),
        pytest.param(
            lambda p, q, c: where(p.age == q.age).select(p.name, q.name), id="self-join-related"
        ),
    ],
)
def test_related_queries_are_accepted(shop, build):
    p, q, c = shop.Person.ref(), shop.Person.ref(), shop.Company.ref()
    serialize_query(build(p, q, c))


def test_cross_join_must_be_asked_for(shop):
    p, c = shop.Person.ref(), shop.Company.ref()
    query = where(p.age > 1).select(p.name, c.title)
    with pytest.raises(ValueError, match=r"^vesk: Person, Company are all referenced"):
        serialize_query(query)
    query._allow_cross_join = True
    assert "[13,,,[0,Person_1,Person][0,Company_2,Company]]" in serialize_query(query)


def test_three_items_with_one_apart_are_all_named(shop):
    p, c, q = shop.Person.ref(), shop.Company.ref(), shop.Person.ref()
    query = where(p.employer(c)).select(p.name, q.name)
    with pytest.raises(ValueError, match=r"^vesk: Person, Company are all referenced"):
        serialize_query(query)
