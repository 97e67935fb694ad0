"""The engine's own connections: opened per call, so closing a database's last connection closes it."""

import gc
import os
import subprocess
import sys
import textwrap
import threading

import duckdb
import pytest

from conftest import release_and_close

_REGISTER_FK = "SELECT vesk_register_fk(?, ?, ?, ?)"
_REOPEN_TIMEOUT = 60  # guards against a hang only; nothing here is timed


def _model(path, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return Model(db_path=str(path))


def _open_in_this_process(path, read_only):
    counts = []

    def _open():
        con = duckdb.connect(str(path), read_only=read_only)
        counts.append(con.execute("SELECT count(*) FROM t").fetchone()[0])
        con.close()

    worker = threading.Thread(target=_open, daemon=True)
    worker.start()
    worker.join(timeout=_REOPEN_TIMEOUT)
    return counts


def _open_in_another_process(path, read_only):
    script = f"import duckdb; print(duckdb.connect({str(path)!r}, read_only={read_only}).sql('SELECT count(*) FROM t').fetchone()[0])"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=_REOPEN_TIMEOUT)
    assert done.returncode == 0, done.stderr
    return [int(done.stdout)]


@pytest.mark.parametrize("collected", [False, True], ids=["proxy close", "collected"])
@pytest.mark.parametrize(
    "open_again, read_only",
    [(_open_in_this_process, False), (_open_in_this_process, True), (_open_in_another_process, False)],
    ids=["same process", "same process read-only", "second process"],
)
def test_a_closed_model_database_opens_again_at_once(tmp_path, monkeypatch, collected, open_again, read_only):
    path = tmp_path / "model.duckdb"
    model = _model(path, monkeypatch)
    model.con.execute("CREATE TABLE t AS SELECT * FROM range(3)")
    if collected:
        # A model and its proxy refer to each other: only the cycle collector frees them. (The
        # thread's active-model slot holds its model weakly; clearing it here changes nothing.)
        from veldra_duckdb.query import set_active_model

        set_active_model(None)
        del model
        gc.collect()
    else:
        model.con.close()
    assert open_again(path, read_only) == [3]


def test_engine_work_runs_until_the_last_model_on_a_database_closes(tmp_path, monkeypatch):
    path = tmp_path / "shared.duckdb"
    first = _model(path, monkeypatch)
    second = _model(path, monkeypatch)
    second.con.execute("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid INTEGER); INSERT INTO p VALUES (1)")
    first.con.close()
    assert second.con.execute(_REGISTER_FK, ["c", "pid", "p", "id"]).fetchall() == [(True,)]
    second.con.execute("CREATE TABLE t AS SELECT 1")
    second.con.close()
    assert _open_in_another_process(path, read_only=False) == [1]


def test_a_model_left_open_at_exit_closes_its_database(tmp_path):
    # A database that closes checkpoints its write-ahead log into the file; one kept open by a
    # connection of the engine's at exit leaves the log behind.
    path = tmp_path / "exit.duckdb"
    script = textwrap.dedent(f"""
        from veldra_duckdb.model import Model
        model = Model(db_path={str(path)!r})
        model.con.execute("CREATE TABLE t AS SELECT * FROM range(4)")
    """)
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=_REOPEN_TIMEOUT,
                          env=environment)
    assert done.returncode == 0, done.stderr
    assert not (tmp_path / "exit.duckdb.wal").exists()
    assert _open_in_this_process(path, read_only=True) == [4]


def test_the_release_call_of_earlier_engines_changes_nothing(connect):
    con = connect()
    con.execute("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid INTEGER)")
    assert con.execute("SELECT vesk_hold_engine_connection(), vesk_release_engine_connection()").fetchone() == (0, 0)
    assert con.execute(_REGISTER_FK, ["c", "pid", "p", "id"]).fetchall() == [(True,)]
    con.execute("INSERT INTO c VALUES (5)")
    with pytest.raises(duckdb.InvalidInputException, match="Foreign key c.pid does not reference p.id"):
        con.execute(_REGISTER_FK, ["c", "pid", "p", "id"]).fetchall()


def test_a_database_loaded_by_hand_and_released_opens_again(connect, tmp_path):
    path = tmp_path / "by_hand.duckdb"
    con = connect(str(path))
    con.execute("CREATE TABLE t AS SELECT * FROM range(2)")
    release_and_close(con)
    assert _open_in_this_process(path, read_only=True) == [2]


def test_an_engine_call_from_the_engine_connection_itself_is_refused(connect):
    con = connect()
    con.execute("CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid INTEGER); INSERT INTO p VALUES (1)")
    # The check reads the child table on the engine's connection; this view calls the check again from there.
    con.execute("CREATE VIEW v AS SELECT 1 AS pid WHERE vesk_register_fk('c', 'pid', 'p', 'id')")
    with pytest.raises(duckdb.InvalidInputException, match="from a statement of the vesk engine's own connection"):
        con.execute(_REGISTER_FK, ["v", "pid", "p", "id"]).fetchall()


_VALUES_FK = "SELECT vesk_register_fk(t, c, rt, rc) FROM (VALUES {rows}) AS v(t, c, rt, rc)"


@pytest.mark.parametrize(
    "rows, error",
    [
        ([("orders", "customer_id", "customers", "id"), ("orders", "code", "customers", "code")], None),
        ([("orders", "customer_id", "customers", "id"), ("late", "customer_id", "customers", "id")],
         "late.customer_id does not reference customers.id"),
        ([("orders", "code", "customers", "code"), ("orders", "code", "customers", "region")],
         "is not declared unique"),
    ],
    ids=["all hold", "an orphan in the second row", "a column that is not unique"],
)
def test_foreign_keys_over_a_multi_row_values_list(con, rows, error):
    con.execute("CREATE TABLE customers(id INTEGER PRIMARY KEY, code VARCHAR UNIQUE, region VARCHAR)")
    con.execute("CREATE TABLE orders(customer_id INTEGER, code VARCHAR)")
    con.execute("CREATE TABLE late(customer_id INTEGER)")
    con.execute("INSERT INTO customers VALUES (1, 'a', 'n'), (2, 'b', 'n')")
    con.execute("INSERT INTO orders VALUES (1, 'a'), (2, NULL)")
    con.execute("INSERT INTO late VALUES (1), (3)")
    values = ", ".join("(" + ", ".join(f"'{name}'" for name in row) + ")" for row in rows)
    sql = _VALUES_FK.format(rows=values)
    if error is None:
        assert con.execute(sql).fetchall() == [(True,)] * len(rows)
    else:
        with pytest.raises(duckdb.InvalidInputException, match=error):
            con.execute(sql).fetchall()
