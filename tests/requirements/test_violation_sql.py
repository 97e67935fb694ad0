"""Turning a requirement condition into the statement that finds its violations.

The shapes of the violation queries and the fixed wrapper of the aggregate forms are checked here; whether the
statements find the right rows is checked with inner SQL answered by the stand-in compiler.
"""

import pytest

from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.expression_nodes import (
    AliasedExpression, Expression, FunctionCallExpression, NegatedExpression, PresenceExpression,
)
from veldra_duckdb.model_requirements import build_violation_sql, has_aggregate, rewrite_implies
from veldra_duckdb.query import Query
from veldra_duckdb.std.aggregates import count, sum as sum_of
from veldra_duckdb.types import Integer, String

WRAPPER = "SELECT 1 FROM ({}) sub WHERE sub.violation"


def implies(premise, conclusion):
    return Expression(premise, "implies", conclusion)


def same(a, b):
    """Operator trees equal in shape, with the very same leaves (rewrites rebuild every operator node)."""
    if isinstance(a, Expression) and isinstance(b, Expression):
        return a.op == b.op and same(a.left, b.left) and same(a.right, b.right)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a is b or (not hasattr(a, "__visit_name__") and not hasattr(b, "__visit_name__") and a == b)


def test_implication_becomes_negated_premise_or_conclusion(people):
    a, b, c = people.age > 1, people.age < 9, people.name == "x"
    rewritten = rewrite_implies(Expression(c, "&", NegatedExpression(implies(a, b), strict_sql=True)))
    assert rewritten.op == "&" and same(rewritten.left, c)
    negation = rewritten.right
    assert isinstance(negation, NegatedExpression) and negation.strict_sql is True
    disjunction = negation.expr
    assert disjunction.op == "|" and same(disjunction.right, b)
    assert isinstance(disjunction.left, NegatedExpression) and same(disjunction.left.expr, a)
    presence = rewrite_implies(PresenceExpression(implies(a, b)))
    assert isinstance(presence, PresenceExpression) and presence.expr.op == "|"


@pytest.mark.parametrize(
    "make",
    [
        lambda p, inner: FunctionCallExpression("coalesce", [inner, True]),
        lambda p, inner: AggregateExpression("count", inner),
        lambda p, inner: p,
    ],
    ids=["function-call-arguments", "aggregate-argument", "concept"],
)
def test_implications_below_calls_and_aggregates_stay(people, make):
    node = make(people, implies(people.age > 1, people.age < 9))
    assert rewrite_implies(node) is node


def test_query_filters_are_rewritten_in_place(model, people):
    query = Query(model, [people, implies(people.age > 1, people.age < 9)])
    assert rewrite_implies(query) is query
    assert query.filters[0] is people and query.filters[1].op == "|"
    assert isinstance(query.filters[1].left, NegatedExpression)


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        (lambda p: sum_of(p.age), True),
        (lambda p: sum_of(p.age).per(p) > 3, True),
        (lambda p: NegatedExpression(count(p) == 0), True),
        (lambda p: Expression(p.age, "max", 1), True),
        (lambda p: (p.age > 3) | (p.name == "x"), False),
        (lambda p: FunctionCallExpression("abs", [sum_of(p.age)]), False),
        (lambda p: p, False),
        (lambda p: 3, False),
    ],
    ids=["aggregate", "compared", "under-negation", "aggregate-operator", "plain", "call", "concept", "literal"],
)
def test_has_aggregate(people, make, expected):
    assert has_aggregate(make(people)) is expected


def test_plain_condition_negated_over_its_concepts(model, people, compiled):
    compiled.answer("SELECT 1")
    condition = people.age >= 0
    sql, query = build_violation_sql(model, condition)
    assert sql == "SELECT 1" and query.projections == []
    assert query.filters[0] is people
    assert isinstance(query.filters[1], NegatedExpression) and same(query.filters[1].expr, condition)
    # The statement is the violation query's, selecting each offender's identity once.
    (keyed,) = compiled.queries
    assert keyed.filters == query.filters
    (keys,) = keyed.projections
    assert [(key.alias_name, key.expr.name, key.expr.concept_ref) for key in keys.exprs] == [("id", "id", people)]


def test_bare_member_means_the_value_is_present(model, people, compiled):
    compiled.answer("SELECT id FROM person WHERE name IS NULL")
    _, query = build_violation_sql(model, people.name)
    presence = query.filters[1].expr
    assert isinstance(presence, PresenceExpression) and presence.expr.name == "name"


