"""Rules prepared for compiling from clones: primitive variables bound in the body stand for what they are bound
to, head lookups become body filters, traversal caches are emptied; and the rules so prepared derive what a plain
fixpoint gives."""

import pytest

from rules_support import rows
from veldra_duckdb.compiler.datalog_prepare import (
    clean_query_concept_references,
    clear_traversed_targets_only,
    hoist_consequence_lookups,
    prepare_rule,
    unify_rule_primitives,
)
from veldra_duckdb.expression_nodes import Expression, NegatedExpression
from veldra_duckdb.member_call import PropertyReferenceCall
from veldra_duckdb.member_reference import PropertyReference
from veldra_duckdb.types import Float, Integer, PrimitiveReference


@pytest.fixture
def shop(model):
    order = model.Concept("Order", identify_by={"id": Integer})
    model.Property("{Concept:Order} has {Primitive:Float:amount}")
    model.Property("{Concept:Order} has {Primitive:Float:doubled}")
    summary = model.Concept("Summary", identify_by={"id": Integer})
    model.Property("{Concept:Summary} has {Primitive:Float:total}")
    model.define(order.new(id=1, amount=2.5), order.new(id=2, amount=4.0))
    return order, summary


class _Query:
    def __init__(self, filters):
        self.filters = filters


def test_nothing_bound_gives_back_the_same_list_and_filters(shop):
    order, _ = shop
    o = order.ref()
    filters = [o.amount > 1]
    q = _Query(filters)
    consequences = [o.doubled(o.amount)]
    assert unify_rule_primitives(q, consequences) is consequences
    assert q.filters is filters


@pytest.mark.parametrize("bind", [
    lambda x, o, c: [x == o.amount],
    lambda x, o, c: [o.amount == x],
    lambda x, o, c: [NegatedExpression(x == o.amount)],
    lambda x, o, c: [(x == o.amount) | (o.amount > 3)],
    lambda x, o, c: [x == c.amount, x == o.amount],  # the last binding wins
    lambda x, o, c: [PropertyReferenceCall(o.amount, x)],
])
def test_a_bound_variable_becomes_a_copy_of_what_it_is_bound_to(shop, bind):
    order, _ = shop
    o, c = order.ref(), order.ref()
    x = Float.ref("x")
    q = _Query(bind(x, o, c))
    head = o.doubled(x + x)
    out = unify_rule_primitives(q, [head])
    value = out[0].target
    assert isinstance(value, Expression) and value.op == "+"
    for side in (value.left, value.right):
        assert type(side) is PropertyReference and side.concept_ref is o and side.name == "amount"
    assert value.left is not value.right  # every use gets its own copy
    assert len(q.filters) == len(bind(x, o, c))  # no filter is dropped


def test_two_variables_equated_bind_nothing_and_a_literal_binding_replaces_every_use(shop):
    order, _ = shop
    o = order.ref()
    x, y = Float.ref("x"), Float.ref("y")
    consequences = [o.doubled(x)]
    assert unify_rule_primitives(_Query([x == y]), consequences) is consequences
    q = _Query([x == 5])
    out = unify_rule_primitives(q, [o.doubled(x)])
    assert out[0].target == 5
    assert q.filters[0].left == 5 and q.filters[0].right == 5


def test_head_lookups_move_into_the_body(shop):
    order, _ = shop
    looked_up = order.lookup(id=2)
    filters = []
    head = looked_up.doubled(3.0)
    hoist_consequence_lookups(head, filters)
    assert len(filters) == 1
    hoisted = filters[0]
    assert hoisted.op == "=" and hoisted.right == 2
    assert hoisted.left.concept_ref is looked_up and hoisted.left.name == "id"
    assert looked_up.lookup_fields == {}
    hoist_consequence_lookups(head, filters)  # the same reference again adds nothing
    assert len(filters) == 1


def test_preparing_a_rule_leaves_its_own_query_and_lookups_alone(shop, model):
    order, _ = shop
    o = order.ref()
    target = order.lookup(id=1)
    model.where(o.amount > 3).define(target.doubled(o.amount))
    rule = model.datalog_rules[-1]
    before = list(rule.query.filters)
    prepared = prepare_rule(rule)
    assert rule.query.filters == before and target.lookup_fields == {"id": 1}
    assert len(prepared.query.filters) == len(before) + 1
    assert prepared.query is not rule.query


def test_the_walks_empty_traversal_caches_and_take_head_paths_off(shop):
    order, _ = shop
    o, p = order.ref(), order.ref()
    o._traversed_targets = {"amount": 1}
    p._traversed_targets = {"amount": 2}
    p.relationship_path = "somewhere"
    clear_traversed_targets_only(_Query([o.amount == 1, p.amount > 0]))
    assert o._traversed_targets == {} and p._traversed_targets == {}
    p._traversed_targets = {"amount": 2}
    clean_query_concept_references(o.doubled(p))
    assert p.relationship_path is None and p._traversed_targets == {}


def test_rules_with_bound_variables_and_head_lookups_derive_their_values(shop, model):
    order, summary = shop
    o = order.ref()
    x = Float.ref("x")
    model.where(x == o.amount, o.amount > 3).define(summary.new(id=o.id, total=x))
    model.where(o.amount < 3).define(order.lookup(id=2).doubled(o.amount * 2))
    model.flush_and_evaluate()
    assert rows(model, "SELECT id, total FROM summary") == [(2, 4.0)]
    assert rows(model, "SELECT id, doubled FROM \"order\"") == [(1, None), (2, 5.0)]


def test_copies_show_what_was_rewritten_before_they_were_made(shop):
    order, _ = shop
    o = order.ref()
    x, y = Integer.ref("x"), Integer.ref("y")
    q = _Query([x == y + 1, y == o.id])
    out = unify_rule_primitives(q, [o.doubled(x)])
    copied = out[0].target
    assert isinstance(copied, Expression) and copied.op == "+"
    assert type(copied.left) is PropertyReference  # y was rewritten inside the binding before the head was copied
    assert type(q.filters[0].left.left) is PrimitiveReference  # the copy made in the binding filter still holds y
    assert type(q.filters[0].right.left) is PropertyReference
