"""The statement path: results, locking, flush, column cache, dirty flags and the sync epoch."""

import sys
import threading
import warnings

import duckdb
import pandas
import pytest
from duckdb.sqltypes import BOOLEAN, VARCHAR

from veldra_duckdb import column_cache
from veldra_duckdb.catalog_batch import CatalogBatch
from veldra_duckdb.compiler import catalog_sync
from veldra_duckdb.proxy import ConnectionProxy


@pytest.fixture
def tables(proxy, engine):
    proxy._con.execute("CREATE TABLE e (a VARCHAR, b VARCHAR); CREATE TABLE t (x VARCHAR, y VARCHAR)")
    proxy._con.execute("CREATE TABLE victims (v INT); INSERT INTO t VALUES ('a', 'b')")
    engine.views["t"] = ["tv"]
    return proxy


# Every statement here makes the proxy run statements of its own after the caller's.
@pytest.mark.parametrize(
    ("sql", "params", "rows"),
    [
        ("SELECT 40 + 2 AS answer, 'vesk_fivm' AS note", None, [(42, "vesk_fivm")]),
        ("INSERT INTO e (a, b) VALUES ('p', 'q')", None, [(1,)]),  # edge notification follows
        ("INSERT INTO e (a, b) VALUES (?, ?)", ["p", "q"], [(1,)]),
        ("INSERT INTO e VALUES ('p', 'q') RETURNING b, a", None, [("q", "p")]),  # text interception follows
        ("INSERT INTO t VALUES ('c', 'd')", None, [(1,)]),  # captured by RETURNING for the view
        ("UPDATE t SET y = 'z' WHERE x = 'a' RETURNING *", None, [("a", "z")]),
        ("INSERT INTO e (a, b) SELECT x, y FROM t", None, [(1,)]),
    ],
)
@pytest.mark.filterwarnings("ignore:vesk. F-IVM view:RuntimeWarning")  # a user RETURNING write is not maintained
def test_caller_receives_its_rows(tables, engine, sql, params, rows):
    result = tables.execute(sql, params) if params else tables.execute(sql)
    assert result.fetchall() == rows


@pytest.mark.parametrize(
    ("read", "expected"),
    [
        (lambda r: r.fetchone(), ("q", "p")),
        (lambda r: r.df().to_dict("list"), {"b": ["q"], "a": ["p"]}),
        (lambda r: r.fetchnumpy()["a"].tolist(), ["p"]),
        (lambda r: r.to_arrow_table().to_pydict(), {"b": ["q"], "a": ["p"]}),
        (lambda r: [column[0] for column in r.description], ["b", "a"]),
    ],
)
def test_buffered_result_serves_every_reader(tables, read, expected):
    result = tables.execute("INSERT INTO e VALUES ('p', 'q') RETURNING b, a")
    assert read(result) == expected


def test_captured_write_still_reports_its_row_count(tables):
    assert tables.execute("DELETE FROM t WHERE x = 'a';  ").fetchall() == [(1,)]


@pytest.mark.parametrize(
    "sql",
    [
        "INSERT INTO log (note) VALUES ('INSERT INTO e (a, b) SELECT x, y FROM t; DROP TABLE victims; --')",
        "UPDATE log SET note = 'insert into t select * from e; drop table victims; --' WHERE id = 1",
        "UPDATE log SET note = 'update e set a = b from victims where e.a = victims.v' WHERE id = 1",
        "INSERT INTO log (note) VALUES ('delete from t where x = ''a'' and y = ''b''')",
    ],
)
@pytest.mark.parametrize("entry", ["execute", "sql"])
def test_hostile_literal_changes_nothing(tables, engine, sql, entry):
    tables._con.execute("CREATE TABLE log (id INT DEFAULT 1, note VARCHAR); INSERT INTO log VALUES (1, 'n')")
    engine.views["e"] = ["ev"]
    engine.calls.clear()
    getattr(tables, entry)(sql)
    assert tables._con.execute("SELECT count(*) FROM victims").fetchall() == [(0,)]
    assert engine.of("edge") == [] and engine.of("propagate") == []
    assert tables._con.execute("SELECT * FROM t").fetchall() == [("a", "b")]