def test_query_condition_without_aggregates_is_its_own_check(model, people, compiled):
    compiled.answer("SELECT id FROM person WHERE age > 30")
    condition = Query(model, [people, people.age > 30])
    assert build_violation_sql(model, condition) == ("SELECT id FROM person WHERE age > 30", condition)


def test_query_condition_with_aggregates_flags_any_of_them(model, people, compiled):
    compiled.answer("INNER")
    f1, f2 = sum_of(people.age).per(people) > 100, count(people) > 2
    plain = people.name != "x"
    condition = Query(model, [f1, plain, f2])
    sql, returned = build_violation_sql(model, condition)
    assert sql == WRAPPER.format("INNER") and returned is condition
    inner = compiled.queries[0]
    assert same(inner.filters, [people, plain])
    (flag,) = inner.projections
    assert isinstance(flag, AliasedExpression) and flag.alias_name == "violation"
    assert same(flag.expr, Expression(f1, "|", f2))


@pytest.fixture
def ledger(model, people):
    """Accounts owned by people, and branches; an account's owner is a plain column."""
    account = model.Concept("Account", identify_by={"id": Integer})
    account.owner = model.Property(f"{account} has {Integer:owner}")
    account.amount = model.Property(f"{account} has {Integer:amount}")
    branch = model.Concept("Branch", identify_by={"id": Integer})
    branch.owner = model.Property(f"{branch} has {Integer:owner}")
    model.con.execute("INSERT INTO account VALUES (1, 1, 60), (2, 1, 50), (3, 3, 10)")
    return people, account, branch


@pytest.mark.parametrize(
    ("inner_sql", "violated"),
    [
        ("SELECT owner, sum(amount) > 100 AS violation FROM account GROUP BY owner", True),
        ("SELECT owner, sum(amount) > 200 AS violation FROM account GROUP BY owner", False),
    ],
)
def test_aggregate_condition_checks_the_flag(model, ledger, compiled, inner_sql, violated):
    person, account, _ = ledger
    compiled.answer(inner_sql, inner_sql)
    condition = sum_of(account.amount).per(account.owner) <= 100
    wrapper = model.require("cap", condition)
    assert wrapper.req_tuple[2].filters == [] and wrapper.req_tuple[2].projections == []
    assert model.constraints["cap"] == WRAPPER.format(inner_sql)
    if violated:
        with pytest.raises(ValueError, match="^Requirement 'cap' violated by "):
            model.check_requirements()
    else:
        model.check_requirements()
    inner = compiled.queries[0]
    assert same(inner.filters, [account])
    assert isinstance(inner.projections[0].expr, NegatedExpression)


def test_bare_aggregate_concepts_must_be_joined_by_attached_filters(model, ledger, compiled):
    person, account, branch = ledger
    condition = (count(person) + count(account) + count(branch)) <= 100
    compiled.answer("SELECT FALSE AS violation")
    wrapper = model.require("joined", condition)
    stored = model.constraints["joined"]
    message = r"^Requirement condition references multiple concepts \((\w+, ){2}\w+\) purely as bare"
    with pytest.raises(ValueError, match=message) as refused:
        model.check_requirements()
    assert all(name in str(refused.value) for name in ("Person", "Account", "Branch"))
    assert model.constraints["joined"] == stored
    # One link is not enough; two links join all three.
    person_account, account_branch = account.owner == person.id, account.owner == branch.owner
    compiled.answer("SELECT FALSE AS violation")
    wrapper.where(person_account)
    stored = model.constraints["joined"]
    with pytest.raises(ValueError, match=message):
        model.check_requirements()
    assert model.constraints["joined"] == stored
    compiled.answer("SELECT FALSE AS violation", "SELECT TRUE AS violation")
    wrapper.where(account_branch)
    with pytest.raises(ValueError, match="^Requirement 'joined' violated by "):
        model.check_requirements()
    inner = compiled.queries[-1]
    assert len(inner.filters) == 5 and same(inner.filters[-2:], [person_account, account_branch])


def test_a_single_bare_concept_ignores_attached_filters(model, ledger, compiled):
    person, account, _ = ledger
    compiled.answer("SELECT FALSE AS violation", "X", "SELECT FALSE AS violation")
    wrapper = model.require("one", count(account) < 10)
    wrapper.where(account.owner == 1)
    model.check_requirements()
    assert len(compiled.queries[-1].filters) == 1
