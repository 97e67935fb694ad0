"""Operators on a property object build nodes over an unbound member reference; equality among members is identity."""

import pytest

from veldra_duckdb.expression import Expression, PropertyReference
from veldra_duckdb.property import Property


@pytest.fixture
def qty(model):
    return Property(model, "{Concept:Line} has {Primitive:Integer:qty}")


def _operand_is(node_side, prop):
    return isinstance(node_side, PropertyReference) and node_side.concept_ref is None and node_side.prop_obj is prop


@pytest.mark.parametrize(("build", "op", "property_on_left"), [
    (lambda p: p == 5, "=", True),
    (lambda p: 5 == p, "=", True),
    (lambda p: p != 5, "!=", True),
    (lambda p: 3 < p, ">", True),
    (lambda p: p <= 3, "<=", True),
    (lambda p: p - 2, "-", True),
    (lambda p: 2 - p, "-", False),
    (lambda p: 2 * p, "*", False),
    (lambda p: p / 2, "/", True),
    (lambda p: p.isin([1, 2]), "in", True),
    (lambda p: p.not_in((1, 2)), "not in", True),
])
def test_operators_build_expression_nodes(qty, build, op, property_on_left):
    node = build(qty)

    assert isinstance(node, Expression) and node.op == op
    assert _operand_is(node.left if property_on_left else node.right, qty)


def test_members_compare_and_hash_by_identity(model, qty):
    other = Property(model, "{Concept:Line} has {Primitive:Integer:qty}")

    assert (qty == qty, qty != qty, qty == other, qty != other) == (True, False, False, True)
    from veldra_duckdb.relationship import Relationship

    rel = Relationship(model, "{Concept:Line} tagged {Primitive:String:tag}")
    assert (qty == rel, qty != rel) == (False, True)
    total = qty + other
    assert _operand_is(total.left, qty) and total.right is other
    assert {qty: 1, other: 2}[qty] == 1
    with pytest.raises(TypeError):
        2 / qty
    with pytest.raises(ValueError, match="not_in\\(\\) received a list containing None"):
        qty.not_in([1, None])
