"""Calls of members stored as key columns, written at once by a define without filters, land in the key column."""

import pytest

from rules_support import rows
from veldra_duckdb import ForeignKey
from veldra_duckdb.types import Integer, String


@pytest.fixture
def shop(model):
    order = model.Concept("Order", identify_by={"oid": Integer})
    customer = model.Concept("Customer", identify_by={"cid": String})
    order.placed_by = model.Property(f"{order} placed by {customer:placed_by}")
    customer.places = model.Relationship(f"{customer} places {order:places}", mapped_to=ForeignKey("customer_id"))
    model.define(order.new(oid=1), order.new(oid=2), order.new(oid=3), customer.new(cid="C1"), customer.new(cid="C2"))
    return order, customer


def test_member_calls_with_subject_and_value_write_the_key_columns(model, shop):
    order, customer = shop
    model.where().define(order.placed_by(order.lookup(oid=1), customer.lookup(cid="C2")),
                         customer.places(customer.lookup(cid="C1"), order.lookup(oid=2)))
    model.define(order.placed_by(order.lookup(oid=3), customer.lookup(cid="C1"))).where()
    assert rows(model, 'SELECT oid, placed_by_id, customer_id FROM "order"') == [
        (1, "C2", None), (2, None, "C1"), (3, "C1", None)]
    assert [name for (name,) in model.con.execute("SHOW TABLES").fetchall()] == ["customer", "order"]
    o, c = order.ref(), customer.ref()
    placed = model.where(o.placed_by(c)).select(o.oid, c.cid).to_df()
    assert sorted(placed.itertuples(index=False, name=None)) == [(1, "C2"), (3, "C1")]
    places = model.where(c.places(o)).select(c.cid, o.oid).to_df()
    assert list(places.itertuples(index=False, name=None)) == [("C1", 2)]
