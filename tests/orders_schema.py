"""Customers and their orders, the schema the failure, report and rank suites fill: an order's customer is a foreign
key (required or not), its tags a bridge to customers."""

from veldra_duckdb import ForeignKey
from veldra_duckdb.types import Float, Integer, String


def declare_orders(model, required=False):
    """Declares Customer (name, code, region) and Order (amount, customer, tags) on `model`; returns both."""
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    customer.code = model.Property(f"{customer} has {String:code}")
    customer.region = model.Property(f"{customer} lives in {String:region}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.customer = model.Property(f"{order} placed by {customer}", mapped_to=ForeignKey("customer_id"),
                                    required=required)
    order.tags = model.Relationship(f"{order} tagged {customer:tag}")
    return customer, order
