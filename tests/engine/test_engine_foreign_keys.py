import duckdb
import pytest

_REGISTER_FK = "SELECT vesk_register_fk(?, ?, ?, ?);"


@pytest.fixture
def shop(con):
    con.execute("CREATE TABLE customers(id INTEGER PRIMARY KEY, code VARCHAR UNIQUE, region VARCHAR)")
    con.execute("CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER, customer_code VARCHAR)")
    con.execute("INSERT INTO customers VALUES (1, 'a', 'north'), (2, 'b', 'north')")
    con.execute("INSERT INTO orders VALUES (10, 1, 'a'), (11, 2, 'b'), (12, NULL, NULL)")
    return con


@pytest.mark.parametrize(
    "args",
    [("orders", "customer_id", "customers", "id"), ("orders", "customer_code", "customers", "code")],
    ids=["primary key", "unique"],
)
def test_key_that_references_a_unique_column_registers(shop, args):
    assert shop.execute(_REGISTER_FK, list(args)).fetchall() == [(True,)]


def test_orphan_child_values_are_refused(shop):
    shop.execute("INSERT INTO orders VALUES (13, 99, 'zz')")
    with pytest.raises(duckdb.InvalidInputException, match="does not reference") as raised:
        shop.execute(_REGISTER_FK, ["orders", "customer_id", "customers", "id"]).fetchall()
    assert "orders.customer_id does not reference customers.id" in str(raised.value)
    assert "'99'" in str(raised.value)


def test_refused_key_registers_once_the_parent_rows_exist(shop):
    shop.execute("INSERT INTO orders VALUES (13, 3, NULL)")
    with pytest.raises(duckdb.InvalidInputException, match="does not reference"):
        shop.execute(_REGISTER_FK, ["orders", "customer_id", "customers", "id"]).fetchall()
    shop.execute("INSERT INTO customers VALUES (3, 'c', 'south')")
    assert shop.execute(_REGISTER_FK, ["orders", "customer_id", "customers", "id"]).fetchall() == [(True,)]


def test_referenced_column_without_unique_constraint_is_refused(shop):
    with pytest.raises(duckdb.InvalidInputException, match="is not declared unique") as raised:
        shop.execute(_REGISTER_FK, ["orders", "customer_code", "customers", "region"]).fetchall()
    assert "does not reference" not in str(raised.value)


def test_column_of_a_composite_key_is_not_unique_enough(con):
    con.execute("CREATE TABLE pairs(a INTEGER, b INTEGER, PRIMARY KEY (a, b))")
    con.execute("CREATE TABLE child(a INTEGER)")
    with pytest.raises(duckdb.InvalidInputException, match="is not declared unique"):
        con.execute(_REGISTER_FK, ["child", "a", "pairs", "a"]).fetchall()


def test_unique_constraint_of_a_same_named_table_elsewhere_does_not_count(con, tmp_path):
    con.execute("CREATE TABLE customers(id INTEGER, code VARCHAR)")
    con.execute("CREATE TABLE orders(customer_code VARCHAR)")
    con.execute("CREATE SCHEMA other")
    con.execute("CREATE TABLE other.customers(code VARCHAR UNIQUE)")
    con.execute(f"ATTACH '{tmp_path / 'side.db'}' AS side")
    con.execute("CREATE TABLE side.customers(code VARCHAR PRIMARY KEY)")
    with pytest.raises(duckdb.InvalidInputException, match="is not declared unique"):
        con.execute(_REGISTER_FK, ["orders", "customer_code", "customers", "code"]).fetchall()


def test_missing_table_is_reported(con):
    con.execute("CREATE TABLE customers(id INTEGER PRIMARY KEY)")
    with pytest.raises(duckdb.InvalidInputException, match="Cannot verify foreign key nowhere.x -> customers.id"):
        con.execute(_REGISTER_FK, ["nowhere", "x", "customers", "id"]).fetchall()


def test_names_are_quoted_not_spliced(con):
    con.execute('CREATE TABLE "odd ""parent"""(id INTEGER PRIMARY KEY)')
    con.execute('CREATE TABLE "odd child"("ref; DROP TABLE x" INTEGER)')
    con.execute('INSERT INTO "odd ""parent""" VALUES (1)')
    con.execute('INSERT INTO "odd child" VALUES (1)')
    args = ["odd child", "ref; DROP TABLE x", 'odd "parent"', "id"]
    assert con.execute(_REGISTER_FK, args).fetchall() == [(True,)]


def test_reregistration_and_clear_leave_foreign_keys_working(shop):
    args = ["orders", "customer_id", "customers", "id"]
    assert shop.execute(_REGISTER_FK, args).fetchall() == [(True,)]
    shop.execute("SELECT vesk_clear_catalog();").fetchall()
    assert shop.execute(_REGISTER_FK, args).fetchall() == [(True,)]


def test_check_reads_committed_rows_only(shop):
    # The engine verifies on a connection of its own: rows of the caller's open transaction are invisible.
    shop.execute("INSERT INTO orders VALUES (14, 5, 'e')")
    shop.execute("BEGIN")
    shop.execute("INSERT INTO customers VALUES (5, 'e', 'east')")
    with pytest.raises(duckdb.InvalidInputException, match="does not reference"):
        shop.execute(_REGISTER_FK, ["orders", "customer_id", "customers", "id"]).fetchall()
    shop.execute("ROLLBACK")

    shop.execute("DELETE FROM orders WHERE id = 14")
    shop.execute("BEGIN")
    shop.execute("INSERT INTO orders VALUES (15, 77, 'q')")
    assert shop.execute(_REGISTER_FK, ["orders", "customer_id", "customers", "id"]).fetchall() == [(True,)]
    shop.execute("ROLLBACK")
