import pytest

from veldra_duckdb import Model

from . import nlq_model


@pytest.fixture
def shop():
    """A small in-memory model: customers and their orders."""
    model = Model("shop", db_path=":memory:")
    customer, order = nlq_model.declare(model)
    nlq_model.load(model, customer, order)
    yield model
    model.con.close()


@pytest.fixture
def shop_file(tmp_path):
    """The same model in a database file, closed so that a child process can open it read-only."""
    path = str(tmp_path / "shop.duckdb")
    model = Model("shop", db_path=path)
    customer, order = nlq_model.declare(model)
    nlq_model.load(model, customer, order)
    model.con.close()
    return path
