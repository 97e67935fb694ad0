"""Rows and values rules derive, read after the database file is closed and opened again by a model declared the same
way, equal what the rules give over the links as stored: the closure networkx computes from the file's link table,
read by a plain DuckDB connection.

DuckDB leaves a keyed table's stored data damaged when a COMMIT fails after the transaction added rows to it (an
ALTER TABLE of a table the same transaction updated fails so), and the damage shows once the file is opened again:
rows added to the table then are reported stored and are not read back after their COMMIT. Rules that wrote their
rows inside such a transaction leave their table so; the writes below reach that state from plain SQL.
"""

import random

import duckdb
import networkx as nx
import pytest

from veldra_duckdb import JoinTable, Model
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

NODES = range(1, 8)


def _open(path):
    model = Model("reopen", db_path=str(path), config={"threads": 1})
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "src", "dst"))
    node.nr = model.Property(f"{node} has {Integer:nr}")
    model.define(*[node.new(nid=k) for k in NODES])
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    y = node.ref()
    model.define(node.nr(agg.count(y).per(node).where(node.reach(y))))
    return model


def _expected(path):
    """(reach pairs, {node: count of nodes it reaches}) over the links stored in the closed file."""
    with duckdb.connect(str(path), read_only=True) as plain:
        links = plain.execute("SELECT src, dst FROM edge").fetchall()
    graph = nx.DiGraph()
    graph.add_nodes_from(NODES)
    graph.add_edges_from(links)
    pairs = {(s, t) for s in graph for t in nx.descendants(graph, s)}
    pairs |= {(s, s) for s in graph if any(nx.has_path(graph, t, s) for t in graph.successors(s))}
    return sorted(pairs), {k: sum(1 for s, _ in pairs if s == k) for k in NODES}


def _derived(model):
    reach = sorted(model.con.execute("SELECT src, dst FROM reach").fetchall())
    counts = {k: (n if n is not None else 0) for k, n in model.con.execute("SELECT nid, nr FROM node").fetchall()}
    return reach, counts


def _run(model, statements):
    """Run ``statements`` on the model's connection; a refused COMMIT ends its transaction, as DuckDB's does, and a
    column the connection refuses to add after the transaction changed the table's rows leaves the transaction
    going, as does a column it refuses to drop there. Returns the statements refused."""
    refused = []
    for sql in statements:
        try:
            model.con.execute(sql)
        except duckdb.Error as error:
            if sql != "COMMIT" and not (sql.startswith("ALTER TABLE") and _refused_after_row_changes(str(error))):
                raise
            refused.append(sql)
    return refused


def _refused_after_row_changes(message):
    return "column cannot be added" in message or "cannot be dropped, given a new type or made NOT NULL" in message


# Found by shrinking a random sequence: DuckDB refuses the transaction's COMMIT (an upsert then an ALTER of one table),
# after the rules wrote their rows inside it to a table that had lost a row before; the connection refuses the ALTER
# instead, so that the transaction commits.
SHRUNK = ["INSERT INTO edge (src, dst, w) VALUES (5, 5, 1.0)",
          "INSERT INTO edge VALUES (7, 6, 1.0), (3, 5, 3.0), (3, 6, 0.5)",
          "DELETE FROM edge WHERE src = 5 AND dst = 5",
          "BEGIN",
          "INSERT INTO edge VALUES (5, 6, 1.0)",
          "INSERT INTO edge VALUES (3, 6, 3.0) ON CONFLICT DO UPDATE SET w = excluded.w",
          "ALTER TABLE edge ADD COLUMN extra INTEGER",
          "COMMIT"]


def test_rules_read_after_a_refused_commit_and_a_reopen_hold_every_derived_row(tmp_path):
    path = tmp_path / "db.duckdb"
    model = _open(path)
    assert _run(model, SHRUNK) == ["ALTER TABLE edge ADD COLUMN extra INTEGER"]
    model.con.close()
    want = _expected(path)
    assert want[0] == [(3, 5), (3, 6), (5, 6), (7, 6)]  # the transaction stored its writes, without the column
    model = _open(path)
    model.flush_and_evaluate()
    assert _derived(model) == want  # read from the model: the file is its own while it is open
    model.con.execute("INSERT INTO edge (src, dst, w) VALUES (1, 3, 1.0)")
    model.con.close()
    model = _open(path)
    got = _derived(model)
    model.con.close()
    assert got == _expected(path)


def _damage_reach(path, links):
    """Leave `reach` in the file damaged as a refused COMMIT leaves it, holding the user's row (3, 4), with
    ``links`` in `edge`."""
    _open(path).con.close()
    with duckdb.connect(str(path)) as plain:
        plain.executemany("INSERT INTO edge VALUES (?, ?, 1.0)", [list(pair) for pair in links])
        plain.execute("INSERT INTO reach VALUES (6, 6)")
        plain.execute("DELETE FROM reach WHERE src = 6")
        plain.execute("INSERT INTO reach VALUES (3, 4)")
        plain.execute("BEGIN")
        plain.execute("UPDATE edge SET w = 2.0")
        plain.execute("INSERT INTO reach VALUES (6, 7)")
        plain.execute("ALTER TABLE edge ADD COLUMN extra INTEGER")
        with pytest.raises(duckdb.Error):
            plain.execute("COMMIT")