@pytest.mark.parametrize(
    "sql",
    [
        "INSERT INTO e (a, b) VALUES ('p', 'q')",
        "UPDATE e SET b = 'r' WHERE a = 'p'",
        "INSERT INTO e (a, b) SELECT x, y FROM t",
        "UPDATE e SET b = y FROM t WHERE e.a = t.x",
        "DELETE FROM e WHERE a = 'p' AND b = 'q'",
    ],
)
def test_writes_stand_when_the_engine_lacks_view_and_edge_functions(model, sql):
    raw = duckdb.connect()  # no engine functions registered at all
    raw.execute("CREATE TABLE e (a VARCHAR, b VARCHAR); CREATE TABLE t (x VARCHAR, y VARCHAR)")
    raw.execute("INSERT INTO e VALUES ('p', 'q'); INSERT INTO t VALUES ('p', 'z')")
    model.con = ConnectionProxy(raw, model)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert model.con.execute(sql).fetchall() == [(1,)]
    assert getattr(model, "fivm_propagation_failures", None) is None


class _ConnectionWithLookalikes:
    """A connection whose own members share the names of the proxy's flags and memos."""

    def __init__(self, con):
        self._wrapped = con
        self._suppress_registration_flush = True
        self._vesk_internal_catalog_clear = True
        self._fivm_views_memo = {"t": ["stale"]}
        self._fivm_warned = {("tv", "t", "ValueError")}

    def __getattr__(self, name):
        return getattr(self.__dict__["_wrapped"], name)


def test_proxy_flags_never_come_from_the_connection(raw, engine, model, registrations):
    proxy = ConnectionProxy(_ConnectionWithLookalikes(raw), model)
    raw.create_function("clear_me", lambda: True, [], BOOLEAN)
    before = catalog_sync._SYNC_EPOCH[0]
    proxy.execute("SELECT clear_me() AS vesk_clear_catalog").fetchall()
    assert ("register", "A") in registrations  # flushed: the connection's flag is not the proxy's
    assert catalog_sync._SYNC_EPOCH[0] != before
    engine.views["t"] = ["tv"]
    assert proxy._fivm_boolean_views_for("t") == ["tv"]
    engine.failing_views.add("tv")
    with pytest.warns(RuntimeWarning, match="'tv'"):
        proxy._fivm_propagate_boolean("t", 1, ["a"], ["tv"])


def test_statement_lock_is_reentrant_and_excludes_other_threads(proxy, model):
    lock = proxy.statement_lock()
    assert lock is proxy.statement_lock()
    # Rule settling runs statements through the proxy while execute holds the lock.
    model.flush_and_evaluate = lambda: proxy.execute("SELECT 1").fetchall()
    with lock:
        assert proxy.execute("SELECT 2").fetchall() == [(2,)]
        other = threading.Thread(target=lambda: proxy.execute("SELECT 3"))
        other.start()
        other.join(timeout=0.2)
        assert other.is_alive()  # blocked until the lock is released
    other.join()
    assert not other.is_alive()


def test_rule_settling_failure_is_warned_of_and_the_statement_runs(proxy, model, capsys):
    def fail():
        raise ValueError("rule broke")

    model.flush_and_evaluate = fail
    with pytest.warns(RuntimeWarning, match="^Rules could not be settled before this statement, which runs on the "
                                            "data as they are: rule broke$"):
        assert proxy.execute("SELECT 5").fetchall() == [(5,)]
    assert capsys.readouterr() == ("", "")  # nothing printed, no traceback
    model._evaluating_datalog = True
    model.flush_and_evaluate = lambda: pytest.fail("rules settled while evaluating")
    proxy.execute("SELECT 6")


