"""Per-connection column cache: lookups, owner resolution, DDL upkeep through the proxy."""

import duckdb
import pytest

from veldra_duckdb import column_cache
from veldra_duckdb.column_cache import column_exists, get_columns, invalidate, invalidate_all, note_column_added


class Model:
    def __init__(self, con):
        self.con = con


class CountingConnection:
    """A raw connection stand-in that counts catalog queries (weakly referenceable, hashable)."""

    def __init__(self, con=None):
        self._raw = con or duckdb.connect()
        self.queries = 0

    def execute(self, sql, *args):
        if "duckdb_columns()" in sql:
            self.queries += 1
        return self._raw.execute(sql, *args)


@pytest.fixture
def counting():
    con = CountingConnection()
    con.execute("CREATE TABLE Orders (Id INT, amount INT)")
    return con


@pytest.mark.parametrize("table", ["", None])
def test_empty_names_issue_no_query(counting, table):
    model = Model(counting)
    assert get_columns(model, table) is None
    assert column_exists(model, "orders", "") is False
    assert counting.queries == 0


def test_one_query_per_table_and_case_insensitive_names(counting):
    model = Model(counting)
    assert get_columns(model, "orders") == ["Id", "amount"]
    assert get_columns(model, "ORDERS") == ["Id", "amount"]
    assert column_exists(model, "Orders", "ID") and not column_exists(model, "orders", "missing")
    assert counting.queries == 1


def test_absent_table_is_not_cached(counting):
    model = Model(counting)
    assert get_columns(model, "later") is None
    assert get_columns(model, "later") is None
    counting.execute("CREATE TABLE later (x INT)")
    assert get_columns(model, "later") == ["x"]
    assert counting.queries == 3


def test_table_name_with_a_double_quote(counting):
    counting.execute('CREATE TABLE "we""ird" (a INT, b INT)')
    assert get_columns(Model(counting), 'we"ird') == ["a", "b"]


def test_same_named_tables_never_merge(tmp_path):
    con = duckdb.connect()
    con.execute(f"ATTACH '{tmp_path / 'other.db'}' AS other")
    con.execute("CREATE TABLE other.t (zzz INT)")
    con.execute("CREATE SCHEMA s")
    con.execute("CREATE TABLE s.t (q INT)")
    con.execute("CREATE TABLE t (a INT, b INT)")
    assert get_columns(Model(con), "t") == ["a", "b"]


class FakeRun:
    def __init__(self, current):
        self.current = current

    def __call__(self, sql, *args):
        if isinstance(self.current, Exception):
            raise self.current
        row = self.current

        class Result:
            def fetchone(self):
                return row
        return Result()


@pytest.mark.parametrize(
    "groups, current, expected",
    [
        ({("d1", "s1"): ["x"], ("d2", "main"): ["y"]}, ("d0", "main"), ["y"]),
        ({("b", "main"): ["b"], ("c", "main"): ["c"], ("a", "other"): ["a"]}, ("x", "main"), ["a"]),
        ({("d2", "s"): ["late"], ("d1", "s"): ["early"]}, RuntimeError("no current"), ["early"]),
        ({("z", "main"): ["z"], ("a", "main"): ["a"]}, ("z", "main"), ["z"]),
    ],
)
def test_pick_owning_table(groups, current, expected):
    assert column_cache._pick_owning_table(FakeRun(current), groups) == expected


def test_notes_extend_only_cached_lists_in_place(counting):
    model = Model(counting)
    note_column_added(counting, "orders", "x")
    assert get_columns(model, "orders") == ["Id", "amount"]
    seen = get_columns(model, "orders")
    counting.execute("ALTER TABLE orders ADD COLUMN NewCol INT")
    note_column_added(model, "ORDERS", "NewCol")
    note_column_added(model, "orders", "newcol")
    assert seen == ["Id", "amount", "NewCol"]
    assert counting.queries == 1


def test_invalidation_is_per_table_and_per_connection(counting):
    other = CountingConnection()
    other.execute("CREATE TABLE orders (z INT)")
    a, b = Model(counting), Model(other)
    get_columns(a, "orders")
    get_columns(b, "orders")
    invalidate(a, "nothing_cached")
    invalidate(a, "Orders")
    get_columns(a, "orders")
    assert counting.queries == 2
    invalidate_all(counting)
    get_columns(a, "orders")
    get_columns(b, "orders")
    assert (counting.queries, other.queries) == (3, 1)


def test_connection_that_cannot_be_a_key_degrades_to_rereading():
    class Unhashable(CountingConnection):
        __slots__ = ()
        __hash__ = None

    con = Unhashable()
    con.execute("CREATE TABLE t (a INT)")
    model = Model(con)
    assert get_columns(model, "t") == ["a"]
    note_column_added(model, "t", "b")
    assert get_columns(model, "t") == ["a"]
    assert con.queries == 2


def test_cache_entry_does_not_outlive_its_connection():
    import gc

    con = duckdb.connect()
    con.execute("CREATE TABLE t (a INT)")
    get_columns(Model(con), "t")
    gc.collect()  # connections left behind by earlier tests must not be counted below
    count = len(column_cache._CACHES)
    del con
    gc.collect()
    assert len(column_cache._CACHES) == count - 1


# -- with the connection proxy ---------------------------------------------------------------

def _proxy_model():
    from veldra_duckdb.proxy import ConnectionProxy

    raw = duckdb.connect()
    model = Model(None)
    model.con = ConnectionProxy(raw, None)
    calls = []
    neutral = model.con.execute_catalog_neutral

    def counting_neutral(sql, *args, **kwargs):
        calls.append(sql)
        return neutral(sql, *args, **kwargs)

    model.con.__dict__["execute_catalog_neutral"] = counting_neutral
    return model, raw, calls


def test_model_proxy_and_connection_share_one_map():
    model, raw, _ = _proxy_model()
    assert column_cache._cache(model) is column_cache._cache(model.con) is column_cache._cache(raw)
    assert model._table_columns_cache is column_cache._cache(raw)


@pytest.mark.parametrize(
    "ddl, expected, queries",
    [
        ('ALTER TABLE "Person" ADD COLUMN "age" INT', ["id", "name", "age"], 1),
        ("ALTER TABLE person ADD COLUMN note VARCHAR DEFAULT 'a;b'", ["id", "name", "note"], 1),
        ("ALTER TABLE person ADD COLUMN NAME2 INT; SELECT 1", ["id", "name", "NAME2"], 1),
        ("ALTER TABLE person RENAME COLUMN name TO full_name", ["id", "full_name"], 2),
        ("CREATE OR REPLACE TABLE person (id INT)", ["id"], 2),
        ("CREATE SCHEMA s", ["id", "name"], 2),
        ("INSERT INTO person VALUES (1, 'a')", ["id", "name"], 1),
    ],
)
def test_column_cache_follows_ddl_through_the_proxy(ddl, expected, queries):
    model, raw, calls = _proxy_model()
    raw.execute('CREATE TABLE "Person" (id INT, name VARCHAR)')
    assert get_columns(model, "person") == ["id", "name"]
    model.con.execute(ddl)
    assert get_columns(model, "person") == expected
    assert len(calls) == queries


def test_failed_statement_forgets_every_entry():
    model, raw, calls = _proxy_model()
    raw.execute("CREATE TABLE t (a INT)")
    get_columns(model, "t")
    with pytest.raises(duckdb.Error):
        model.con.execute("SELECT * FROM no_such_table")
    get_columns(model, "t")
    assert len(calls) == 2
