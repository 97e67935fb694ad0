"""A process killed in the middle of a define leaves the database with all of it or none of it."""

import duckdb

from reliability_helpers import run_child

# Declares two concepts, then defines rows of both in one call and kills itself (SIGKILL) just
# before the first statement that writes the second concept's table.
_KILLED_DEFINE = """
import os
import signal

import pandas as pd

from veldra_duckdb import Model
from veldra_duckdb.proxy import ConnectionProxy
from veldra_duckdb.types import Integer, String

model = Model(db_path=sys.argv[1])
first = model.Concept("First", identify_by={"id": Integer})
first.label = model.Property(f"{first} has {String:label}")
second = model.Concept("Second", identify_by={"id": Integer})
second.label = model.Property(f"{second} has {String:label}")
model.con.execute("SELECT 1").fetchall()
rows = model.data(pd.DataFrame({"id": range(200), "label": [f"r{i}" for i in range(200)]}))

execute = ConnectionProxy.execute

def execute_until_the_second_write(self, query, *args, **kwargs):
    text = str(query).lower()
    if "insert" in text and "second" in text:
        print("killing", flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    return execute(self, query, *args, **kwargs)

ConnectionProxy.execute = execute_until_the_second_write
model.define(first.new(id=rows.id, label=rows.label), second.new(id=rows.id, label=rows.label))
print("not killed")
"""


def _counts(path):
    con = duckdb.connect(str(path), read_only=True)
    try:
        return [con.execute(f"SELECT count(*) FROM {table}").fetchone()[0] for table in ("first", "second")]
    finally:
        con.close()


def test_a_define_killed_between_its_facts_leaves_all_or_nothing(tmp_path):
    path = tmp_path / "killed.duckdb"
    done = run_child(_KILLED_DEFINE, path)
    assert "killing" in done.stdout, done.stdout + done.stderr[-2000:]
    assert done.returncode == -9
    assert _counts(path) in ([0, 0], [200, 200])
