"""The constraint combinators build plain condition trees out of their operands, which stay the very objects given."""

import pytest

from veldra_duckdb.expression_nodes import Expression, NegatedExpression
from veldra_duckdb.std.constraints import anyof, exclusive, oneof
from veldra_duckdb.types import Integer


@pytest.fixture
def kinds(model):
    a, b, c = (model.Concept(name, identify_by={"id": Integer}) for name in ("A", "B", "C"))
    return a, b, c


def shape(node):
    """The tree as nested tuples, operands named by their concept names."""
    if isinstance(node, NegatedExpression):
        return ("not", shape(node.expr))
    if isinstance(node, Expression):
        return (shape(node.left), node.op, shape(node.right))
    return node._concept_name


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (lambda a, b, c: anyof(a, b, c), (("A", "|", "B"), "|", "C")),
        (lambda a, b, c: exclusive(a, b), ("not", ("A", "&", "B"))),
        (lambda a, b, c: exclusive(a, b, c),
         ((("not", ("A", "&", "B")), "&", ("not", ("A", "&", "C"))), "&", ("not", ("B", "&", "C")))),
        (lambda a, b, c: oneof(a, b), (("A", "|", "B"), "&", ("not", ("A", "&", "B")))),
        (lambda a, b, c: exclusive(a, a), ("not", ("A", "&", "A"))),
    ],
    ids=["anyof-left-nested", "exclusive-pair", "exclusive-every-pair-in-order", "oneof", "same-operand-twice"],
)
def test_combinator_trees(kinds, build, expected):
    assert shape(build(*kinds)) == expected


def test_operands_are_placed_not_copied(kinds):
    a, b, c = kinds
    assert anyof(a) is a
    tree = oneof(a, b, c)
    assert tree.left.left.left is a and tree.right.right.expr.right is c


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda a: anyof(), "^anyof\\(\\) requires at least one argument$"),
        (lambda a: oneof(), "^anyof\\(\\) requires at least one argument$"),
        (lambda a: exclusive(), "^exclusive\\(\\) requires at least two arguments$"),
        (lambda a: exclusive(a), "^exclusive\\(\\) requires at least two arguments$"),
        (lambda a: oneof(a), "^exclusive\\(\\) requires at least two arguments$"),
    ],
)
def test_combinator_refusals(kinds, call, message):
    with pytest.raises(ValueError, match=message):
        call(kinds[0])
