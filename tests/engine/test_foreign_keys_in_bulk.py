"""vesk_register_fk over a multi-row VALUES list, the form the library's registration batch sends."""

import duckdb
import pytest

_BULK = "SELECT vesk_register_fk(a0, a1, a2, a3) FROM (VALUES {rows}) AS t(a0, a1, a2, a3)"
_ID = ("orders", "customer_id", "customers", "id")
_CODE = ("orders", "customer_code", "customers", "code")


@pytest.fixture
def shop(con):
    con.execute("CREATE TABLE customers(id INTEGER PRIMARY KEY, code VARCHAR UNIQUE)")
    con.execute("CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER, customer_code VARCHAR)")
    con.execute("INSERT INTO customers VALUES (1, 'a'), (2, 'b')")
    con.execute("INSERT INTO orders VALUES (10, 1, 'a'), (11, 2, 'b'), (12, NULL, NULL)")
    return con


def _register(con, rows):
    sql = _BULK.format(rows=", ".join(["(?, ?, ?, ?)"] * len(rows)))
    return con.execute(sql, [value for row in rows for value in row]).fetchall()


@pytest.mark.parametrize(
    ("rows", "answers"),
    [
        ([_ID, _CODE], [(True,), (True,)]),
        ([_ID, _ID, _ID], [(True,), (True,), (True,)]),
    ],
    ids=["two keys", "one key repeated"],
)
def test_every_row_is_checked_and_answered(shop, rows, answers):
    assert _register(shop, rows) == answers


def test_a_null_name_in_any_row_fails_the_whole_call(shop):
    with pytest.raises(duckdb.InvalidInputException, match=r"vesk_register_fk: the table name must not be NULL\."):
        _register(shop, [_ID, (None, "customer_code", "customers", "code"), _CODE])
    assert _register(shop, [_ID, _CODE]) == [(True,), (True,)]


@pytest.mark.parametrize("orphan_first", [False, True], ids=["orphan last", "orphan first"])
def test_an_orphan_row_fails_the_whole_call_naming_its_key(shop, orphan_first):
    shop.execute("INSERT INTO orders VALUES (13, 1, 'zz')")
    rows = [_CODE, _ID] if orphan_first else [_ID, _CODE]
    with pytest.raises(duckdb.InvalidInputException) as raised:
        _register(shop, rows)
    assert "orders.customer_code does not reference customers.code" in str(raised.value)
    assert "'zz'" in str(raised.value)
    # The statement failed as a whole; the connection and the engine's own connection still work.
    assert _register(shop, [_ID]) == [(True,)]


def test_rows_of_many_keys_in_one_call(shop):
    for i in range(40):
        shop.execute(f"CREATE TABLE child_{i}(parent_id INTEGER)")
        shop.execute(f"INSERT INTO child_{i} VALUES (1), (2), (NULL)")
    rows = [(f"child_{i}", "parent_id", "customers", "id") for i in range(40)]
    assert _register(shop, rows) == [(True,)] * 40


_ORPHAN = ("orders", "customer_code", "customers", "code")
_MISSING_TABLE = ("nowhere", "x", "customers", "id")
_MISSING_COLUMN = ("orders", "nothing", "customers", "id")
_NOT_UNIQUE = ("orders", "customer_code", "customers", "region")


def _single_error(con, row):
    with pytest.raises(duckdb.InvalidInputException) as raised:
        con.execute("SELECT vesk_register_fk(?, ?, ?, ?);", list(row)).fetchall()
    return str(raised.value)


@pytest.mark.parametrize(
    ("rows", "refused"),
    [
        ([_ID, _MISSING_TABLE], _MISSING_TABLE),
        ([_ID, _MISSING_COLUMN, _CODE], _MISSING_COLUMN),
        ([_ORPHAN, _MISSING_TABLE], _ORPHAN),
        ([_MISSING_TABLE, _ORPHAN], _MISSING_TABLE),
        ([_ID, _NOT_UNIQUE, _MISSING_TABLE], _NOT_UNIQUE),
        ([_MISSING_TABLE, _NOT_UNIQUE], _MISSING_TABLE),
        ([_ID] * 34 + [_ORPHAN] + [_ID] * 5, _ORPHAN),
        ([_ID] * 34 + [_MISSING_TABLE, _ORPHAN], _MISSING_TABLE),
    ],
    ids=["missing table last", "missing column between good keys", "orphan before a missing table",
         "missing table before an orphan", "not unique before a missing table", "missing table before not unique",
         "orphan among many keys", "missing table among many keys"],
)
def test_a_refused_row_fails_the_call_as_it_fails_alone(shop, rows, refused):
    # The first refused row in order decides, with the very message it gets when registered on its own.
    shop.execute("ALTER TABLE customers ADD COLUMN region VARCHAR")
    shop.execute("INSERT INTO orders VALUES (13, 1, 'zz')")
    alone = _single_error(shop, refused)
    with pytest.raises(duckdb.InvalidInputException) as raised:
        _register(shop, rows)
    assert str(raised.value) == alone
    assert _register(shop, [_ID]) == [(True,)]
