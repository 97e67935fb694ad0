"""Operator hooks, the truth-test refusal, identity hashing, the caller test and negation rules."""

import _thread
import operator
import threading

import pytest
from expression_support import ConceptReference, Property, Relationship, run_in_module

from veldra_duckdb import expression as ex
from veldra_duckdb.aggregate_expression import AggregateExpression

x = ex.FunctionCallExpression("x", [])
y = ex.FunctionCallExpression("y", [])


@pytest.mark.parametrize(
    ("build", "left", "op", "right"),
    [
        (lambda: x > 5, x, ">", 5),
        (lambda: x < 5, x, "<", 5),
        (lambda: x >= 5, x, ">=", 5),
        (lambda: x <= 5, x, "<=", 5),
        (lambda: x == 5, x, "=", 5),
        (lambda: x != 5, x, "!=", 5),
        (lambda: 5 < x, x, ">", 5),
        (lambda: 5 == x, x, "=", 5),
        (lambda: x == y, x, "=", y),
        (lambda: x + 1, x, "+", 1),
        (lambda: x - 1, x, "-", 1),
        (lambda: x * 2, x, "*", 2),
        (lambda: x / 2, x, "/", 2),
        (lambda: 1 + x, 1, "+", x),
        (lambda: 10 - x, 10, "-", x),
        (lambda: 2 * x, 2, "*", x),
        (lambda: 2 / x, 2, "/", x),
        (lambda: x & 5, x, "&", 5),
        (lambda: x | None, x, "|", None),
    ],
)
def test_operators_build_expressions(build, left, op, right):
    node = build()
    assert type(node) is ex.Expression
    assert (node.left is left, node.op, node.right is right) == (True, op, True)


def test_a_node_equals_itself_only():
    assert (x == x) is True
    assert (x != x) is False
    twin = ex.FunctionCallExpression("x", [])
    assert isinstance(x == twin, ex.Expression)
    assert isinstance(x != twin, ex.Expression)


def test_reflected_logical_operators_are_left_to_the_host():
    with pytest.raises(TypeError, match="unsupported operand"):
        5 & x  # noqa: B018
    with pytest.raises(TypeError, match="unsupported operand"):
        True | x  # noqa: B018


@pytest.mark.parametrize(
    "truth_test",
    [
        lambda: bool(x),
        lambda: not x,
        lambda: x and y,
        lambda: 1 < x < 5,
        lambda: 1 if x else 0,
        lambda: sorted([x, y]),
        lambda: y in [x],
        lambda: [x].remove(y),
        lambda: [x].index(y),
    ],
)
def test_truth_tests_are_refused(truth_test):
    with pytest.raises(TypeError, match=r"don't support Python's `and`/`or`/`not`"):
        truth_test()


def test_sets_and_dicts_key_nodes_by_identity():
    twin = ex.FunctionCallExpression("x", [])
    keyed = {x: "x", twin: "twin"}
    assert len({x, twin, x}) == 2
    assert (keyed[x], keyed[twin]) == ("x", "twin")
    assert x in [x, y]  # the identical object is met first
    assert hash(x) == id(x)


MEMBERS = [Property(name="age"), Relationship(name="knows")]


@pytest.mark.parametrize(
    ("module_name", "internal"),
    [
        ("veldra_duckdb", True),
        ("veldra_duckdb.compiler.ast_serializer", True),
        ("veldra_duckdb.concept", True),
        pytest.param("veldra_duckdb_x", False, id="prefix-lookalike-is-user-code"),
        ("veldra_duckdbx.tools", False),
        ("user_code", False),
    ],
)
@pytest.mark.parametrize("member", MEMBERS, ids=["property", "relationship"])
def test_comparison_with_member_objects_depends_on_the_calling_module(module_name, internal, member):
    eq = run_in_module(module_name, "node == member", node=x, member=member)
    ne = run_in_module(module_name, "node != member", node=x, member=member)
    if internal:
        assert (eq, ne) == (False, True)
        assert run_in_module(module_name, "member in [node, node]", node=x, member=member) is False
    else:
        assert (eq.op, ne.op) == ("=", "!=")
        with pytest.raises(TypeError, match="don't support"):
            run_in_module(module_name, "member in [node]", node=x, member=member)


def test_package_code_still_builds_nodes_against_concepts(shop):
    node = run_in_module("veldra_duckdb.compiler.x", "node == concept", node=x, concept=shop.Customer)
    assert isinstance(node, ex.Expression)


def test_caller_test_answers_false_without_enough_frames():
    results = []
    done = threading.Event()

    def record(values):
        results.extend(values)
        done.set()

    # The new thread calls the test straight from native code: no interpreter frames above it.
    _thread.start_new_thread(record, (map(operator.call, [ex.caller_is_internal_ast_code]),))
    assert done.wait(5)
    assert results == [False]


