"""Two models of one process over one database file: each follows the writes made through the other.

The reader states a closure over links; the writer declares the same concepts without rules and changes links by
every road (its defines, plain SQL, a transaction, a cursor, and a plain DuckDB connection to the file that is no
model's). After each write the reader's closure is compared with
one computed here from the links on the file.
"""

import random

import duckdb
import pytest

from veldra_duckdb import Model
from veldra_duckdb import model as model_module
from veldra_duckdb.types import Integer


def _declare(model):
    node = model.Concept("Node", identify_by={"id": Integer})
    node.link = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:far}")
    return node


def _closure(links):
    reach = set(links)
    while True:
        more = {(s, d2) for s, d in reach for s2, d2 in links if d == s2} - reach
        if not more:
            return reach
        reach |= more


def _write(writer, node, rng, plain):
    source, target = rng.randint(1, 6), rng.randint(1, 6)
    road = rng.choice(["define", "insert", "delete", "transaction", "cursor", "plain connection"])
    table = "rel_node_link_node"
    if road == "define":
        writer.define(node.link(node.lookup(id=source), node.lookup(id=target)))
    elif road == "insert":
        writer.con.execute(f"DELETE FROM {table} WHERE source_id = ? AND target_id = ?", [source, target])
        writer.con.execute(f"INSERT INTO {table} VALUES (?, ?)", [source, target])
    elif road == "delete":
        writer.con.execute(f"DELETE FROM {table} WHERE source_id = ?", [source])
    elif road == "transaction":
        writer.con.execute("BEGIN TRANSACTION")
        writer.con.execute(f"DELETE FROM {table} WHERE target_id = ? OR source_id = ?", [source, target])
        writer.con.execute(f"INSERT INTO {table} VALUES (?, ?)", [target, source])
        writer.con.execute("COMMIT")
    elif road == "plain connection":
        plain.execute(f"DELETE FROM {table} WHERE target_id = ?", [target])
        plain.execute(f"INSERT INTO {table} SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM {table} WHERE source_id = ? "
                      "AND target_id = ?)", [source, target, source, target])
    else:
        cursor = writer.con.cursor()
        cursor.execute(f"DELETE FROM {table} WHERE source_id = ? AND target_id = ?", [source, target])
        cursor.close()


@pytest.mark.parametrize("views", [False, True], ids=["plain", "incremental-views"])
@pytest.mark.parametrize("seed", [0, 1])
def test_a_reader_follows_the_writes_of_another_model_on_its_file(tmp_path, views, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "graph.duckdb")
    reader = Model("reader", db_path=path)
    reader.enable_fivm_bridge = views
    node = _declare(reader)
    a, b, c = node.ref(), node.ref(), node.ref()
    reader.where(a.link(b)).define(a.reach(b))
    reader.where(a.reach(b), b.link(c)).define(a.reach(c))
    reader.define(*[node.new(id=i) for i in range(1, 7)])
    reader.define(node.link(node.lookup(id=1), node.lookup(id=2)))
    writer = Model("writer", db_path=path)
    written = _declare(writer)
    plain = duckdb.connect(path, config=dict(model_module._DEFAULT_SETTINGS))
    try:
        for _ in range(8):
            x, y = node.ref(), node.ref()
            frame = reader.where(x.reach(y)).select(x.id, y.id).to_df()
            links = {tuple(row) for row in reader.con.execute(
                "SELECT source_id, target_id FROM rel_node_link_node").fetchall()}
            assert {tuple(map(int, row)) for row in frame.itertuples(index=False)} == _closure(links)
            _write(writer, written, rng, plain)
    finally:
        plain.close()
        writer.con.close()
        reader.con.close()
