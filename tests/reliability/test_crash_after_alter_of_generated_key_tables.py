"""A model on a file whose concept keeps a composite key (a generated column) opens again after a crash.

Each script declares and writes through the library, then ends the process without closing (`os._exit`); the file is
then opened by a new model and by plain DuckDB, and must hold every committed row.
"""

import duckdb
import pytest

from reliability_helpers import run_child

_PRELUDE = """
import os
from veldra_duckdb import Model
from veldra_duckdb.types import Float, Integer, String

model = Model(db_path=sys.argv[1])
edge = model.Concept("Edge", identify_by={"src": Integer, "dst": Integer})
edge.cost = model.Property(f"{edge} costs {Float:cost}")
"""

# Each case: the script's body after the prelude, and the rows (src, dst, cost) committed before the crash.
_CASES = {
    "a define after the member's ALTER": ("""
model.define(edge.new(src=1, dst=2, cost=3.0))
""", [(1, 2, 3.0)]),
    "a member declared after rows were written": ("""
model.define(edge.new(src=1, dst=2, cost=3.0))
edge.note = model.Property(f"{edge} has {String:note}")
model.con.execute("INSERT INTO edge (src, dst, cost, note) VALUES (2, 3, 4.0, 'x')")
""", [(1, 2, 3.0), (2, 3, 4.0)]),
    "a member declared inside a committed transaction": ("""
model.con.execute("BEGIN")
edge.note = model.Property(f"{edge} has {String:note}")
model.con.execute("INSERT INTO edge (src, dst, cost) VALUES (5, 6, 7.0)")
model.con.execute("COMMIT")
""", [(5, 6, 7.0)]),
    "the user's own ALTER by SQL": ("""
model.define(edge.new(src=1, dst=2, cost=3.0))
model.con.execute("ALTER TABLE edge ADD COLUMN extra INTEGER")
model.con.execute("INSERT INTO edge (src, dst, cost) VALUES (8, 9, 1.0)")
""", [(1, 2, 3.0), (8, 9, 1.0)]),
    "an ALTER while a cursor's write transaction is open, then more statements": ("""
other = model.Concept("Other", identify_by={"id": Integer})
cursor = model.con.cursor()
cursor.execute("BEGIN")
cursor.execute("INSERT INTO other (id) VALUES (1)")
model.con.execute("ALTER TABLE edge ADD COLUMN extra INTEGER")
cursor.execute("COMMIT")
model.con.execute("INSERT INTO edge (src, dst, cost) VALUES (3, 4, 5.0)")
""", [(3, 4, 5.0)]),
}


@pytest.mark.parametrize("body, committed", list(_CASES.values()), ids=list(_CASES))
def test_committed_rows_are_read_again_after_a_crash(tmp_path, body, committed):
    path = tmp_path / "crashed.duckdb"
    done = run_child(_PRELUDE + body + "\nprint('written', flush=True)\nos._exit(0)\n", path)
    assert "written" in done.stdout, done.stdout + done.stderr[-3000:]
    plain = duckdb.connect(str(path))
    try:
        assert sorted(plain.execute("SELECT src, dst, cost FROM edge").fetchall()) == committed
    finally:
        plain.close()
    reopened = run_child("""
from veldra_duckdb import Model
from veldra_duckdb.types import Float, Integer
model = Model(db_path=sys.argv[1])
edge = model.Concept("Edge", identify_by={"src": Integer, "dst": Integer})
edge.cost = model.Property(f"{edge} costs {Float:cost}")
print(sorted(model.where(edge).select(edge.src, edge.dst, edge.cost).to_df().itertuples(index=False, name=None)))
""", path)
    assert reopened.returncode == 0, reopened.stderr[-3000:]
    assert reopened.stdout.strip().splitlines()[-1] == repr(committed)