@pytest.mark.parametrize(
    ("method", "collection", "exc", "phrase"),
    [
        ("isin", "abc", TypeError, r"isin\(\) requires a list/tuple/set/frozenset, got str$"),
        ("isin", range(3), TypeError, "got range$"),
        ("isin", {}, TypeError, "got dict$"),
        ("not_in", "abc", TypeError, r"not_in\(\) requires a list/tuple/set/frozenset, got str$"),
        ("not_in", [1, None], ValueError, "not_in.. received a list containing None"),
        ("not_in", (None,), ValueError, "containing None"),
        ("not_in", {None}, ValueError, "containing None"),
        ("not_in", frozenset({None}), ValueError, "containing None"),
    ],
)
def test_membership_refusals(method, collection, exc, phrase):
    with pytest.raises(exc, match=phrase):
        getattr(x, method)(collection)


@pytest.mark.parametrize(
    ("method", "collection", "op"),
    [("isin", [], "in"), ("isin", [1, None], "in"), ("not_in", [1, 2], "not in"), ("not_in", [y, 2], "not in")],
)
def test_membership_keeps_the_very_collection(method, collection, op):
    node = getattr(x, method)(collection)
    assert (node.op, node.right is collection) == (op, True)


def _member_ref(target_type):
    return ex.PropertyReference(None, "m", Property(target_type=target_type))


@pytest.mark.parametrize(
    "operand",
    [
        pytest.param(lambda s: x > 25, id="comparison"),
        pytest.param(lambda s: (x > 1) | 0, id="or-with-plain-value"),
        pytest.param(lambda s: ex.ExistsExpression(AggregateExpression("COUNT", None), negate=False), id="exists"),
        pytest.param(lambda s: s.Customer, id="concept"),
        pytest.param(lambda s: ConceptReference(s.Customer, "c"), id="concept-reference"),
        pytest.param(lambda s: ex.RelationshipCall(Relationship(), (1,)), id="relationship-call"),
        pytest.param(lambda s: s.Customer.vip, id="boolean-member"),
        pytest.param(lambda s: _member_ref("BOOLEAN"), id="boolean-type-name-any-case"),
    ],
)
def test_invert_negates_boolean_valued_operands(shop, operand):
    node = ~operand(shop)
    assert type(node) is ex.NegatedExpression
    assert node.strict_sql is False


@pytest.mark.parametrize(
    "operand",
    [
        pytest.param(lambda s: x + 1, id="arithmetic"),
        pytest.param(lambda s: AggregateExpression("SUM", x), id="aggregate"),
        pytest.param(lambda s: ex.FunctionCallExpression("f", []), id="function-call"),
        pytest.param(lambda s: s.Customer.name, id="text-member"),
        pytest.param(lambda s: s.Order.customer, id="concept-valued-member"),
        pytest.param(lambda s: _member_ref(ex.Expression(1, "=", 1)), id="odd-target-type"),
        pytest.param(lambda s: _member_ref(type("T", (), {"name": "boolean"})()), id="type-name-is-case-sensitive"),
    ],
)
def test_invert_refuses_other_operands(shop, operand):
    with pytest.raises(TypeError, match=r"~ binds tighter than comparison"):
        ~operand(shop)  # noqa: B018


@pytest.mark.parametrize(
    "negate",
    [
        lambda: ex.NegatedExpression(x.isin([1, None]), strict_sql=True),
        lambda: ex.NegatedExpression(x.isin([None]) & (y > 1), strict_sql=True),
        lambda: ex.NegatedExpression((y > 1) | ((y > 2) & x.isin((None,))), strict_sql=True),
        lambda: ex.NegatedExpression(x.isin({None}), strict_sql=True),
    ],
)
def test_negating_an_isin_that_holds_none_with_sqls_not_is_refused(negate):
    with pytest.raises(ValueError, match=r"this negates an isin\(\[\.\.\.\]\) call whose list contains None"):
        negate()


@pytest.mark.parametrize(
    "negate",
    [
        lambda: ~x.isin([1, None]),
        lambda: ~(x.isin([None]) & (y > 1)),
        lambda: ex.NegatedExpression((y > 1) | ((y > 2) & x.isin((None,)))),
    ],
)
def test_negating_an_isin_that_holds_none_keeps_the_rows_the_isin_does_not(negate):
    assert isinstance(negate(), ex.NegatedExpression)


@pytest.mark.parametrize(
    "operand",
    [x.isin([1, 2]), x.isin([y]), ex.PresenceExpression(x.isin([None])), x.not_in([1])],
)
def test_negation_looks_for_none_only_through_and_or(operand):
    assert ex.NegatedExpression(operand).expr is operand


def _concepts():
    from expression_support import Concept, StubModel

    model = StubModel()
    grandparent = Concept(model, "Thing")
    parent = Concept(model, "Party", extends=[grandparent])
    lookalike = Concept(model, "Party")
    child = Concept(model, "Person", extends=[lookalike, parent])
    return child, parent, grandparent, lookalike


@pytest.mark.parametrize(
    ("pick", "expected"),
    [
        (lambda c, p, g, look: (c, p), True),
        (lambda c, p, g, look: (c, g), False),
        (lambda c, p, g, look: (g, p), False),
        (lambda c, p, g, look: (p, look), False),
        (lambda c, p, g, look: (object(), p), False),
    ],
)
def test_declares_direct_supertype_scans_by_identity(pick, expected):
    child, parent = pick(*_concepts())
    assert ex.declares_direct_supertype(child, parent) is expected
