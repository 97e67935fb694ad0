import duckdb
import pytest

from veldra_duckdb import model_connection
from veldra_duckdb.catalog_batch import CatalogBatch


class _Recorder:
    """Connection stand-in that records the statements issued through it."""

    def __init__(self):
        self.statements = []

    def execute(self, sql, params=None):
        self.statements.append((sql, params))
        return self

    def fetchall(self):
        return []


@pytest.fixture
def engine_absent(monkeypatch):
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    monkeypatch.setattr(model_connection, "load_vesk_extension", lambda model: False)


def _database_path(model):
    return model.con.execute("SELECT path FROM duckdb_databases() WHERE database_name = current_database()").fetchone()[0]


def _setting(model, name):
    return str(model.con.execute(f"SELECT current_setting('{name}')").fetchone()[0]).lower()


@pytest.mark.parametrize("env_set", [False, True])
def test_default_database_honours_vesk_db_path(engine_absent, monkeypatch, tmp_path, env_set):
    from veldra_duckdb.model import Model

    target = tmp_path / "env.duckdb"
    if env_set:
        monkeypatch.setenv("VESK_DB_PATH", str(target))
    model = Model(require_extension=False)
    assert _database_path(model) == (str(target) if env_set else None)


def test_explicit_path_and_connection_ignore_vesk_db_path(engine_absent, monkeypatch, tmp_path):
    from veldra_duckdb.model import Model

    monkeypatch.setenv("VESK_DB_PATH", str(tmp_path / "env.duckdb"))
    explicit = tmp_path / "explicit.duckdb"
    assert _database_path(Model(db_path=str(explicit), require_extension=False)) == str(explicit)

    raw = duckdb.connect()
    raw.execute("CREATE TABLE mine (x INTEGER)")
    given = Model(connection=raw, config={"threads": "1"}, require_extension=False)
    assert given.con.execute("SELECT count(*) FROM mine").fetchone() == (0,)
    assert not (tmp_path / "env.duckdb").exists()


@pytest.mark.parametrize(
    ("config", "threads", "unsigned"),
    [
        (None, None, "true"),
        ({}, None, "true"),
        ({"threads": "3"}, "3", "true"),
        ({"allow_unsigned_extensions": "false"}, None, "false"),
        ("not a mapping", None, "true"),
    ],
)
def test_settings_mapping_merges_over_default(engine_absent, config, threads, unsigned):
    from veldra_duckdb.model import Model

    model = Model(config=config, require_extension=False)
    assert _setting(model, "allow_unsigned_extensions") == unsigned
    if threads is not None:
        assert _setting(model, "threads") == threads


class _SessionConfig:
    def __init__(self, con=None, error=None):
        self._con, self._error, self.asked_with = con, error, []

    def get_connection(self, arg):
        self.asked_with.append(arg)
        if self._error is not None:
            raise self._error
        session = type("Session", (), {"con": self._con})()
        return type("Conn", (), {"get_session": lambda _self: session})()


def test_session_config_supplies_the_connection(engine_absent):
    from veldra_duckdb.model import Model

    raw = duckdb.connect()
    raw.execute("CREATE TABLE from_session AS SELECT 42 AS x")
    config = _SessionConfig(con=raw)
    model = Model(config=config, require_extension=False)
    assert config.asked_with == [None]
    assert model.con.execute("SELECT x FROM from_session").fetchone() == (42,)


def test_failing_session_config_raises_instead_of_opening_another_database(engine_absent):
    from veldra_duckdb.model import Model

    with pytest.raises(RuntimeError, match="session of the given config object: no session today") as err:
        Model(config=_SessionConfig(error=ValueError("no session today")), require_extension=False)
    assert isinstance(err.value.__cause__, ValueError)


