"""Models for the prescriptive reasoner: a transport network and an assignment, on in-memory databases."""

import numpy as np
import pandas as pd
import pytest

from veldra_duckdb import Model
from veldra_duckdb.types import Float, Integer


@pytest.fixture
def model(monkeypatch):
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    yield m
    m.con.close()


def transport_data(suppliers: int, customers: int, seed: int = 7):
    """Supplies, demands (total supply exceeds total demand) and route costs of a dense transport network."""
    rng = np.random.default_rng(seed)
    supply = rng.integers(20, 40, suppliers).astype(float)
    demand = rng.integers(5, 15, customers).astype(float)
    demand *= 0.8 * supply.sum() / demand.sum()
    routes = pd.DataFrame(
        [(s * customers + c + 1, s + 1, c + 1, float(rng.integers(1, 20))) for s in range(suppliers)
         for c in range(customers)],
        columns=["id", "src", "dst", "cost"])
    return supply, demand, routes


def assignment_concepts(model):
    """Pair (worker, task, cost, chosen), Worker and Task of an assignment, declared without rows."""
    pair = model.Concept("Pair", identify_by={"id": Integer})
    pair.worker = model.Property(f"{pair} has {Integer:worker}")
    pair.task = model.Property(f"{pair} has {Integer:task}")
    pair.cost = model.Property(f"{pair} has {Float:cost}")
    pair.chosen = model.Property(f"{pair} has {Integer:chosen}")
    return pair, model.Concept("Worker", identify_by={"id": Integer}), model.Concept("Task", identify_by={"id": Integer})


@pytest.fixture
def transport(model):
    """Supplier, Customer and Route (src, dst, cost, flow) loaded with a 4 x 5 network."""
    supply, demand, routes = transport_data(4, 5)
    supplier = model.Concept("Supplier", identify_by={"id": Integer})
    supplier.supply = model.Property(f"{supplier} has {Float:supply}")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.demand = model.Property(f"{customer} has {Float:demand}")
    route = model.Concept("Route", identify_by={"id": Integer})
    route.src = model.Property(f"{route} has {Integer:src}")
    route.dst = model.Property(f"{route} has {Integer:dst}")
    route.cost = model.Property(f"{route} has {Float:cost}")
    route.flow = model.Property(f"{route} has {Float:flow}")
    s = model.data(pd.DataFrame({"id": range(1, len(supply) + 1), "supply": supply}))
    model.define(supplier.new(id=s.id, supply=s.supply))
    c = model.data(pd.DataFrame({"id": range(1, len(demand) + 1), "demand": demand}))
    model.define(customer.new(id=c.id, demand=c.demand))
    r = model.data(routes)
    model.define(route.new(id=r.id, src=r.src, dst=r.dst, cost=r.cost))
    return supplier, customer, route, (supply, demand, routes)