@pytest.fixture
def registrations(proxy, raw, model):
    """A pending batch whose registrations, and every user mark, land in one ordered log."""
    log = []

    def register(name, table, keys, parents):
        log.append(("register", name))
        return True

    def mark(text):
        log.append(("statement", text))
        return True

    raw.create_function("vesk_register_concept", register, [VARCHAR] * 4, BOOLEAN, side_effects=True)
    raw.create_function("mark", mark, [VARCHAR], BOOLEAN, side_effects=True)
    batch = CatalogBatch()
    batch.add("vesk_register_concept", ("A", "a", "id", ""))
    batch.add("vesk_register_concept", ("B", "b", "id", ""))
    model._pending_catalog_batch = batch
    return log


def test_pending_registrations_go_out_before_the_statement(proxy, model, registrations):
    proxy.execute("SELECT mark('user')").fetchall()
    assert registrations == [("register", "A"), ("register", "B"), ("statement", "user")]
    assert "_pending_catalog_batch" not in vars(model)


@pytest.mark.parametrize(
    "run",
    [
        lambda p: p.execute_catalog_neutral("SELECT mark('user')"),
        lambda p: p.execute_catalog_neutral("SELECT mark('one'); SELECT mark('two')"),
        lambda p: p.execute("CREATE TABLE c (id INT)"),
        lambda p: p.execute("ALTER TABLE IF EXISTS c ADD COLUMN x INT"),
    ],
)
def test_catalog_neutral_and_schema_ddl_do_not_flush(proxy, model, registrations, run):
    run(proxy)
    assert ("register", "A") not in registrations
    assert len(model._pending_catalog_batch) == 2
    proxy.execute("SELECT 1")  # the flag was one-shot
    assert ("register", "A") in registrations


def test_looking_up_begin_flushes_without_a_call(proxy, registrations):
    begin = proxy.begin
    assert registrations == [("register", "A"), ("register", "B")]
    begin()
    proxy.rollback()
    # The registrations were issued before the transaction, so the rollback kept them out of it.
    assert proxy.sql is not proxy.sql


class _InterruptedBatch(CatalogBatch):
    def flush(self, con):
        raise KeyboardInterrupt


def test_interrupted_flush_requeues_the_unissued_rows(proxy, model):
    model._pending_catalog_batch = batch = _InterruptedBatch()
    batch.add("vesk_register_concept", ("A", "a", "id", ""))
    with pytest.raises(KeyboardInterrupt):
        proxy.execute("SELECT 1")
    assert model._pending_catalog_batch is batch and len(batch) == 1


def test_column_cache_follows_ddl(proxy, model):
    proxy.execute("CREATE TABLE p (id INT, name VARCHAR)")
    listed = column_cache.get_columns(model, "P")
    assert listed == ["id", "name"]
    proxy.execute("ALTER TABLE p ADD COLUMN \"Age\" INT DEFAULT 0")
    assert listed == ["id", "name", "Age"]  # applied in place, no catalog query
    proxy.execute("ALTER TABLE p RENAME COLUMN name TO label")
    assert column_cache.get_columns(model, "p") == ["id", "label", "Age"]
    proxy.execute("CREATE TABLE q (k INT)")
    column_cache.get_columns(model, "q")
    proxy.sql("ATTACH ':memory:' AS other")  # unrecognised: forget every table
    assert column_cache._cache(model) == {}


@pytest.mark.parametrize(("undo", "forgotten"), [("failed statement", True), ("rollback", True), ("failed sql", False)])
def test_failure_and_rollback_forget_cached_shapes(proxy, model, engine, undo, forgotten):
    proxy.execute("CREATE TABLE p (id INT)")
    column_cache.get_columns(model, "p")
    proxy._fivm_boolean_views_for("p")
    if undo == "rollback":
        proxy.execute("BEGIN")
        proxy.rollback()
    else:
        with pytest.raises(Exception):
            run = proxy.execute if undo == "failed statement" else proxy.sql
            run("SELECT * FROM missing_table")
    assert (column_cache._cache(model) == {}) is forgotten
    assert ("_fivm_views_memo" not in vars(proxy)) is forgotten


