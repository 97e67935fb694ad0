"""A database file is free for another process once every model and connection on it is gone."""

import gc

import pytest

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


# Loads the engine into a plain DuckDB connection on a file, closes it without the library's release
# call, then asks another process to open the file.
_PLAIN_LOAD_THEN_CLOSE = """
import subprocess
import duckdb

path = sys.argv[1]
con = duckdb.connect(path, config={"allow_unsigned_extensions": "true"})
con.execute(f"LOAD '{EXTENSION}'")
con.execute("CREATE TABLE t AS SELECT * FROM range(2)")
con.close()
other = subprocess.run([sys.executable, "-c", f"import duckdb; duckdb.connect({path!r}).close()"],
                       capture_output=True, text=True, timeout=60)
print("opened elsewhere" if other.returncode == 0 else other.stderr.strip().splitlines()[-1])
"""


@pytest.mark.xfail(
    strict=False,
    reason="the engine's own connection, opened at load, keeps the database open until the release call",
)
def test_a_plain_connection_that_loaded_the_engine_frees_its_file_on_close(tmp_path):
    done = run_child(_PLAIN_LOAD_THEN_CLOSE, tmp_path / "plain.duckdb")
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip().splitlines()[-1] == "opened elsewhere"
