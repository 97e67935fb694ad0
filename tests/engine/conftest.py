import json
from pathlib import Path

import duckdb
import pytest

_ROOT = Path(__file__).resolve().parents[2]
EXTENSION_PATH = _ROOT / "build" / "release" / "extension" / "vesk" / "vesk.duckdb_extension"
MAPPING_CASES = json.loads((_ROOT / "tests" / "data" / "mapping_strings.json").read_text())


@pytest.fixture(scope="session")
def extension_path():
    if not EXTENSION_PATH.is_file():
        pytest.fail(f"The engine extension {EXTENSION_PATH} is missing; build it first with `make engine`.")
    return str(EXTENSION_PATH)


@pytest.fixture
def connect(extension_path):
    """Opens a database (in memory unless a path is given) with the engine loaded."""
    opened = []

    def _connect(path=":memory:", **kwargs):
        config = {"allow_unsigned_extensions": "true", **kwargs.pop("config", {})}
        con = duckdb.connect(path, config=config, **kwargs)
        con.execute(f"LOAD '{extension_path}'")
        opened.append(con)
        return con

    yield _connect
    for con in opened:
        con.close()  # closing twice is harmless: some tests close their connection themselves


@pytest.fixture
def con(connect):
    return connect()


def release_and_close(con):
    """Close a connection the way callers written for earlier engines do: a release call, then the close."""
    con.execute("SELECT vesk_release_engine_connection()").fetchall()
    con.close()


def constraints(con):
    return json.loads(con.execute("SELECT vesk_get_constraints()").fetchone()[0])


@pytest.fixture(params=[True, False], ids=["joins-optimised", "joins-plain"])
def joined_model(request, monkeypatch):
    """A fresh in-memory model whose engine runs with its join optimisations on, then off."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    return model
