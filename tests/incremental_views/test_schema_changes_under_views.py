"""A change of a link table's columns (one the mapping does not read added, dropped, renamed or retyped) between
writes to it: a recursive closure and a count over it, and least distances along weighted links, then follow every
later write, in autocommit and inside a transaction the caller holds (begun after the change, or holding it), with
incremental views on and off. Each run is checked against a plain DuckDB table that takes the same statements and
what networkx computes from its rows, inside the transaction and after its COMMIT.

The views read a table's rows by the columns it had when they were built; before, a view the bridge no longer kept
was still handed each written row, the engine refused a row of the new shape, and inside the caller's transaction
that refusal aborted it: the next statement only warned, and the COMMIT stored nothing without a word. A view built
inside a transaction that changed a column read its table as committed, and refused the rows it was fed there."""

import random

import duckdb
import networkx as nx
import pytest

from veldra_duckdb import JoinTable, count
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

PARTS = range(1, 7)
FIRST_LINKS = [(1, 2), (2, 3)]
SCHEMA_CHANGES = {
    "column added": "ALTER TABLE uses ADD COLUMN remark VARCHAR",
    "unmapped column dropped": "ALTER TABLE uses DROP COLUMN note",
    "unmapped column renamed": "ALTER TABLE uses RENAME COLUMN note TO remark",
    "unmapped column retyped": "ALTER TABLE uses ALTER COLUMN note TYPE INTEGER",
}


def _closure_of(pairs):
    graph = nx.DiGraph(list(pairs))
    on_cycle = [(s, s) for s in graph if any(nx.has_path(graph, t, s) for t in graph.successors(s))]
    return sorted({(s, t) for s in graph for t in nx.descendants(graph, s)} | set(on_cycle))


def _expected(links):
    """(links, closure, count below each part) of the oracle's rows."""
    closure = _closure_of(links)
    below = {part: 0 for part in PARTS}
    for high, _low in closure:
        below[high] += 1
    return sorted(links), closure, sorted(below.items())


def _parts_model(model, bridged):
    """Parts that use parts, what is below each (the closure of `uses`) and how many parts are below it."""
    model.enable_fivm_bridge = bridged
    part = model.Concept("Part", identify_by={"id": Integer})
    part.uses = model.Relationship(f"{part} uses {part:sub}", mapped_to=JoinTable("uses", "src", "dst"))
    part.below = model.Relationship(f"{part} has below {part:low}", mapped_to=JoinTable("below", "hi", "lo"))
    part.nbelow = model.Property(f"{part} has {Integer:nbelow}")
    a, b, c, y = part.ref(), part.ref(), part.ref(), part.ref()
    model.where(part.uses(a, b)).define(part.below(a, b))
    model.where(part.below(a, b), part.uses(b, c)).define(part.below(a, c))
    model.define(part.nbelow(count(y).per(part).where(part.below(part, y))))
    model.define(*[part.new(id=k) for k in PARTS])
    model.define(part.uses(part.lookup(id=[s for s, _ in FIRST_LINKS]), part.lookup(id=[d for _, d in FIRST_LINKS])))
    return part


def _answers(model):
    con = model.con
    return (con.execute("SELECT src, dst FROM uses ORDER BY 1, 2").fetchall(),
            con.execute("SELECT hi, lo FROM below ORDER BY 1, 2").fetchall(),
            con.execute("SELECT id, coalesce(nbelow, 0) FROM part ORDER BY 1").fetchall())


def _random_writes(rng):
    """Inserts of new links and deletes of a part's links, each as the statement and its parameters."""
    writes = []
    for _ in range(5):
        if rng.random() < 0.6:
            writes.append(("INSERT INTO uses (src, dst) VALUES (?, ?) ON CONFLICT DO NOTHING",
                           [rng.choice(PARTS), rng.choice(PARTS)]))
        else:
            writes.append(("DELETE FROM uses WHERE src = ?", [rng.choice(PARTS)]))
    writes.append(("DELETE FROM uses WHERE src = 3", []))
    return writes


# When the writes run: each on its own, in a transaction begun after the change, in one the change is made in.
TIMINGS = ["autocommit", "transaction after the change", "transaction around the change"]


