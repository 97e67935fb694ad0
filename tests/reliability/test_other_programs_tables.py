"""A model keeps its rows in tables of its own schema: another program's tables of the same names are not its own.

The file (or a database attached to it) holds another program's `node` and `rel_node_link_node` in another place;
the model, run in a second process, declares Node and its links, writes and reads them, and leaves those tables
as they were.
"""

import duckdb
import pytest

from reliability_helpers import run_child

_MODEL = """
import duckdb

from veldra_duckdb import Model
from veldra_duckdb.types import Integer, String

raw = duckdb.connect(sys.argv[1], config={"allow_unsigned_extensions": "true"})
if len(sys.argv) > 2:
    raw.execute(f"ATTACH '{sys.argv[2]}' AS side")
model = Model("graph", connection=raw)
node = model.Concept("Node", identify_by={"id": Integer})
node.name = model.Property(f"{node} has {String:name}")
node.link = model.Relationship(f"{node} links to {node:dst}")
model.define(node.new(id=1, name="a"), node.new(id=2, name="b"), node.new(id=3, name="c"))
model.define(node.link(node.lookup(id=1), node.lookup(id=2)), node.link(node.lookup(id=2), node.lookup(id=3)))
a, b = node.ref(), node.ref()
print(sorted(model.select(node.id, node.name).to_df().itertuples(index=False, name=None)))
print(sorted(model.where(a.link(b)).select(a.id, b.id).to_df().itertuples(index=False, name=None)))
model.con.close()
"""

_OTHER_PROGRAM = [
    "CREATE TABLE {place}node (id VARCHAR, colour VARCHAR)",
    "INSERT INTO {place}node VALUES ('x', 'red')",
    "CREATE TABLE {place}rel_node_link_node (source_id VARCHAR, target_id VARCHAR)",
    "INSERT INTO {place}rel_node_link_node VALUES ('x', 'y')",
]


def _write_other_program(path, place):
    with duckdb.connect(str(path)) as con:
        if place == "other.":
            con.execute("CREATE SCHEMA other")
        for statement in _OTHER_PROGRAM:
            con.execute(statement.format(place=place))


@pytest.mark.parametrize("where", ["another schema", "an attached database"])
def test_another_programs_tables_of_the_same_names_are_not_the_models(tmp_path, where):
    path, side = tmp_path / "graph.duckdb", tmp_path / "side.duckdb"
    if where == "another schema":
        _write_other_program(path, "other.")
        done = run_child(_MODEL, path)
    else:
        _write_other_program(side, "")
        done = run_child(_MODEL, path, side)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.splitlines()[-2:] == ["[(1, 'a'), (2, 'b'), (3, 'c')]", "[(1, 2), (2, 3)]"]
    other_file, place = (path, "other.") if where == "another schema" else (side, "")
    with duckdb.connect(str(other_file), read_only=True) as con:
        assert con.execute(f"SELECT * FROM {place}node").fetchall() == [("x", "red")]
        assert con.execute(f"SELECT * FROM {place}rel_node_link_node").fetchall() == [("x", "y")]
