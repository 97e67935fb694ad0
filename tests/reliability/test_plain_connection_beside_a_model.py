"""A plain DuckDB connection opened beside a model on the model's file: the model follows what it commits.

DuckDB's Python module gives every connection to one path in one process the same database, so rows written through
`duckdb.connect(path)` are in the model's tables, though no model saw them written. The model states a closure over
links and a per-node sum over that closure; a plain connection changes links and values by every road (INSERT,
DELETE, UPDATE, MERGE, TRUNCATE, COPY from a file, a transaction of several statements, a transaction rolled back,
a checkpoint), and after each the model's answers are compared with a recursive query DuckDB runs on its own copy of
the committed rows, in memory.
"""

import random

import duckdb
import pandas
import pytest

from veldra_duckdb import Integer, JoinTable, Model, where
from veldra_duckdb import model as model_module
from veldra_duckdb.std.aggregates import sum

_NODES = range(1, 8)

_ORACLE_REACH = """
WITH RECURSIVE reach(a, b) AS (SELECT src, dst FROM edge UNION SELECT r.a, e.dst FROM reach r JOIN edge e ON e.src = r.b)
SELECT a, b FROM reach"""
_ORACLE_SUMS = f"""
SELECT n.id, (SELECT sum(m.weight) FROM ({_ORACLE_REACH}) r JOIN node m ON m.id = r.b WHERE r.a = n.id) FROM node n"""


def _oracle(plain):
    """The closure and the sums, computed by DuckDB in memory from the rows the file holds."""
    copy = duckdb.connect(":memory:")
    copy.execute("CREATE TABLE edge (src INTEGER, dst INTEGER)")
    copy.execute("CREATE TABLE node (id INTEGER, weight INTEGER)")
    for table, columns in (("edge", "src, dst"), ("node", "id, weight")):
        for row in plain.execute(f"SELECT {columns} FROM {table}").fetchall():
            copy.execute(f"INSERT INTO {table} VALUES (?, ?)", list(row))
    reach = set(copy.execute(_ORACLE_REACH).fetchall())
    sums = {row[0]: row[1] for row in copy.execute(_ORACLE_SUMS).fetchall()}
    copy.close()
    return reach, sums


def _answers(model, node):
    x, y = node.ref(), node.ref()
    frame = model.where(x.reach(y)).select(x.id.alias("a"), y.id.alias("b")).to_df()
    reach = {(int(a), int(b)) for a, b in frame.itertuples(index=False)}
    n = node.ref()
    frame = where(n.id > 0).select(n.id.alias("id"), n.reached.alias("reached")).to_df()
    sums = {int(i): (None if pandas.isna(s) else int(s)) for i, s in frame.itertuples(index=False)}
    return reach, sums


def _pair(rng):
    return rng.choice(_NODES), rng.choice(_NODES)


def _graph_model(path, views, raw=None):
    """A model of the file with a closure over its links and a per-node sum of weights over that closure."""
    model = Model("graph", db_path=path, connection=raw)
    model.enable_fivm_bridge = views
    node = model.Concept("Node", identify_by={"id": Integer})
    node.weight = model.Property(f"{node} has {Integer:weight}")
    node.label = model.Property(f"{node} has {Integer:label}")
    node.reached = model.Property(f"{node} has {Integer:reached}")
    node.link = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:far}")
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(a.link(b)).define(a.reach(b))
    model.where(a.reach(b), b.link(c)).define(a.reach(c))
    far = node.ref()
    model.define(node.reached(sum(far.weight).per(node).where(node.reach(far))))
    return model, node


_ROADS = ["insert", "delete", "update", "weight", "merge", "truncate", "copy", "transaction", "rolled back",
          "checkpoint"]


def _write(plain, rng, csv_path, road):
    """One write by ``road`` through the plain connection, on random nodes."""
    a, b = _pair(rng)
    if road == "insert":
        plain.execute("INSERT INTO edge SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM edge WHERE src = ? AND dst = ?)",
                      [a, b, a, b])
    elif road == "delete":
        plain.execute("DELETE FROM edge WHERE src = ? OR dst = ?", [a, b])
    elif road == "update":
        plain.execute("UPDATE edge SET dst = ? WHERE src = ? AND dst = (SELECT min(dst) FROM edge WHERE src = ?) "
                      "AND NOT EXISTS (SELECT 1 FROM edge e WHERE e.src = ? AND e.dst = ?)", [b, a, a, a, b])
    elif road == "weight":
        plain.execute("UPDATE node SET weight = ? WHERE id = ?", [rng.randint(0, 9), a])
    elif road == "merge":
        plain.execute("MERGE INTO node USING (SELECT ? AS id, ? AS weight) AS s ON node.id = s.id "
                      "WHEN MATCHED THEN UPDATE SET weight = s.weight", [a, rng.randint(0, 9)])
    elif road == "truncate":
        plain.execute("TRUNCATE edge")
    elif road == "copy":
        links = {_pair(rng) for _ in range(rng.randint(1, 4))}
        with open(csv_path, "w") as handle:
            handle.write("src,dst\n" + "".join(f"{s},{d}\n" for s, d in sorted(links)))
        plain.execute("DELETE FROM edge")
        plain.execute(f"COPY edge FROM '{csv_path}' (HEADER)")
    elif road == "transaction":
        plain.execute("BEGIN TRANSACTION")
        plain.execute("DELETE FROM edge WHERE src = ?", [a])
        plain.execute("INSERT INTO edge SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM edge WHERE src = ? AND dst = ?)",
                      [b, a, b, a])
        plain.execute("UPDATE node SET weight = weight + 1 WHERE id = ?", [b])
        plain.execute("COMMIT")
    elif road == "rolled back":
        plain.execute("BEGIN TRANSACTION")
        plain.execute("DELETE FROM edge")
        plain.execute("UPDATE node SET weight = 100")
        plain.execute("ROLLBACK")
    else:
        plain.execute("INSERT INTO edge SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM edge WHERE src = ? AND dst = ?)",
                      [a, b, a, b])
        plain.execute("CHECKPOINT")


