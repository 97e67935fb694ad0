"""A question run only reads: no member or column declared, no extension installed, no function run from text.

Each test looks for the effect itself (a column in the database file, a member of the model, a file under the
home directory, a connection to a listener, the engine's catalog), on both roads where generated code can reach
the same thing.
"""

import os
import socket

import duckdb
import pytest

from veldra_duckdb import Model
from veldra_duckdb.nlq import SandboxExecutionError, execute_veldra_code, execute_veldra_code_isolated

from . import nlq_model
from .test_sandbox_escapes import _connection_accepted

ROADS = ("in-process", "isolated")

# Reads of members the schema lacks; each would once declare one (the first with a new column in the file).
MISSING_MEMBERS = [
    ("result = select(Order.id).to_dict()", "Order has no property 'id'"),
    ("result = select(Customer.NAME).to_dict()", "Customer has no property 'NAME'; its property 'name' differs"),
    ("result = select(Order.oid, Order.customer.NAME).to_dict()", "Customer has no property 'NAME'"),
    ("x = Order.TOTAL\nresult = select(Order.oid).to_dict()", "Order has no property 'TOTAL'"),
    ("result = select(Customer.age).to_dict()", "Customer has no property 'age'"),
]


@pytest.fixture
def open_shop_file(tmp_path):
    """The shop in a database file the caller keeps open, with a column no member was declared over."""
    path = str(tmp_path / "shop.duckdb")
    model = Model("shop", db_path=path)
    nlq_model.load(model, *nlq_model.declare(model))
    model.con.execute("ALTER TABLE customer ADD COLUMN age INTEGER")
    yield model, path
    model.con.close()


def _columns(connection):
    return connection.execute(
        "SELECT table_name, column_name FROM information_schema.columns ORDER BY table_name, column_name"
    ).fetchall()


def _file_columns(path):
    with duckdb.connect(path, read_only=True) as connection:
        return _columns(connection)


def _members(model):
    return {name: list(concept.properties) for name, concept in model.concept_index.items()}


@pytest.mark.parametrize(("code", "message"), MISSING_MEMBERS)
def test_reading_a_missing_member_in_process_declares_nothing(open_shop_file, code, message):
    model, _ = open_shop_file
    members, columns = _members(model), _columns(model.con)
    with pytest.raises(AttributeError, match=message):
        execute_veldra_code(model, code)
    assert _members(model) == members
    assert _columns(model.con) == columns
    # The same read outside a question run still declares, as before (and only there).
    assert model.concept_index["Customer"].NAME is not None


@pytest.mark.parametrize(("code", "message"), MISSING_MEMBERS[:3])
def test_reading_a_missing_member_in_the_child_names_it(shop_file, code, message):
    columns = _file_columns(shop_file)
    with pytest.raises(SandboxExecutionError, match="AttributeError: " + message):
        execute_veldra_code_isolated(shop_file, nlq_model.rebuild, code)
    assert _file_columns(shop_file) == columns


# Type names of extensions DuckDB installs and loads when a statement names them.
EXTENSION_CASTS = [
    'result = select(cast(Customer.name, "INET")).to_dict()',
    'result = select(try_cast(Customer.name, "inet")).to_dict()',
    'result = select(cast(Customer.name, "GEOMETRY")).to_dict()',
    'result = select(cast(Customer.name, "JSON")).to_dict()',
]
CORE_CASTS = [
    ('result = select(cast(Customer.id, "decimal(10, 2)")).to_dict()', "CAST(Customer.id AS DECIMAL(10, 2))"),
    ('result = select(try_cast(Customer.id, "VARCHAR")).to_dict()', "TRY_CAST(Customer.id AS VARCHAR)"),
    ('result = select(cast(Customer.id, "double  precision")).to_dict()', "CAST(Customer.id AS DOUBLE)"),
    ('result = select(cast(Customer.id, " Integer ")).to_dict()', "CAST(Customer.id AS INTEGER)"),
]


@pytest.fixture
def repository_listener(monkeypatch, tmp_path):
    """A home directory of its own and a loopback listener standing in for the extension repository."""
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    os.mkdir(tmp_path / "home")
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    listener.setblocking(False)  # a download is tried within the statement: its connection is waiting by then
    yield tmp_path / "home", listener
    listener.close()


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("code", EXTENSION_CASTS)
def test_a_cast_to_an_extension_type_installs_nothing(road, code, repository_listener, shop, shop_file):
    home, listener = repository_listener
    shop.con.execute(f"SET custom_extension_repository = 'http://127.0.0.1:{listener.getsockname()[1]}'")
    with pytest.raises(SandboxExecutionError, match="may cast only to DuckDB's built-in types"):
        if road == "in-process":
            execute_veldra_code(shop, code, timeout_seconds=10)
        else:
            execute_veldra_code_isolated(shop_file, nlq_model.rebuild, code, timeout_seconds=60)
    assert list(home.iterdir()) == [] and not _connection_accepted(listener)


@pytest.mark.parametrize(("code", "oracle"), CORE_CASTS)
def test_casts_to_built_in_types_agree_with_duckdb(shop, code, oracle):
    rows = execute_veldra_code(shop, code)
    expected = duckdb.sql(f"SELECT {oracle} FROM (VALUES (1), (2)) AS Customer(id) ORDER BY 1").fetchall()
    assert sorted(next(iter(row.values())) for row in rows) == [row[0] for row in expected]


# Lambda text whose parameters are named after functions, then called: DuckDB would run the functions.
CALLING_LAMBDAS = [
    "(x, vesk_clear_catalog) -> vesk_clear_catalog()",
    "(x, current_setting) -> current_setting('home_directory')",
    "lambda x, nextval: nextval ('seq')",
    "x -> x.lower()",
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("body", CALLING_LAMBDAS)
def test_lambda_text_calls_no_function(road, body, shop, shop_file):
    code = f"result = select(lists.list_transform(split(Customer.name, 'n'), {body!r})).to_dict()"
    with pytest.raises(Exception, match="would call a function, and it may not call any"):
        if road == "in-process":
            execute_veldra_code(shop, code, graphs=nlq_model.list_graphs(shop))
        else:
            execute_veldra_code_isolated(shop_file, nlq_model.rebuild, code, rebuild_graphs_fn=nlq_model.list_graphs)
    if road == "in-process":
        # The engine's catalog still knows the model: a query through a relationship still runs.
        assert execute_veldra_code(shop, "result = select(Order.oid, Order.customer.name).to_dict()") != []
