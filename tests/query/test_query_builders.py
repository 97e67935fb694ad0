"""Building queries: the constructor's checks, the builders, indexing, case chains and column references."""

import pytest

import veldra_duckdb
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.expression import DistinctExpression
from veldra_duckdb.query import Query, QueryColumnReference, _OrderedVarSetLike
from veldra_duckdb.query_postprocess import _CaseChain


@pytest.fixture
def person(model):
    return model._concepts["Person"].ref()


def test_constructor_names_the_query_from_the_model_counter_and_copies_filters(model, person):
    before = model.ref_counter
    conditions = [person.age > 3]
    query = Query(model, conditions)
    conditions.append(person.age < 9)
    assert query.alias == f"query_{before + 1}"
    assert len(query.filters) == 1 and query.projections == []
    assert getattr(query, "grouping", None) is None
    assert Query(model).alias == f"query_{before + 2}"


@pytest.mark.parametrize(
    ("make_filters", "message"),
    [
        (lambda p: [p.age > 3, None], r"^where\(\.\.\.\) received None"),
        (lambda p: [DistinctExpression((p.name,))], r"received a distinct\(\.\.\.\) expression"),
    ],
)
def test_constructor_refusals_leave_the_counter(model, person, make_filters, message):
    filters = make_filters(person)
    before = model.ref_counter
    with pytest.raises(ValueError, match=message):
        Query(model, filters)
    assert model.ref_counter == before


def test_where_and_select_append_in_call_order(model, person):
    first, second = person.age > 3, person.age < 9
    query = model.where(first).where(second).where().select(person.name).select(person.age)
    assert [f is first for f in query.filters] == [True, False] and query.filters[1] is second
    assert len(query.projections) == 2
    with pytest.raises(ValueError, match=r"^select\(\.\.\.\) received None"):
        query.select(None)
    assert len(query.projections) == 2


def test_rollup_and_cross_join(model, person):
    query = model.where().rollup(person.name).rollup(person.age, person.name)
    assert len(query.grouping) == 2 and query._is_rollup is True
    assert model.where().rollup().grouping == []
    assert query.cross_join() is query and query._allow_cross_join is True


def test_pivot_builds_one_conditional_aggregate_per_value(model, person, monkeypatch):
    monkeypatch.setattr(veldra_duckdb, "sum", lambda arg: AggregateExpression("SUM", arg), raising=False)
    query = model.where().select(person.name)
    query.pivot(person.name, person.age, person.age, {30: "thirty", 40: "forty"})
    names = [getattr(p, "alias_name", None) for p in query.projections]
    assert names == [None, None, "thirty", "forty"]
    conditional = query.projections[2].expr
    assert conditional.func == "SUM" and conditional._filters[0].right == 30
    with pytest.raises(ValueError, match="^Unknown aggregate function nosuch$"):
        query.pivot(person.name, person.age, person.age, [1], agg_func="nosuch")
    assert len(query.projections) == 4
    query.pivot([person.name], person.age, person.age, [7])
    assert query.projections[-1].alias_name == "7"


@pytest.mark.parametrize("index", [0, "name"])
def test_indexing_a_query_is_refused(model, index):
    with pytest.raises(ValueError, match="can't be indexed positionally"):
        model.where()[index]


def test_case_chain_arms_in_writing_order(model, person):
    one = model.where(person.age > 30).select(person.name)
    two = model.where(person.age < 30).select(person.name)
    chain = one | two | "none"
    assert isinstance(chain, _CaseChain) and len(chain.arms) == 3
    assert chain.arms[0].func == "" and chain.arms[0]._filters[0] is one.filters[0]
    assert chain.arms[2] == "none"
    left_literal = 5 | one
    assert left_literal.arms[0] == 5
    with pytest.raises(ValueError, match="must select\\(\\) exactly one value"):
        model.where().select(person.name, person.age) | one


def test_query_column_reference_text_and_hash(model):
    query = model.where()
    ref, same = QueryColumnReference(query, 2), QueryColumnReference(query, 2)
    assert str(ref) == f"QueryCol({query.alias}, 2)"
    assert hash(ref) == hash(same)
    assert hash(QueryColumnReference(model.where(), 2)) != hash(ref)


def test_ordered_set_keeps_nodes_by_identity(model, person):
    found = _OrderedVarSetLike()
    node, twin = person.age > 1, person.age > 1
    found.add(node)
    found.add(node)
    found.add(twin)
    assert len(found) == 2 and found[0] is node and found[1] is twin
