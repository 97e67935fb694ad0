"""Fixtures of the compiler pass tests: a small shop model on an in-memory database."""

import types as host_types

import pytest


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return Model(require_extension=False)


@pytest.fixture
def shop(model):
    """Customers (id, name, city) and orders (id, amount, status) placed by a customer."""
    from veldra_duckdb.types import Float, Integer, String

    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    customer.city = model.Property(f"{customer} has {String:city}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.status = model.Property(f"{order} has {String:status}")
    order.customer = model.Relationship(f"{order} placed by {customer}")
    return host_types.SimpleNamespace(model=model, Customer=customer, Order=order)