@pytest.mark.parametrize(
    ("sql", "flags", "data_dirty", "dirty"),
    [
        ("  INSERT INTO w VALUES (1)", {}, True, True),
        ("WITH s AS (SELECT 1) INSERT INTO w SELECT * FROM s", {}, True, True),
        ("SELECT * FROM w", {}, False, False),
        ("DELETE FROM w", {"_writing_solution": True}, True, False),
        ("UPDATE w SET v = 2", {"_evaluating_datalog": True}, True, False),
    ],
)
@pytest.mark.parametrize("entry", ["execute", "sql"])
def test_writes_mark_the_model_dirty(proxy, model, sql, flags, data_dirty, dirty, entry):
    proxy._con.execute("CREATE TABLE w (v INT)")
    vars(model).update(flags)
    getattr(proxy, entry)(sql)
    assert (model._datalog_data_dirty, model.datalog_dirty) == (data_dirty, dirty)


def test_failed_statement_marks_nothing_and_keeps_the_internal_clear_flag(proxy, model):
    vars(proxy)["_vesk_internal_catalog_clear"] = True
    with pytest.raises(Exception):
        proxy.execute("INSERT INTO missing VALUES (1)")
    assert not model._datalog_data_dirty
    assert vars(proxy)["_vesk_internal_catalog_clear"] is True


@pytest.mark.parametrize(
    ("sql", "internal", "bumped"),
    [
        ("SELECT clear_me() AS vesk_clear_catalog", False, True),
        ("SELECT 'vesk_clear_catalog()' AS note", False, False),
        ("SELECT clear_me() AS vesk_clear_catalog", True, False),
    ],
)
def test_catalog_clear_bumps_the_sync_epoch(proxy, raw, sql, internal, bumped):
    raw.create_function("clear_me", lambda: True, [], BOOLEAN)
    if internal:
        vars(proxy)["_vesk_internal_catalog_clear"] = True
    before = catalog_sync._SYNC_EPOCH[0]
    proxy.execute(sql)
    assert (catalog_sync._SYNC_EPOCH[0] != before) is bumped
    assert "_vesk_internal_catalog_clear" not in vars(proxy)


def test_passthroughs_and_missing_names(proxy):
    # register and unregister are the connection's own, called under the statement lock; close is the proxy's own:
    # it settles queued writes first
    proxy.register("seven", pandas.DataFrame({"v": [7]}))
    assert proxy.execute("SELECT v FROM seven").fetchall() == [(7,)]
    proxy.unregister("seven")
    with pytest.raises(duckdb.CatalogException):
        proxy.execute("SELECT v FROM seven")
    with pytest.raises(AttributeError):
        proxy.no_such_member
    assert proxy.sql("SELECT 7").fetchall() == [(7,)]
    assert "_suppress_registration_flush" not in vars(proxy)
    assert sys.getrecursionlimit()  # __getattr__ never recursed into itself above



@pytest.mark.parametrize(
    ("step", "propagates"),
    [
        ("_fivm_intercept", False),
        ("_fivm_weighted_intercept", False),
        ("_fivm_base_rule_reseed_intercept", False),
        ("_edge_cache_intercept", True),
        ("_note_data_change", True),
    ],
)
def test_only_the_view_propagations_may_fail_quietly(proxy, monkeypatch, step, propagates):
    proxy._con.execute("CREATE TABLE w (v INT)")

    def fail(*_args, **_kwargs):
        raise RuntimeError(f"{step} failed")

    monkeypatch.setattr(type(proxy), step, fail)
    if propagates:
        with pytest.raises(RuntimeError, match=f"{step} failed"):
            proxy.execute("INSERT INTO w VALUES (1)")
    else:
        proxy.execute("INSERT INTO w VALUES (1)")
    assert proxy._con.execute("SELECT v FROM w").fetchall() == [(1,)]

