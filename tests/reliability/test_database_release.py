"""A database file is free for another process once every model and connection on it is gone."""

import gc

from reliability_helpers import run_child

_OPEN_AND_COUNT = """
import duckdb
con = duckdb.connect(sys.argv[1], read_only=sys.argv[2] == "read-only")
print(con.execute("SELECT count(*) FROM t").fetchone()[0])
"""


def _opened_elsewhere(path, mode="read-write"):
    done = run_child(_OPEN_AND_COUNT, path, mode)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_a_deleted_model_frees_its_file(tmp_path, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    path = tmp_path / "model.duckdb"
    model = Model(db_path=str(path))  # the thread's active model from here on
    model.con.execute("CREATE TABLE t AS SELECT * FROM range(4)")
    del model
    gc.collect()
    assert _opened_elsewhere(path) == 4
