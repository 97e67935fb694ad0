"""Rule records and semirings on their own: what a rule is refused for, what it writes and reads, and the SQL
templates and tolerances each semiring gives."""

import math

import pytest

from veldra_duckdb.compiler.datalog_rule import DatalogRule
from veldra_duckdb.compiler.datalog_semiring import (
    BOOLEAN, COUNTING, FUZZY, REAL, SPANNING, TROPICAL, VITERBI, Semiring, format_zero_value,
)
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Integer


@pytest.mark.parametrize("semiring, add, mult, order, zero, epsilon, convergent", [
    (BOOLEAN, "({a} OR {b})", "({a} AND {b})", "({a} <= {b})", "FALSE", 0.0, True),
    (TROPICAL, "LEAST({a}, {b})", "({a} + {b})", "({a} <= {b})", "'Infinity'::DOUBLE", 0.0, True),
    (VITERBI, "GREATEST({a}, {b})", "({a} * {b})", "({a} >= {b})", "0.0", 0.0, True),
    (SPANNING, "GREATEST({a}, {b})", "LEAST({a}, {b})", "({a} >= {b})", "'-Infinity'::DOUBLE", 0.0, True),
    (COUNTING, "({a} + {b})", "({a} * {b})", "({a} <= {b})", "0", 1e-6, False),
    (REAL, "({a} + {b})", "({a} * {b})", "({a} <= {b})", "0.0", 1e-6, True),
    (FUZZY, "GREATEST({a}, {b})", "LEAST({a}, {b})", "({a} >= {b})", "0.0", 0.0, True),
    (Semiring("bits", "bit_or", "least", 0, 0, sql_zero=""), "BIT_OR({a}, {b})", "({a} least {b})", "({a} <= {b})",
     "0", 1e-6, False),
])
def test_semiring_sql_templates(semiring, add, mult, order, zero, epsilon, convergent):
    assert (semiring.get_sql_add(), semiring.get_sql_mult(), semiring.get_sql_order()) == (add, mult, order)
    assert (semiring.get_sql_zero(), semiring.get_convergence_epsilon(), semiring.is_convergent()) == (
        zero, epsilon, convergent)


def test_semirings_are_equal_by_name_and_zero_values_format_as_literals():
    again = Semiring("tropical", "MAX", "*", 0, 1)
    assert again == TROPICAL and hash(again) == hash(TROPICAL) and again is not TROPICAL and TROPICAL != "tropical"
    assert repr(TROPICAL) == "Semiring('tropical', ⊕=MIN, ⊗=+)"
    values = [math.inf, -math.inf, True, False, 0, 0.0, "x"]
    assert [format_zero_value(v) for v in values] == [
        "'Infinity'::DOUBLE", "'-Infinity'::DOUBLE", "TRUE", "FALSE", "0", "0.0", "x"]


@pytest.fixture
def graph(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    model.Relationship("{Concept:Node} links to {Concept:Node}")
    model.Property("{Concept:Node} has {Primitive:Integer:hops}")
    model.Property("{Concept:Node} has {Primitive:Integer:size}")
    return node


def _members(pairs):
    return sorted((member.name, kind) for member, kind in pairs)


def test_rule_records_its_head_body_and_aggregate_shape(model, graph):
    node = graph
    a, b = node.ref(), node.ref()
    rule = DatalogRule([b.hops(agg.min(a.hops + 1))], model.where(node.links_to(a, b), not_(a.size > 3)))
    assert [m.name for m in rule.head_properties] == ["hops"]
    assert _members(rule.body_properties) == [("hops", "aggregate"), ("links_to", "normal"), ("size", "negated")]
    assert (rule.head_aggregate, rule.propagation_op) == ("MIN", "+")


@pytest.mark.parametrize("make, error, message", [
    (lambda m, n, a, b: DatalogRule([b.hops(1), b.size(2)], m.where(n.links_to(a, b))), ValueError,
     r"^a single \.where\(\.\.\.\)\.define\(\.\.\.\) call with 2\+ independent consequences"),
    (lambda m, n, a, b: m.where(n.links_to(a, b)).define(a.nid), NotImplementedError,
     r"^where\(\.\.\.\)\.define\(\.\.\.\) cannot derive a consequence of kind 'PropertyReference' with a conditional "
     r"rule; no rule was registered\."),
    (lambda m, n, a, b: m.where(n.links_to(a, b)).define(), ValueError,
     r"^where\(\.\.\.\)\.define\(\.\.\.\) needs a consequence to derive; this rule has none\."),
])
def test_refused_rules_are_never_registered(model, graph, make, error, message):
    a, b = graph.ref(), graph.ref()
    with pytest.raises(error, match=message):
        make(model, graph, a, b)
    assert len(model.datalog_rules) == 0 and model.datalog_dirty is False
