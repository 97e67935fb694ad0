"""Partition facts, three-valued evaluation and the partitioning rewrite, by the facts and by the rows of queries."""

import pytest

import veldra_duckdb as vd
from veldra_duckdb.expression import Expression
from veldra_duckdb.optimizer.partition import (
    collect_knowns, evaluate_expression, max_lower, min_upper, optimize_semantic_partitioning, prune_redundant_bound,
)

ORDERS = [(1, "EU", 50.0, "open"), (2, "US", 150.0, "open"), (3, "EU", 120.0, "closed"), (4, "US", 5.0, "open")]


@pytest.fixture
def orders(model):
    order = model.Concept("Order", identify_by={"oid": vd.Integer}, partition_by="region",
                          partitions={"EU": "EU", "US": "US"})
    order.region = model.Property(f"{order} has region {vd.String:region}")
    order.amount = model.Property(f"{order} has amount {vd.Float:amount}")
    order.status = model.Property(f"{order} has status {vd.String:status}")
    model.define(*[order.new(oid=i, region=r, amount=a, status=s) for i, r, a, s in ORDERS])
    return order


def test_bounds_combine_to_the_tighter_and_strict_wins_ties():
    assert max_lower(None, None) is None
    first = (5, True)
    assert max_lower(first, None) is first
    assert max_lower((5, True), (5, False)) == max_lower((5, False), (5, True)) == (5, False)
    assert min_upper((10, True), (8, False)) == (8, False)
    # Values that cannot be ordered teach nothing: the bound already known stays.
    assert max_lower((5, True), ("3", False)) == (5, True)


def test_facts_and_their_verdicts(model, orders):
    o = orders.ref("o")
    values, bounds = collect_knowns([o.amount > 5, o.amount >= 5, o.amount < 10, Expression(3, "<", o.status),
                                     o.region == "EU"])
    assert list(values.values()) == ["EU"]
    assert sorted(tuple(sorted(b.items())) for b in bounds.values()) == sorted([
        (("lower", (5, False)), ("upper", (10, False))), (("lower", (3, False)), ("upper", None))])
    cases = [
        (o.amount > 5, True), (o.amount >= 5, True), (o.amount > 4, True), (o.amount > 10, False),
        (o.amount < 10, True), (o.amount == 20, False), (o.region == "US", False), (vd.not_(o.region == "EU"), False),
        ((o.region == "US") | (o.amount > 7), None), (o.amount > "x", None),
    ]
    for expr, verdict in cases:
        assert evaluate_expression(expr, values, bounds) is verdict, expr


def test_a_non_strict_bound_does_not_prove_a_strict_comparison(model, orders):
    o = orders.ref("o")
    values, bounds = collect_knowns([o.amount >= 5])
    assert evaluate_expression(o.amount > 5, values, bounds) is None
    assert evaluate_expression(vd.not_(o.amount > 5), values, bounds) is None


@pytest.mark.parametrize(
    ("known", "condition", "kept"),
    [
        (lambda o: o.amount > 5, lambda o: o.amount >= 5, False),
        (lambda o: o.amount >= 5, lambda o: o.amount > 5, True),
        (lambda o: o.amount >= 120, lambda o: (o.amount >= 100) & (o.amount < 200), "upper"),
    ],
)
def test_implied_halves_are_pruned(model, orders, known, condition, kept):
    o = orders.ref("o")
    _, bounds = collect_knowns([known(o)])
    pruned = prune_redundant_bound(condition(o), bounds)
    if kept is False:
        assert pruned is None
    elif kept is True:
        assert pruned is not None
    else:
        assert pruned.op == "<" and pruned.right == 200


def test_rewrite_adds_the_single_partition_or_a_contradiction(model, orders):
    o = orders.ref("o")
    same, flag = optimize_semantic_partitioning([o.region == "EU"], [o.oid], model)
    assert len(same) == 1 and flag is False
    both, flag = optimize_semantic_partitioning([o.amount > 5], [o.oid], model)
    assert len(both) == 1 and flag is False
    none, flag = optimize_semantic_partitioning([o.region == "ASIA"], [o.oid], model)
    assert flag is True and none[-1].left == 1 and none[-1].right == 2
    given = []
    assert optimize_semantic_partitioning(given, [o.oid], model) == (given, False)


@pytest.mark.parametrize(
    ("filters", "expected"),
    [
        (lambda o: [o.region == "EU"], lambda region, amount, status: region == "EU"),
        (lambda o: [o.region == "ASIA"], lambda region, amount, status: False),
        (lambda o: [o.amount > 5, o.amount > "3"], lambda region, amount, status: amount > 5),
        (lambda o: [o.amount >= 120, vd.not_(o.amount > 120)], lambda region, amount, status: amount == 120),
        (lambda o: [o.status == "open", o.amount < 100], lambda region, amount, status: status == "open" and amount < 100),
    ],
    ids=["one-partition", "no-partition", "incomparable-bounds", "equal-boundary", "unrelated-member"],
)
def test_rows_never_change(model, orders, filters, expected):
    o = orders.ref("o")
    frame = model.select(o.oid).where(*filters(o)).to_df()
    assert sorted(frame.iloc[:, 0].tolist()) == sorted(oid for oid, *rest in ORDERS if expected(*rest))


# Range partitions A [0, 100) and B [100, 200) on the amount; the row of amount 250 lies in none of them, which the
# declaration promises never to happen, so that the rows show which partition condition the rewrite added.
RANGED = [(1, 50.0), (2, 150.0), (3, 120.0), (4, 5.0), (5, 250.0), (6, 100.0)]


@pytest.fixture
def ranged(model):
    order = model.Concept("Order", identify_by={"oid": vd.Integer}, partition_by="amount",
                          partitions={"A": (0, 100), "B": (100, 200)})
    order.amount = model.Property(f"{order} has amount {vd.Float:amount}")
    model.define(*[order.new(oid=i, amount=a) for i, a in RANGED])
    return order


@pytest.mark.parametrize(
    ("filters", "added", "sql"),
    [
        pytest.param(lambda o: [o.amount > 120], [("<", 200)], "amount > 120 AND amount < 200", id="lower-implied"),
        pytest.param(lambda o: [o.amount >= 100], [("<", 200)], "amount >= 100 AND amount < 200", id="at-the-split"),
        pytest.param(lambda o: [o.amount < 50], [(">=", 0)], "amount < 50 AND amount >= 0", id="upper-implied"),
        pytest.param(lambda o: [o.amount < 100], [(">=", 0)], "amount < 100 AND amount >= 0", id="below-the-split"),
        pytest.param(lambda o: [o.amount > 120, o.amount < 150], [], "amount > 120 AND amount < 150",
                     id="both-implied"),
        pytest.param(lambda o: [o.amount > 50], [], "amount > 50", id="two-partitions-left"),
        pytest.param(lambda o: [o.amount > 250], [("==", 2)], "FALSE", id="no-partition-left"),
    ],
)
def test_one_range_partition_left_adds_the_halves_the_filters_do_not_imply(model, ranged, filters, added, sql):
    o = ranged.ref("o")
    given = filters(o)
    result, flag = optimize_semantic_partitioning(given, [o.oid], model)
    assert result[:len(given)] == given
    assert [(node.op, node.right) for node in result[len(given):]] == added
    assert flag is (added == [("==", 2)])
    frame = model.select(o.oid).where(*given).to_df()
    expected = model.con.execute(f"SELECT oid FROM \"order\" WHERE {sql}").fetchall()
    assert sorted(frame.iloc[:, 0].tolist()) == sorted(row[0] for row in expected)