@pytest.mark.parametrize("seed", [0, 7])
@pytest.mark.parametrize("bridged", [True, False], ids=["views", "evaluated"])
@pytest.mark.parametrize("timing", TIMINGS)
@pytest.mark.parametrize("change", sorted(SCHEMA_CHANGES))
def test_rules_follow_writes_after_a_change_of_unmapped_columns(model, change, timing, bridged, seed):
    rng = random.Random(seed)
    _parts_model(model, bridged)
    con = model.con
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE uses (src BIGINT, dst BIGINT, UNIQUE (src, dst))")
    oracle.executemany("INSERT INTO uses VALUES (?, ?)", [list(link) for link in FIRST_LINKS])
    for statement in ("ALTER TABLE uses ADD COLUMN note VARCHAR", SCHEMA_CHANGES[change]):
        if statement.endswith("TYPE INTEGER"):
            con.execute("INSERT INTO uses VALUES (3, 4, '5')")  # a value the new type reads
            oracle.execute("INSERT INTO uses VALUES (3, 4, '5')")
        # The views are built (and kept, or let go) between the statements.
        assert _answers(model) == _expected(oracle.execute("SELECT src, dst FROM uses").fetchall())
        if statement == SCHEMA_CHANGES[change] and timing == "transaction around the change":
            con.execute("BEGIN")
        con.execute(statement)
        oracle.execute(statement)
    if timing == "transaction after the change":
        con.execute("BEGIN")
    for sql, params in _random_writes(rng):
        con.execute(sql, params)
        oracle.execute(sql, params)
        assert _answers(model) == _expected(oracle.execute("SELECT src, dst FROM uses").fetchall()), sql
    if timing != "autocommit":
        con.execute("COMMIT")
    assert _answers(model) == _expected(oracle.execute("SELECT src, dst FROM uses").fetchall())
    con.execute("INSERT INTO uses (src, dst) VALUES (5, 6)")  # views built again once the transaction has ended
    oracle.execute("INSERT INTO uses (src, dst) VALUES (5, 6)")
    assert _answers(model) == _expected(oracle.execute("SELECT src, dst FROM uses").fetchall())


def _distances_model(model, bridged):
    """Nodes linked by weighted edges and each node's least distance from node 1 (a weighted view when kept)."""
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.define(*[node.new(nid=k) for k in PARTS])
    model.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0)")
    a, b, s = node.ref(), node.ref(), Float.ref("s")
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))


def _distances(model):
    return dict(model.con.execute("SELECT nid, dist FROM node WHERE dist IS NOT NULL").fetchall())


def _dijkstra(oracle):
    graph = nx.DiGraph()
    graph.add_node(1)
    for source, target, weight in oracle.execute("SELECT src, dst, w FROM edge WHERE w IS NOT NULL").fetchall():
        graph.add_edge(source, target, weight=weight)
    return nx.single_source_dijkstra_path_length(graph, 1)


WEIGHTED_WRITES = [
    ("INSERT INTO edge (src, dst, w) VALUES (?, ?, ?)", [3, 5, 1.0]),
    ("INSERT INTO edge (src, dst, w) VALUES (?, ?, ?)", [1, 5, 0.5]),
    ("DELETE FROM edge WHERE src = ? AND dst = ?", [1, 5]),
    ("UPDATE edge SET w = ? WHERE src = ? AND dst = ?", [0.25, 2, 3]),
    ("INSERT INTO edge (src, dst, w) VALUES (?, ?, ?)", [5, 6, 2.0]),
]


