"""Fixtures of the predictive suites: small models (a shop, timed events) and the array and tensor settings.

With VESK_BLOCK_TORCH=1 the suite runs as on a machine without the optional graph libraries.
"""

from __future__ import annotations

import os
import sys

if os.environ.get("VESK_BLOCK_TORCH") == "1":
    # Runs the suite as on a machine without the optional graph libraries: every import of them fails.
    for _name in ("torch", "torch_geometric", "onnx", "onnxruntime", "onnxscript"):
        sys.modules[_name] = None

from types import SimpleNamespace

import numpy as np
import pytest

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive import predictive_backend, predictive_numpy
from veldra_duckdb.types import Boolean, Date, DateTime, Float, Integer, String


@pytest.fixture
def float64_layers(monkeypatch):
    """Build the array layers in double precision, so finite differences resolve their gradients."""
    monkeypatch.setattr(predictive_numpy, "_DTYPE", np.float64)
    monkeypatch.setattr(predictive_backend, "_DTYPE", np.float64)


@pytest.fixture
def torch_one_thread():
    torch = pytest.importorskip("torch")
    pytest.importorskip("torch_geometric")
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    yield torch
    torch.set_num_threads(previous)


@pytest.fixture
def shop():
    """Region 1 holds customer 1 (three orders, four items); customer 2 has no region and no orders."""
    model = Model("shop")
    region = model.Concept("Region", identify_by={"id": Integer})
    region.name = model.Property(f"{region} has {String:name}")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.signed_at = model.Property(f"{customer} has {Date:signed_at}")
    customer.tier = model.Property(f"{customer} has {String:tier}")
    customer.region = model.Property(f"{customer} lives in {region:region}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.paid = model.Property(f"{order} has {Boolean:paid}")
    order.rush = model.Property(f"{order} has {String:rush}")
    order.status = model.Property(f"{order} has {String:status}")
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    item = model.Concept("Item", identify_by={"id": Integer})
    item.qty = model.Property(f"{item} has {Integer:qty}")
    item.order = model.Property(f"{item} belongs to {order:order}")
    con = model.con
    con.execute("INSERT INTO region VALUES (1, 'north')")
    con.execute("INSERT INTO customer VALUES (1, DATE '2024-03-15', 'gold', 1), (2, DATE '2023-01-01', NULL, NULL)")
    con.execute('INSERT INTO "order" VALUES (1, 10, true, \'Y\', \'paid\', 1), (2, NULL, NULL, \' n \', \'open\', 1), '
                "(3, 5, false, NULL, 'paid', 1)")
    con.execute("INSERT INTO item VALUES (1, 1, 1), (2, 2, 1), (3, 3, 1), (4, 10, 3)")
    return SimpleNamespace(model=model, region=region, customer=customer, order=order, item=item)


@pytest.fixture
def events():
    """Customers with a cutoff `as_of` and timed orders around it, for the cutoff-aware rollups.

    Customer 1 (cutoff 2024-01-31): orders at exactly 30 days before (7, paid), inside (10, NULL flag), exactly at
    the cutoff (NULL amount, unpaid) and after it (100). Customer 2: 10 and NULL inside the window. Customer 3: its
    cutoff precedes its only order.
    """
    model = Model("events")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.as_of = model.Property(f"{customer} has {DateTime:as_of}")
    customer.name = model.Property(f"{customer} has {String:name}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.paid = model.Property(f"{order} has {Boolean:paid}")
    order.placed_at = model.Property(f"{order} has {DateTime:placed_at}")
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    con = model.con
    con.execute("INSERT INTO customer VALUES (1, TIMESTAMP '2024-01-31', 'a'), (2, TIMESTAMP '2024-01-31', 'b'), "
                "(3, TIMESTAMP '2023-06-01', 'c')")
    con.execute(
        'INSERT INTO "order" VALUES '
        "(1, 7, true, TIMESTAMP '2024-01-01', 1), (2, 10, NULL, TIMESTAMP '2024-01-15', 1), "
        "(3, NULL, false, TIMESTAMP '2024-01-31', 1), (4, 100, true, TIMESTAMP '2024-02-01', 1), "
        "(5, 10, true, TIMESTAMP '2024-01-20', 2), (6, NULL, true, TIMESTAMP '2024-01-25', 2), "
        "(7, 1, true, TIMESTAMP '2024-01-01', 3)")
    return SimpleNamespace(model=model, customer=customer, order=order)


@pytest.fixture
def road(request, monkeypatch):
    """The training road named by the test's parameter (indirect): "torch", "numpy" or "nearest-neighbour"."""
    from gnn_models import choose_road

    restore = choose_road(request.param, monkeypatch)
    yield request.param
    restore()
