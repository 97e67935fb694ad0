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


@pytest.fixture
def gaps_file(tmp_path):
    """Random items with integers past 2**53 and missing values, in a closed database file."""
    path = str(tmp_path / "gaps.duckdb")
    model = Model("gaps", db_path=path)
    nlq_model.load_gaps(model, nlq_model.declare_gaps(model))
    model.con.close()
    return path
