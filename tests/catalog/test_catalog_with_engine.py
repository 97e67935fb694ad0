"""Catalog sync against the built engine and a real model: FK refusal and retry, constraints, skip and clears."""

import duckdb
import pytest

from catalog_helpers import BUILT_ENGINE

pytestmark = pytest.mark.skipif(not BUILT_ENGINE.is_file(), reason="the engine extension has not been built")


@pytest.fixture
def model_factory(capsys):
    from veldra_duckdb import Model

    def make(**kwargs):
        model = Model(**kwargs)
        capsys.readouterr()
        return model
    return make


class Spy:
    """Records the statements a model issues through its proxy's execute."""

    def __init__(self, model):
        self.statements = []
        execute = model.con.execute

        def spy(sql, *args, **kwargs):
            self.statements.append(sql)
            return execute(sql, *args, **kwargs)

        model.con.__dict__["execute"] = spy


def test_refused_foreign_key_is_recorded_then_retried_after_parents_load(model_factory):
    from veldra_duckdb import catalog_batch
    from veldra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    model = model_factory()
    model.con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    model.con.execute("CREATE TABLE child (id INTEGER PRIMARY KEY, pid INTEGER)")
    model.con.execute("INSERT INTO child VALUES (1, 10)")
    catalog_batch.queue(model, "vesk_register_fk", ("child", "pid", "parent", "id"))
    assert len(model._pending_catalog_batch) == 1

    for _ in range(2):  # the same refusal seen again is not recorded twice
        catalog_batch.queue(model, "vesk_register_fk", ("child", "pid", "parent", "id"))
        model.con.execute("SELECT 1").fetchall()  # the statement still runs
    [record] = model._fk_registration_failures
    assert record["params"] == ("child", "pid", "parent", "id")
    assert "does not reference" in record["error"]

    sync_catalog_to_cpp(model)  # parents still empty: stays recorded, resync still clean
    assert len(model._fk_registration_failures) == 1 and model._schema_dirty is False

    model.con.execute("INSERT INTO parent VALUES (10)")
    sync_catalog_to_cpp(model, force=True)
    assert not hasattr(model, "_fk_registration_failures")


def test_constraints_survive_a_resync_and_vanish_with_a_clear(model_factory):
    from veldra_duckdb.catalog import Catalog
    from veldra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    model = model_factory()
    model.constraints["positive"] = "SELECT 1 WHERE false"
    sync_catalog_to_cpp(model)
    catalog = Catalog(model)
    assert catalog.get_constraints() == {"positive": "SELECT 1 WHERE false"}
    catalog.clear()
    assert catalog.get_constraints() == {}
    sync_catalog_to_cpp(model)  # out of sync after the clear: registered again
    assert catalog.get_constraints() == {"positive": "SELECT 1 WHERE false"}


def test_catalog_handle_without_the_engine():
    from veldra_duckdb.catalog import Catalog
    from veldra_duckdb.compiler import catalog_sync

    class Model:
        con = duckdb.connect()

    before = catalog_sync._SYNC_EPOCH[0]
    catalog = Catalog(Model())
    catalog.clear()
    assert catalog_sync._SYNC_EPOCH[0] == before + 1
    assert catalog.get_constraints() == {}


def test_in_sync_model_issues_no_catalog_statement_until_anyone_clears(model_factory):
    from veldra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp

    model = model_factory()
    model.Concept("Person")
    sync_catalog_to_cpp(model)
    spy = Spy(model)
    sync_catalog_to_cpp(model)
    assert spy.statements == []

    other = model_factory(connection=model.con._con)  # another model on the same database
    sync_catalog_to_cpp(other)
    sync_catalog_to_cpp(model)
    assert spy.statements[0] == "SELECT vesk_clear_catalog();"

    spy.statements.clear()
    model.con.execute("SELECT vesk_clear_catalog()")  # a user's own clear through the proxy
    sync_catalog_to_cpp(model)
    assert spy.statements[1] == "SELECT vesk_clear_catalog();"


def test_resync_clear_through_the_proxy_bumps_the_epoch_once(model_factory):
    from veldra_duckdb.compiler import catalog_sync

    model = model_factory()
    before = catalog_sync._SYNC_EPOCH[0]
    catalog_sync.sync_catalog_to_cpp(model)
    assert catalog_sync._SYNC_EPOCH[0] == before + 1 == model._catalog_synced_epoch
    assert "_vesk_internal_catalog_clear" not in vars(model.con)
