"""Fixtures of the expression-core tests: stand-in neighbour modules and a small shop model."""

import sys
import types as host_types

import pytest

from expression_support import STAND_INS, Concept, Property, StubModel


@pytest.fixture(autouse=True)
def stand_ins(request, monkeypatch):
    """Install the stand-in modules, except for test modules that set `USES_REAL_NEIGHBOURS`."""
    import veldra_duckdb

    if getattr(request.module, "USES_REAL_NEIGHBOURS", False):
        return

    for name, module in STAND_INS.items():
        monkeypatch.setitem(sys.modules, name, module)
        monkeypatch.setattr(veldra_duckdb, name.rsplit(".", 1)[1], module, raising=False)


@pytest.fixture
def model():
    return StubModel()


@pytest.fixture
def shop(model):
    """Orders with a customer and a total; customers with a text `name` and a Boolean `vip`."""
    customer = Concept(model, "Customer")
    customer.declare("name", Property(target_type="String"))
    customer.declare("vip", Property(target_type="Boolean"))
    order = Concept(model, "Order")
    order.declare("customer", Property(is_concept_to_concept=True, target_concept_name="Customer"))
    order.declare("total", Property(target_type="Float"))
    return host_types.SimpleNamespace(model=model, Order=order, Customer=customer)