def test_rules_settled_inside_the_callers_transaction_keep_their_rows_past_its_commit(tmp_path):
    path = tmp_path / "db.duckdb"
    _damage_reach(path, [(3, 4)])
    model = _open(path)
    _run(model, ["BEGIN", "INSERT INTO edge (src, dst, w) VALUES (1, 3, 1.0), (6, 1, 1.0)",
                 "SELECT count(*) FROM reach", "COMMIT"])
    got = _derived(model)
    model.con.close()
    assert got == _expected(path)


def test_a_derived_key_the_table_holds_no_row_of_is_stored_after_the_table_is_rebuilt(tmp_path):
    """The damage met by a model that did not see it made: plain SQL leaves `reach` holding the key (1, 2) in its
    index with no row, and the rules derive that pair."""
    path = tmp_path / "db.duckdb"
    _damage_reach(path, [(3, 4)])
    with duckdb.connect(str(path)) as plain:
        plain.execute("INSERT INTO reach VALUES (1, 2)")
        lost = plain.execute("SELECT count(*) FROM reach WHERE src = 1").fetchone()[0]
        plain.execute("INSERT INTO edge VALUES (1, 2, 1.0)")
    model = _open(path)
    model.flush_and_evaluate()
    reach, counts = _derived(model)
    model.con.close()
    want_reach, want_counts = _expected(path)
    # (3, 4) was written by plain SQL: a row of the user's, which the rules derive too.
    assert (reach, counts) == (want_reach, want_counts), f"rows the damaged table showed for (1, 2): {lost}"


def test_a_damaged_table_that_cannot_be_rebuilt_refuses_the_rules_and_the_queries_in_words(tmp_path):
    """A foreign key refers to `reach`, so the library does not drop it to rebuild it: the evaluation is refused,
    naming the damage, and so is a query that reads the pairs."""
    path = tmp_path / "db.duckdb"
    _open(path).con.close()
    with duckdb.connect(str(path)) as plain:
        plain.execute("CREATE TABLE pin (src BIGINT, dst BIGINT, FOREIGN KEY (src, dst) REFERENCES reach (src, dst))")
    _damage_reach(path, [(3, 4)])
    with duckdb.connect(str(path)) as plain:
        plain.execute("INSERT INTO reach VALUES (1, 2)")
        plain.execute("INSERT INTO edge VALUES (1, 2, 1.0)")
    model = _open(path)
    try:
        with pytest.raises(ValueError, match="stored data is damaged.*foreign keys of 'pin'"):
            model.flush_and_evaluate()
        node = model._concepts["Node"]
        a, b = node.ref(), node.ref()
        with pytest.raises(RuntimeError, match="stored data is damaged"):
            model.where(node.reach(a, b)).select(a.nid, b.nid).to_df()
    finally:
        model.con.close()


def _random_transaction(rng, links, extra):
    """Statements of one transaction over `edge` and the links they leave when it commits."""
    statements, after = ["BEGIN"], set(links)
    for _ in range(rng.randint(1, 4)):
        kind = rng.choice(["insert", "insert", "upsert", "delete", "delete_from", "update"])
        s, t = rng.choice(NODES), rng.choice(NODES)
        if kind == "insert" and (s, t) not in after:
            statements.append(f"INSERT INTO edge (src, dst, w) VALUES ({s}, {t}, 1.0)")
            after.add((s, t))
        elif kind == "upsert":
            statements.append(f"INSERT INTO edge (src, dst, w) VALUES ({s}, {t}, 2.0) "
                              "ON CONFLICT DO UPDATE SET w = excluded.w")
            after.add((s, t))
        elif kind == "delete" and len(after) > 0:
            s, t = rng.choice(sorted(after))
            statements.append(f"DELETE FROM edge WHERE src = {s} AND dst = {t}")
            after.discard((s, t))
        elif kind == "delete_from":
            statements.append(f"DELETE FROM edge WHERE src = {s}")
            after = {pair for pair in after if pair[0] != s}
        elif kind == "update":
            statements.append(f"UPDATE edge SET w = w + 1 WHERE src = {s}")
        if rng.random() < 0.3:
            statements.append("SELECT count(*) FROM reach")  # the rules settle inside the transaction
    if rng.random() < 0.4:
        statements.append("ALTER TABLE edge DROP COLUMN extra" if extra else "ALTER TABLE edge ADD COLUMN extra INTEGER")
    statements.append("COMMIT")
    return statements


@pytest.mark.parametrize("seed", range(12))
def test_derived_rows_after_random_writes_and_reopens_equal_the_closure_of_the_stored_links(tmp_path, seed):
    rng = random.Random(seed)
    path = tmp_path / "db.duckdb"
    model = _open(path)
    for session in range(3):
        for _ in range(rng.randint(2, 5)):
            links = set(model.con.execute("SELECT src, dst FROM edge").fetchall())
            extra = model.con.execute("SELECT count(*) FROM duckdb_columns() WHERE table_name = 'edge' AND "
                                      "column_name = 'extra'").fetchone()[0] > 0
            if rng.random() < 0.5:
                _run(model, _random_transaction(rng, links, extra))
            else:
                s, t = rng.choice(NODES), rng.choice(NODES)
                _run(model, [f"INSERT INTO edge (src, dst, w) VALUES ({s}, {t}, 1.0) ON CONFLICT DO NOTHING"
                             if rng.random() < 0.6 else f"DELETE FROM edge WHERE src = {s}"])
        model.con.close()
        want = _expected(path)
        model = _open(path)
        assert _derived(model) == want, f"session {session}"
    model.con.close()