@pytest.mark.parametrize("given", [False, True], ids=["beside", "given-to-the-model"])
@pytest.mark.parametrize("views", [False, True], ids=["plain", "incremental-views"])
@pytest.mark.parametrize("seed", range(3))
def test_the_model_answers_what_a_plain_connection_committed(tmp_path, given, views, seed):
    """``given``: the plain connection is the one the model was built on, written through directly."""
    rng = random.Random(seed)
    path = str(tmp_path / "graph.duckdb")
    settings = dict(model_module._DEFAULT_SETTINGS)  # DuckDB opens a second connection only with the same settings
    raw = duckdb.connect(path, config=settings) if given else None
    model, node = _graph_model(path, views, raw)
    model.con.executemany("INSERT INTO node (id, weight) VALUES (?, ?)", [(i, rng.randint(0, 9)) for i in _NODES])
    model.con.executemany("INSERT INTO edge VALUES (?, ?)", sorted({_pair(rng) for _ in range(6)}))
    plain = raw if given else duckdb.connect(path, config=settings)
    try:
        assert _answers(model, node) == _oracle(plain)
        roads = rng.sample(_ROADS, len(_ROADS)) + [rng.choice(_ROADS) for _ in range(6)]  # each road at least once
        for step, road in enumerate(roads):
            _write(plain, rng, tmp_path / "links.csv", road)
            assert _answers(model, node) == _oracle(plain), f"after write {step}, {road}"
    finally:
        model.con.close()
        if not given:
            plain.close()


def _beside_a_plain_connection(tmp_path, views, edges):
    """The graph model on a new file holding nodes of weight = id and ``edges`` (SQL VALUES), a plain connection
    beside it, and the model's first answers checked."""
    path = str(tmp_path / "graph.duckdb")
    model, node = _graph_model(path, views)
    model.con.executemany("INSERT INTO node (id, weight) VALUES (?, ?)", [(i, i) for i in _NODES])
    model.con.execute(f"INSERT INTO edge VALUES {edges}")
    plain = duckdb.connect(path, config=dict(model_module._DEFAULT_SETTINGS))
    assert _answers(model, node) == _oracle(plain)
    return model, node, plain


@pytest.mark.parametrize("views", [False, True], ids=["plain", "incremental-views"])
def test_what_a_plain_connection_commits_during_the_models_transaction_is_followed_after_it(tmp_path, views):
    """The model's transaction does not see the plain connection's commit; once it ends, the model answers both."""
    model, node, plain = _beside_a_plain_connection(tmp_path, views, "(1, 2), (5, 6)")
    try:
        model.con.execute("BEGIN TRANSACTION")
        model.con.execute("INSERT INTO edge VALUES (3, 4)")
        plain.execute("INSERT INTO edge VALUES (2, 3)")
        plain.execute("UPDATE node SET weight = 40 WHERE id = 4")
        reach, _ = _answers(model, node)
        assert reach == {(1, 2), (3, 4), (5, 6)}  # the transaction's own rows, not the plain connection's
        model.con.execute("COMMIT")
        assert _answers(model, node) == _oracle(plain)
        plain.execute("DELETE FROM edge WHERE src = 1")
        assert _answers(model, node) == _oracle(plain)
    finally:
        plain.close()
        model.con.close()


@pytest.mark.parametrize("views", [False, True], ids=["plain", "incremental-views"])
def test_the_models_own_updates_keep_what_a_plain_connection_committed_meanwhile(tmp_path, views):
    """Inside the model's transaction, its UPDATEs of a row (another column of it; the link's own key columns) leave
    the values a plain connection committed since the transaction began, and the closure follows both."""
    model, node, plain = _beside_a_plain_connection(tmp_path, views, "(1, 2), (2, 3), (5, 6)")
    try:
        model.con.execute("BEGIN TRANSACTION")
        model.con.execute("SELECT count(*) FROM node").fetchall()
        plain.execute("UPDATE node SET weight = 70 WHERE id = 2")
        plain.execute("UPDATE node SET weight = 30 WHERE id = 3")
        model.con.execute("UPDATE node SET label = 5 WHERE id = 2")
        model.con.execute("UPDATE node SET label = 6 WHERE id IN (3, 4)")
        model.con.execute("UPDATE edge SET dst = 7 WHERE src = 2")
        model.con.execute("COMMIT")
        assert plain.execute("SELECT id, weight, label FROM node WHERE id <= 4 ORDER BY id").fetchall() == [
            (1, 1, None), (2, 70, 5), (3, 30, 6), (4, 4, 6)]
        assert _answers(model, node) == _oracle(plain)
        model.con.execute("UPDATE edge SET src = 7, dst = 1 WHERE src = 5")
        assert _answers(model, node) == _oracle(plain)
    finally:
        plain.close()
        model.con.close()
