"""Engine registrations while the caller holds a transaction open. A registration the engine refuses fails alone:
the caller's transaction goes on and its COMMIT stores its rows. Foreign keys, which the engine checks on committed
data, go out once the transaction has ended. Where a registration did abort a transaction the proxy did not see
begin, the caller's statement is refused in words instead of a later COMMIT storing nothing."""

import duckdb
import pytest

from catalog_helpers import BUILT_ENGINE
from veldra_duckdb import catalog_batch
from veldra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
from veldra_duckdb.types import Integer, String

pytestmark = pytest.mark.skipif(not BUILT_ENGINE.is_file(), reason="the engine extension has not been built")

CALLER_ROWS = [(1,), (2,)]


@pytest.fixture
def model(capsys):
    from veldra_duckdb import Model

    made = Model()
    made.con.execute("CREATE TABLE caller_rows (x INTEGER)")
    capsys.readouterr()
    yield made
    made.con.close()


def _caller_rows(model):
    return model.con.execute("SELECT x FROM caller_rows ORDER BY x").fetchall()


def _orphaned_children(model):
    """A child table whose one row references a parent not loaded yet, and its foreign key recorded as refused."""
    model.con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    model.con.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, pid INTEGER)")
    model.con.execute("INSERT INTO child VALUES (1, 10)")
    catalog_batch.queue(model, "vesk_register_fk", ("child", "pid", "parent", "id"))
    model.con.execute("SELECT 1").fetchall()
    assert "does not reference" in model._fk_registration_failures[0]["error"]


def _member_of_a_cleared_concept(model):
    """A member declared after another model on the database cleared the engine's catalog: the engine refuses to
    register it on a concept it no longer knows (until the next resync registers both)."""
    from veldra_duckdb import Model

    person = model.Concept("Person", identify_by={"id": Integer})
    model.con.execute("SELECT 1").fetchall()
    Model(connection=model.con._con)  # loading clears the engine's catalog of the database
    person.nickname = model.Property(f"{person} has {String:nickname}")


@pytest.mark.parametrize("end", ["statement", "method"])
def test_a_refused_registration_inside_a_transaction_leaves_the_transaction_whole(model, end):
    model.con.execute("BEGIN TRANSACTION")
    model.con.executemany("INSERT INTO caller_rows VALUES (?)", [list(row) for row in CALLER_ROWS])
    _member_of_a_cleared_concept(model)
    assert model.con.execute("SELECT count(*) FROM caller_rows").fetchone()[0] == 2  # the flush ran before it
    if end == "statement":
        model.con.execute("COMMIT")
    else:
        model.con.commit()
    assert _caller_rows(model) == CALLER_ROWS
    person = model._concepts["Person"]
    model.con.execute("INSERT INTO person VALUES (7, 'seven')")
    p = person.ref()
    assert model.where(p.id == 7).select(p.nickname).to_df()["nickname"].tolist() == ["seven"]


def test_a_foreign_key_retried_by_a_resync_inside_a_transaction_goes_out_after_it(model):
    _orphaned_children(model)
    model.con.execute("BEGIN TRANSACTION")
    model.con.executemany("INSERT INTO caller_rows VALUES (?)", [list(row) for row in CALLER_ROWS])
    model.con.execute("INSERT INTO parent VALUES (10)")  # the orphan's parent, not committed yet
    sync_catalog_to_cpp(model, force=True)
    model.con.execute("SELECT 1").fetchall()
    model.con.execute("COMMIT")
    assert _caller_rows(model) == CALLER_ROWS
    model.con.execute("SELECT 1").fetchall()  # the first flush after the transaction registers the key
    assert getattr(model, "_fk_registration_failures", None) is None
    assert len(vars(model).get("_pending_catalog_batch") or ()) == 0


def test_a_foreign_key_declared_inside_a_transaction_is_registered_after_it_or_recorded_after_a_roll_back(model):
    for end, kept in (("ROLLBACK", []), ("COMMIT", CALLER_ROWS)):
        model.con.execute("BEGIN TRANSACTION")
        model.con.executemany("INSERT INTO caller_rows VALUES (?)", [list(row) for row in CALLER_ROWS])
        model.con.execute("CREATE TABLE IF NOT EXISTS parent (id INTEGER PRIMARY KEY)")
        model.con.execute("CREATE TABLE IF NOT EXISTS child (id INTEGER PRIMARY KEY, pid INTEGER)")
        model.con.execute("INSERT INTO parent VALUES (10)")
        model.con.execute("INSERT INTO child VALUES (1, 10)")
        catalog_batch.queue(model, "vesk_register_fk", ("child", "pid", "parent", "id"))
        model.con.execute("SELECT count(*) FROM child").fetchall()
        assert len(model._pending_catalog_batch) == 1  # held while the transaction is open
        model.con.execute(end)
        assert _caller_rows(model) == kept
        model.con.execute("SELECT 1").fetchall()
        failures = getattr(model, "_fk_registration_failures", None)
        if end == "ROLLBACK":  # the tables went with the transaction: the engine refuses, and it is recorded
            assert failures[0]["params"] == ("child", "pid", "parent", "id")
            del model._fk_registration_failures
        else:
            assert failures is None


def test_a_registration_that_aborts_a_transaction_begun_behind_the_proxy_is_reported_in_words(model):
    _orphaned_children(model)
    del model._fk_registration_failures
    model.con._con.execute("BEGIN TRANSACTION")  # a road the proxy does not follow
    model.con.executemany("INSERT INTO caller_rows VALUES (?)", [list(row) for row in CALLER_ROWS])
    catalog_batch.queue(model, "vesk_register_fk", ("child", "pid", "parent", "id"))
    with pytest.raises(duckdb.TransactionException,
                       match=r"^vesk: registering the model's declarations with the engine failed inside the open "
                             r"transaction, and DuckDB aborted the transaction: roll it back \(a COMMIT would store "
                             r"none of its writes\)\. The failure: .*does not reference"):
        model.con.execute("SELECT 1").fetchall()
    model.con.execute("ROLLBACK")
    model.con.execute("SELECT 1").fetchall()  # the key goes out again, outside the transaction, and is recorded
    assert "does not reference" in model._fk_registration_failures[0]["error"]
    assert _caller_rows(model) == []
