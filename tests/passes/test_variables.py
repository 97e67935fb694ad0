"""Which row sources an expression ranges over (`extract_variables`)."""

import pytest

from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.compiler.utils import extract_variables
from veldra_duckdb.expression import Expression, ExistsExpression, FunctionCallExpression, NegatedExpression
from veldra_duckdb.node_dispatch import UnknownNodeKindError
from veldra_duckdb.parameter import Parameter
from veldra_duckdb.types import Integer, PrimitiveReference
from veldra_duckdb.wrapper import TableWrapper


def _variables(expr):
    found = set()
    extract_variables(expr, found)
    return found


def _same(found, expected):
    return len(found) == len(expected) and all(any(item is want for item in found) for want in expected)


def _node(kind, **fields):
    """A node of a kind that the query objects or the standard library declare, with the fields a walk reads."""
    node_class = type(f"Stand{kind.title()}", (), {"__visit_name__": kind})
    node = node_class()
    node.__dict__.update(fields)
    return node


class _SortKey:
    def __init__(self, expr):
        self.expr = expr
        self.direction = "DESC"


@pytest.fixture
def refs(shop):
    return shop, shop.Order.ref("o"), shop.Customer.ref("c")


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        pytest.param(lambda s, o, c: None, [], id="none"),
        pytest.param(lambda s, o, c: 42, [], id="literal"),
        pytest.param(lambda s, o, c: Parameter("p"), [], id="parameter"),
        pytest.param(lambda s, o, c: PrimitiveReference(Integer, "x"), [], id="primitive-variable"),
        pytest.param(lambda s, o, c: s.Order, ["Order"], id="concept"),
        pytest.param(lambda s, o, c: o, ["o"], id="reference-not-its-concept"),
        pytest.param(lambda s, o, c: o.amount == 5, ["o"], id="member-equals-number"),
        pytest.param(lambda s, o, c: (o.amount > 1) & (c.name == o.status), ["o", "c"], id="conjunction"),
        pytest.param(lambda s, o, c: AggregateExpression("SUM", o.amount).per(c.city).where(c.name == "x"),
                     ["o", "c"], id="aggregate-per-and-where"),
        pytest.param(lambda s, o, c: AggregateExpression("COUNT", o).where(o.customer == c), ["o", "c"],
                     id="aggregate-filter-only"),
        pytest.param(lambda s, o, c: ExistsExpression(AggregateExpression("COUNT", o).per(c), False), ["o", "c"],
                     id="exists-test"),
        pytest.param(lambda s, o, c: NegatedExpression(o.amount > AggregateExpression("AVG", c.id)), ["o", "c"],
                     id="negated-comparison-with-aggregate"),
        pytest.param(lambda s, o, c: FunctionCallExpression("coalesce", [[o.amount, c.id], 0]), ["o", "c"],
                     id="list-argument-opened"),
        pytest.param(lambda s, o, c: FunctionCallExpression("f", [(o.amount, c.id)]), [], id="tuple-argument-not"),
        pytest.param(lambda s, o, c: _node("rank", sort_keys=[_SortKey(o.amount)], grouping=[c.city]),
                     ["o", "c"], id="rank-sort-key-and-grouping"),
        pytest.param(lambda s, o, c: _node("window_aggregate", arg=o.amount, grouping=[]), ["o"],
                     id="window-without-grouping"),
        pytest.param(lambda s, o, c: _node("lag_lead", arg=o.amount, sort_keys=[c.id], grouping=[],
                                           default=s.Customer.id, offset=1), ["o", "c"], id="lag-default-ignored"),
        pytest.param(lambda s, o, c: _node("top", limit=c.id, sort_keys=[o.amount], grouping=[]), ["o"],
                     id="top-limit-ignored"),
        pytest.param(lambda s, o, c: _node("case_chain", arms=[o.amount, 0]), ["o"], id="case-chain-arms"),
        pytest.param(lambda s, o, c: o.amount > s.model.where(o.amount > 1).select(AggregateExpression("MAX", c.id)),
                     ["o"], id="nested-query-not-entered"),
    ],
)
def test_variables_of_expressions(refs, build, expected):
    shop, order, customer = refs
    by_name = {"o": order, "c": customer, "Order": shop.Order}
    assert _same(_variables(build(shop, order, customer)), [by_name[name] for name in expected])


def test_navigated_reference_adds_where_navigation_started(refs):
    shop, order, _ = refs
    target = order.customer.ref("c2")
    assert _same(_variables(target.name == "x"), [target, order])


def test_frame_columns_add_their_wrapper_once():
    table = TableWrapper("sales")
    assert _same(_variables(table.amount > table.price), [table])


def test_union_column_adds_the_concept_registered_under_the_union_alias(shop):
    from veldra_duckdb.union_query import UnionQuery

    union = UnionQuery([shop.model.where(shop.Customer.id > 1).select(shop.Customer.id)])
    assert _same(_variables(union[0] + 1), [union])
    union.alias = "Customer"
    assert _same(_variables(union[0] + 1), [shop.Customer])


def test_computed_member_contributes_its_bound_definition(shop):
    order, customer = shop.Order.ref("o"), shop.Customer.ref("c")
    # Built as a node: the + operator itself refuses arithmetic on text members.
    shop.Order.amount.prop_obj.definition = Expression(shop.Order.status, "+", customer.name)
    found = _variables(order.amount + order.amount)
    assert _same(found, [order, customer])


def test_set_keeps_what_it_held_and_holds_each_variable_once(refs):
    shop, order, customer = refs
    found = {customer}
    shared = order.amount > 1
    extract_variables(shared & shared, found)
    extract_variables(order, found)
    assert _same(found, [customer, order])


def test_unknown_node_kind_is_refused(refs):
    with pytest.raises(UnknownNodeKindError, match="brand_new"):
        _variables(_node("brand_new", left=refs[1]))
