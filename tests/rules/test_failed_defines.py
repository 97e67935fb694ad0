"""A define that cannot be written stays with itself: it is held and named, queries that do not read what it writes
run, those that do are refused, nothing is printed, and it can be written again or dropped."""

import re
import warnings

import pandas as pd
import pytest

from orders_schema import declare_orders
from veldra_duckdb import where
from veldra_duckdb.types import Integer


@pytest.fixture
def shop(model):
    """Customers 1 and 2; orders must name their customer."""
    customer, order = declare_orders(model, required=True)
    model.define(customer.new(id=1, name="Ann"), customer.new(id=2, name="Bob"))
    return model, customer, order


ORDERS = pd.DataFrame({"id": [10, 11, 12], "c": [1, 2, 3], "amount": [1.0, 2.0, 3.0]})
DEFINE_TEXT = re.escape("model.define(Order.new(id=") + r"df_\d+\.id, amount=df_\d+\.amount, customer=" + re.escape(
    "Customer.lookup(id=") + r"df_\d+\.c\)\)\)"


def _quietly(run):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return run()


def _stored_orders(model):
    return sorted(model.con.execute('SELECT id, customer_id, amount FROM "order"').fetchall())


def test_a_define_that_cannot_be_written_stops_only_the_queries_that_read_it(shop, capsys):
    model, customer, order = shop
    frame = model.data(ORDERS)
    model.define(order.new(id=frame.id, amount=frame.amount, customer=customer.lookup(id=frame.c)))
    customers = where(customer).select(customer.id, customer.name)
    with pytest.warns(RuntimeWarning, match=rf"^{DEFINE_TEXT} could not be written, and nothing of it was stored: "
                                            r".*matches no Customer for 1 of 3 rows \(id=3\)"):
        assert sorted(customers.to_df()["id"]) == [1, 2]
    assert _quietly(customers.to_df)["name"].tolist() != []  # reported once: later queries run quietly
    assert _quietly(lambda: model.con.execute("SELECT 41 + 1").fetchall()) == [(42,)]
    orders = where(order).select(order.id, order.amount)
    for _ in range(2):
        with pytest.raises(ValueError, match=rf"^This query reads what {DEFINE_TEXT} writes, and that define could "
                                             r"not be written: .*model\.flush_pending_rules\(\) writes it"):
            orders.to_df()
    assert _stored_orders(model) == []  # all or nothing
    assert capsys.readouterr() == ("", "")  # nothing printed ("PROXY EXCEPTION" and a traceback, once)
    with pytest.raises(ValueError, match="could not be written"):
        model.check_requirements()  # asked for: names the held define
    # Fixed and written again: the orders are those pandas joins.
    model.define(customer.new(id=3, name="Cy"))
    model.flush_pending_rules()
    expected = sorted((int(i), int(c), float(a)) for i, c, a in ORDERS[["id", "c", "amount"]].itertuples(index=False))
    assert _stored_orders(model) == expected
    assert len(_quietly(orders.to_df)) == 3


def test_a_held_define_can_be_dropped_and_does_not_hold_back_later_ones(shop):
    model, customer, order = shop
    frame = model.data(ORDERS)
    model.define(order.new(id=frame.id, amount=frame.amount, customer=customer.lookup(id=frame.c)))
    model.define(order.new(id=20, amount=9.0, customer=customer.lookup(id=1)))
    with pytest.warns(RuntimeWarning, match="could not be written"):
        model.con.execute("SELECT 1").fetchall()
    assert _stored_orders(model) == [(20, 1, 9.0)]  # queued behind the held one, written all the same
    with pytest.raises(ValueError, match="matches no Customer"):
        model.flush_pending_rules()  # tried again: still fails, still held
    results = model.flush_pending_rules("skip")
    assert [(result.ok, result.description) for result in results] == [
        (False, "Order.new(id=df_1.id, amount=df_1.amount, customer=Customer.lookup(id=df_1.c))")]
    assert model._pending_rules == []
    assert _quietly(where(order).select(order.id).to_df)["id"].tolist() == [20]


def test_a_failing_rule_evaluation_is_warned_of_before_a_statement_not_printed(shop, capsys):
    model, customer, order = shop
    big = model.Concept("Big", identify_by={"id": Integer})
    where(customer).define(big.new(id=customer.id / 0))
    with pytest.warns(RuntimeWarning, match="^Rules could not be settled before this statement, which runs on the "
                                            "data as they are: .*out of range"):
        assert model.con.execute("SELECT count(*) FROM customer").fetchall() == [(2,)]
    assert capsys.readouterr() == ("", "")
    model.datalog_rules.clear()
    model.datalog_dirty = False


def test_a_failed_rule_evaluation_is_not_run_again_before_statements_until_something_changes(shop):
    model, customer, order = shop
    big = model.Concept("Big", identify_by={"id": Integer})
    where(customer).define(big.new(id=customer.id / 0))
    with pytest.warns(RuntimeWarning, match="out of range"):
        model.con.execute("SELECT 1").fetchall()
    assert _quietly(lambda: [model.con.execute("SELECT 2").fetchall() for _ in range(3)]) == [[(2,)]] * 3
    with pytest.raises(ValueError, match="out of range"):
        model.flush_and_evaluate()  # asked for: evaluated again
    with pytest.warns(RuntimeWarning, match="out of range"):  # a write: evaluated again before a statement
        model.con.execute("INSERT INTO customer (id, name) VALUES (7, 'Dee')")
        model.con.execute("SELECT 3").fetchall()
    model.datalog_rules.clear()
    model.datalog_dirty = False


def test_a_held_member_define_stops_only_the_queries_over_its_concept(shop):
    """A define written as `member == value` is held like any other: its concept is found without a truth test of
    the member expression, so queries over other concepts run and those over its own are refused."""
    model, customer, order = shop
    order.qty = model.Property(f"{order} has {Integer:qty}")
    model.define(order.new(id=5, amount=1.0, customer=customer.lookup(id=1)))
    model.define(order.qty == order.id * 9223372036854775807)  # overflows on the stored order
    with pytest.warns(RuntimeWarning, match=r"^model\.define\(Order\.qty == .*could not be written.*Overflow"):
        model.con.execute("SELECT 1").fetchall()
    assert sorted(_quietly(where(customer).select(customer.id).to_df)["id"]) == [1, 2]
    with pytest.raises(ValueError, match=r"^This query reads what model\.define\(Order\.qty == .*writes, and that "
                                         r"define could not be written: .*Overflow"):
        where(order).select(order.id).to_df()
    assert model.con.execute('SELECT id, qty FROM "order"').fetchall() == [(5, None)]
