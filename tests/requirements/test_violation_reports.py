"""What a violated requirement reports: its readable name, how many rows offend and their keys, a kept query that
lists them; and which queries it stops: the first query over its data after a change, never an unrelated one."""

import random
import warnings

import pytest

from orders_schema import declare_orders
from veldra_duckdb import where
from veldra_duckdb.std.aggregates import sum as sum_of
from veldra_duckdb.std.constraints import unique


@pytest.fixture
def shop(monkeypatch):
    """Customers and their orders on the engine; nothing violates anything yet."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    customer, order = declare_orders(model)
    model.con.execute("INSERT INTO customer (id, name) VALUES (1, 'Ann'), (2, 'Bob')")
    model.con.execute('INSERT INTO "order" (id, amount, customer_id) VALUES (10, 5.0, 1), (11, 7.0, 2)')
    yield model, customer, order
    model.con.close()


# A missing value does not offend an order comparison (the model's own rule for requirements).
CONDITIONS = {
    "positive": (lambda o: o.amount > 0, lambda amount, customer: amount is None or amount > 0),
    "bounded": (lambda o: o.amount <= 50, lambda amount, customer: amount is None or amount <= 50),
    "linked": (lambda o: o.customer, lambda amount, customer: customer is not None),
}


@pytest.mark.parametrize("condition", list(CONDITIONS))
@pytest.mark.parametrize("seed", range(4))
def test_the_report_names_the_offenders_plain_python_finds(shop, condition, seed):
    model, customer, order = shop
    build, holds = CONDITIONS[condition]
    name = model.require(build(order)).req_tuple[0]
    assert name.startswith("requirement_1: Order.")
    rng = random.Random(seed)
    rows = {}
    for step in range(6):
        key = rng.randint(10, 20)
        amount = rng.choice([None, -3.0, 0.0, 4.0, 60.0])
        linked = rng.choice([None, 1, 2])
        rows[key] = (amount, linked)
        model.con.execute('INSERT OR REPLACE INTO "order" (id, amount, customer_id) VALUES (?, ?, ?)',
                          [key, amount, linked])
        stored = {10: (5.0, 1), 11: (7.0, 2), **rows}
        offenders = sorted(key for key, (amount, linked) in stored.items() if not holds(amount, linked))
        assert sorted(row[0] for row in model.con.execute(model.constraints[name]).fetchall()) == offenders
        if len(offenders) == 0:
            model.check_requirements()
            continue
        shown = ", ".join(str(key) for key in offenders[:5]) + (", ..." if len(offenders) > 5 else "")
        rows_word = "row" if len(offenders) == 1 else "rows"
        with pytest.raises(ValueError, match=rf"^Requirement '{_escaped(name)}' violated by {len(offenders)} "
                                             rf"{rows_word} \(id: {shown}\);"):
            model.check_requirements()


def _escaped(text):
    import re

    return re.escape(text)


def test_unnamed_requirements_are_named_after_their_conditions(shop):
    model, customer, order = shop
    assert model.require(order.amount > 0).req_tuple[0] == "requirement_1: Order.amount > 0"
    assert where(order.amount > 100).require(order.customer).req_tuple[0] == (
        "requirement_2: Order.customer where Order.amount > 100")
    assert model.require(sum_of(order.amount).per(customer) <= 10).req_tuple[0] == (
        "requirement_3: sum(Order.amount).per(Customer) <= 10")
    assert unique(customer.name) == "unique_1: Customer.name"
    assert model.require("mine", order.amount < 9).req_tuple[0] == "mine"


def test_keys_of_several_entities_are_labelled_by_concept(shop):
    model, customer, order = shop
    where(order.customer == customer).require(order.amount < 6, name="small")
    query = model.constraints["small"]
    assert sorted(model.con.execute(query).fetchall()) == [(11, 2)]
    with pytest.raises(ValueError, match=r"violated by 1 row \(\(Order\.id, Customer\.id\): \(11, 2\)\);"):
        model.check_requirements()


def test_an_aggregate_requirement_counts_its_failing_groups(shop):
    model, customer, order = shop
    model.con.execute('INSERT INTO "order" (id, amount, customer_id) VALUES (12, 9.0, 2), (13, 9.0, 1)')
    model.require("cap", sum_of(order.amount).per(order.customer) <= 15)
    with pytest.raises(ValueError, match=r"^Requirement 'cap' violated by 1 row; model\.constraints\['cap'\]"):
        model.check_requirements()


def test_duplicate_values_of_a_unique_requirement_are_named(shop):
    model, customer, order = shop
    name = unique(customer.name)
    model.con.execute("INSERT INTO customer (id, name) VALUES (3, 'Ann'), (4, 'Bob'), (5, 'Cy')")
    with pytest.raises(ValueError, match=rf"^Requirement '{_escaped(name)}' violated by 2 rows \(name: 'Ann', 'Bob'\)"):
        model.check_requirements()


def _no_warning(run):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return run()


def test_a_violation_stops_the_first_query_over_its_data_once_and_never_an_unrelated_one(shop):
    model, customer, order = shop
    model.require("positive", order.amount > 0)
    customers = where(customer).select(customer.id, customer.name)
    offenders = where(order, order.amount <= 0).select(order.id)
    model.con.execute('INSERT INTO "order" (id, amount, customer_id) VALUES (12, -1.0, 1), (13, 0.0, 2)')
    assert len(_no_warning(customers.to_df)) == 2  # reads no order
    with pytest.raises(ValueError, match=r"^Requirement 'positive' violated by 2 rows \(id: 12, 13\);"):
        offenders.to_df()
    with pytest.warns(RuntimeWarning, match=r"^Requirement 'positive' violated by 2 rows"):
        listed = offenders.to_df()
    assert sorted(listed["id"]) == [12, 13]
    with pytest.raises(ValueError, match="violated by 2 rows"):
        model.check_requirements()  # asked for: always answers
    through = where(order.customer == customer).select(customer.name)
    with pytest.warns(RuntimeWarning):
        through.to_df()
    model.con.execute('UPDATE "order" SET amount = 1.0 WHERE id = 12')
    with pytest.raises(ValueError, match=r"violated by 1 row \(id: 13\);"):
        through.to_df()  # the data changed: reported again
    model.con.execute('UPDATE "order" SET amount = 1.0 WHERE id = 13')
    assert len(_no_warning(offenders.to_df)) == 0
    model.check_requirements()


def test_an_identity_violation_stops_only_queries_over_that_concept(shop):
    model, customer, order = shop
    model.con.execute("DROP TABLE customer")
    model.con.execute("CREATE TABLE customer (id BIGINT, name VARCHAR)")
    model.con.execute("INSERT INTO customer VALUES (1, 'Ann'), (1, 'Ann again')")
    assert len(_no_warning(where(order).select(order.id).to_df)) == 2
    with pytest.raises(ValueError, match=r"^Identity uniqueness violation for concept 'Customer': 1 identity held "
                                         r"by more than one row \(id: 1\)"):
        where(customer).select(customer.name).to_df()


def test_a_query_over_several_violations_reports_each_of_them(shop):
    """Two requirements broken at once: the first query names both, so neither goes unreported."""
    model, customer, order = shop
    model.require("positive", order.amount > 0)
    model.require("small", order.amount < 100)
    names = unique(customer.name)
    model.con.execute('INSERT INTO "order" (id, amount, customer_id) VALUES (12, -1.0, 1), (13, 500.0, 2)')
    model.con.execute("INSERT INTO customer (id, name) VALUES (3, 'Ann')")
    orders = where(order.customer == customer).select(order.id, customer.name)
    with pytest.raises(ValueError) as refused:
        orders.to_df()
    for expected in ["Requirement 'positive' violated by 1 row (id: 12)", "Requirement 'small' violated by 1 row "
                     "(id: 13)", f"Requirement '{names}' violated by 1 row (name: 'Ann')"]:
        assert expected in str(refused.value)
    with pytest.warns(RuntimeWarning) as warned:
        orders.to_df()
    assert all(name in str(warned[0].message) for name in ("'positive'", "'small'", names))
    # A query over orders alone is held to the order requirements only, and was already told of them.
    with pytest.warns(RuntimeWarning) as warned:
        where(order).select(order.id).to_df()
    told = str(warned[0].message)
    assert "'positive'" in told and "'small'" in told and names not in told