@pytest.fixture
def threaded_model(monkeypatch):
    """A model whose database runs statements on several threads, where a least-value evaluation over rows a
    transaction wrote once stopped its rounds early."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model(config={"threads": 8})
    yield m
    m.con.close()


@pytest.mark.parametrize("bridged", [True, False], ids=["views", "evaluated"])
@pytest.mark.parametrize("timing", TIMINGS)
@pytest.mark.parametrize("change", [
    "ALTER TABLE edge ADD COLUMN note VARCHAR",
    "ALTER TABLE edge ADD COLUMN note VARCHAR; ALTER TABLE edge RENAME COLUMN note TO remark",
], ids=["column added", "column added and renamed in one text"])
def test_least_distances_follow_writes_after_a_change_of_the_edges_columns(threaded_model, change, timing, bridged):
    model = threaded_model
    _distances_model(model, bridged)
    con = model.con
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, w DOUBLE)")
    oracle.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0)")
    assert _distances(model) == pytest.approx(_dijkstra(oracle))
    if timing == "transaction around the change":
        con.execute("BEGIN")
    con.execute(change)
    oracle.execute(change)
    if timing == "transaction after the change":
        con.execute("BEGIN")
    for sql, params in WEIGHTED_WRITES:
        con.execute(sql, params)
        oracle.execute(sql, params)
        assert _distances(model) == pytest.approx(_dijkstra(oracle)), sql
    if timing != "autocommit":
        con.execute("COMMIT")
    con.execute("UPDATE edge SET w = 0.125 WHERE src = 1 AND dst = 2")
    oracle.execute("UPDATE edge SET w = 0.125 WHERE src = 1 AND dst = 2")
    assert _distances(model) == pytest.approx(_dijkstra(oracle))
    # Once the transaction has ended the view is kept again, over the edges' new columns.
    assert getattr(model, "_fivm_bridge_registered", set()) == ({"__fivm__node__dist"} if bridged else set())


@pytest.mark.parametrize("bridged", [True, False], ids=["views", "evaluated"])
def test_a_renamed_mapped_column_inside_a_transaction_keeps_the_callers_writes(model, bridged):
    """The rules cannot be settled while a key column of the links is renamed away: the statements are warned of in
    the model's words and run; the caller's writes commit, and once the column has its name back the rules follow."""
    _parts_model(model, bridged)
    con = model.con
    assert _answers(model) == _expected(FIRST_LINKS)
    con.execute("ALTER TABLE uses RENAME COLUMN dst TO target")
    with pytest.warns(RuntimeWarning, match="The column dst of the table uses, a key of the links of Part.uses, is gone"):
        con.execute("BEGIN")
        con.execute("INSERT INTO uses (src, target) VALUES (3, 4)")
        assert con.execute("SELECT src, target FROM uses ORDER BY 1, 2").fetchall() == [(1, 2), (2, 3), (3, 4)]
        con.execute("DELETE FROM uses WHERE src = 1")
    con.execute("COMMIT")
    con.execute("ALTER TABLE uses RENAME COLUMN target TO dst")
    assert _answers(model) == _expected([(2, 3), (3, 4)])


@pytest.mark.parametrize("bridged", [True, False], ids=["views", "evaluated"])
@pytest.mark.parametrize("in_transaction", [True, False], ids=["transaction", "autocommit"])
@pytest.mark.parametrize("dropped", ["src", "dst"])
def test_a_mapped_column_dropped_is_refused_and_changes_nothing(model, dropped, in_transaction, bridged):
    """A key column of the links cannot be dropped (their key reads it): the refusal names the column, and the
    links, the closure and the counts stay as they were and follow the writes after it."""
    _parts_model(model, bridged)
    con = model.con
    if in_transaction:
        con.execute("BEGIN")
    con.execute("INSERT INTO uses (src, dst) VALUES (3, 4)")
    with pytest.raises(duckdb.CatalogException, match=f'Cannot drop column "{dropped}"'):
        con.execute(f"ALTER TABLE uses DROP COLUMN {dropped}")
    con.execute("DELETE FROM uses WHERE src = 1")
    if in_transaction:
        con.execute("COMMIT")
    assert _answers(model) == _expected([(2, 3), (3, 4)])


@pytest.mark.parametrize("in_transaction", [True, False], ids=["transaction", "autocommit"])
def test_a_view_made_directly_over_a_widened_table_is_told_out_of_step_and_the_writes_stay(model, in_transaction):
    """A view made with the engine's own call reads its table with the columns it had then: after a column is added,
    a write to the table is warned of as one the view did not follow, and the write itself stays, inside a
    transaction as in autocommit."""
    con = model.con
    con.execute("CREATE TABLE e (a BIGINT, b BIGINT)")
    con.execute("SELECT vesk_create_incremental_view('pairs', 'SELECT a, b FROM e', 'boolean')")
    con.execute("INSERT INTO e VALUES (1, 2)")
    con.execute("ALTER TABLE e ADD COLUMN c VARCHAR")
    if in_transaction:
        con.execute("BEGIN")
    with pytest.warns(RuntimeWarning, match="view 'pairs' was not maintained for a write to 'e'"):
        con.execute("INSERT INTO e (a, b) VALUES (2, 3)")
    con.execute("DELETE FROM e WHERE a = 1")
    assert con.execute("SELECT a, b, c FROM e").fetchall() == [(2, 3, None)]
    if in_transaction:
        con.execute("COMMIT")
    assert con.execute("SELECT a, b, c FROM e").fetchall() == [(2, 3, None)]