def test_missing_extension_fails_only_when_required(engine_absent):
    from veldra_duckdb.model import Model
    from veldra_duckdb.query import get_active_model

    before = Model(require_extension=False)
    with pytest.raises(RuntimeError) as err:
        Model()
    assert str(err.value) == (
        "vesk extension could not be loaded -- this Model cannot compile queries without it (see the 'Error "
        "loading vesk: ...' message above for the specific cause). Common causes: the extension hasn't been built "
        "(`make release`/`make debug`) or the wheel's bundled binary is missing; or, if you passed your own "
        "connection=, it wasn't created with allow_unsigned_extensions=true (vesk is unsigned). Pass "
        "require_extension=False to construct a degraded Model anyway (e.g. for static inspection or tests that "
        "never evaluate a query); model.extension_loaded reports the actual state either way."
    )
    assert get_active_model() is before
    assert before.extension_loaded is False


def test_extension_loads_after_proxy_and_plan_cache_and_before_catalogs(monkeypatch):
    from veldra_duckdb.compiler.plan_cache import BoundedPlanCache
    from veldra_duckdb.model import Model
    from veldra_duckdb.proxy import ConnectionProxy

    seen = {}

    def loader(model):
        seen.update(
            proxy=isinstance(model.con, ConnectionProxy),
            cpp=model.use_cpp_compiler,
            cache=isinstance(model._plan_cache, BoundedPlanCache),
            catalogs="_concepts" in vars(model) or "datalog_rules" in vars(model),
            schema_dirty=model._schema_dirty,
            datalog_dirty=model.datalog_dirty,
        )
        model.con.execute("SELECT 1").fetchall()  # settles rules on a half-built model
        return True

    monkeypatch.setattr(model_connection, "load_vesk_extension", loader)
    model = Model()
    assert seen == dict(proxy=True, cpp=True, cache=True, catalogs=False, schema_dirty=True, datalog_dirty=False)
    assert model.extension_loaded is True


def test_fresh_model_state(engine_absent):
    from veldra_duckdb.model import Model
    from veldra_duckdb.query import get_active_model

    first = Model(name="first", require_extension=False)
    second = Model(require_extension=False)
    assert get_active_model() is second
    assert (first.name, second.name, second.ref_counter) == ("first", "model", 0)
    assert second._schema_dirty is True and second.datalog_dirty is False and second._datalog_data_dirty is True
    for container in ("_concepts", "views", "constraints", "datalog_rules", "_extra_catalog_syncs", "_requirements", "_pending_rules"):
        assert len(getattr(second, container)) == 0
    assert first.Enum is not second.Enum
    assert (first.Enum.__name__, first.Enum._model, second.Enum._model) == ("BoundEnum", first, second)
    # fields are made in start-up order, and nothing made on demand is there yet
    assert list(vars(second)) == [
        "name", "ref_counter", "_con", "use_cpp_compiler", "_plan_cache", "extension_loaded", "_schema_dirty_flag",
        "_concepts", "views", "constraints", "_requirements", "_pending_rules", "datalog_rules", "_datalog_dirty",
        "_extra_catalog_syncs", "Enum",
    ]


def test_replacing_connection_drains_queue_through_old_connection(bare_model):
    assert bare_model.con is None
    old, new = _Recorder(), _Recorder()
    bare_model.con = old
    batch = CatalogBatch()
    batch.add("vesk_register_fk", ("child", "parent_id", "parent", "id"))
    bare_model._pending_catalog_batch = batch
    bare_model.con = new
    assert bare_model.con is new
    assert [sql for sql, _ in old.statements] == ["SELECT vesk_register_fk(?, ?, ?, ?);"]
    assert new.statements == []


def test_setting_none_with_nothing_stored_drains_nothing(bare_model):
    batch = CatalogBatch()
    batch.add("vesk_register_fk", ("child", "parent_id", "parent", "id"))
    bare_model._pending_catalog_batch = batch
    bare_model.con = None
    assert bare_model.con is None
    assert len(bare_model._pending_catalog_batch) == 1
