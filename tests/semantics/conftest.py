import pytest


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return Model("shop", require_extension=False)


@pytest.fixture
def shop(model):
    """Customer (no identity; name, email) before Order (identity order_no; total; a link to its customer)."""
    from veldra_duckdb import Float, Integer, String

    customer = model.Concept("Customer")
    customer.name = model.Property(f"{customer} has {String:name}")
    customer.email = model.Property(f"{customer} has {String:email}")
    order = model.Concept("Order", identify_by={"order_no": Integer})
    order.total = model.Property(f"{order} has {Float:total}")
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    return model
