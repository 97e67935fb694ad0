"""Rules evaluated inside the caller's open transaction, on a database running several threads, over links the
transaction wrote: least distances against networkx's Dijkstra. DuckDB reads uncommitted rows wrongly in the later
rounds of a recursive statement on several threads, so these answers came out short; the database's thread setting
is the caller's again afterwards, also after a transaction the evaluation's failure aborted."""

import networkx as nx
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

NODES = 150
FIRST_LINKS = [(1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0)]


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model(config={"threads": 8})
    yield m
    m.con.close()


def _least_distances(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.define(*[node.new(nid=k) for k in range(1, NODES)])
    model.con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [list(link) for link in FIRST_LINKS])
    a, b, s = node.ref(), node.ref(), Float.ref("s")
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))


def _distances(model):
    return dict(model.con.execute("SELECT nid, dist FROM node WHERE dist IS NOT NULL").fetchall())


def _dijkstra(links):
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(links)
    return nx.single_source_dijkstra_path_length(graph, 1)


def _threads(model):
    return model.con.execute("SELECT current_setting('threads')").fetchone()[0]


CHAIN = [(k, k + 1, 1.0) for k in range(4, NODES - 1)]


@pytest.mark.parametrize("round_", range(3))
def test_least_distances_over_links_a_transaction_wrote_match_dijkstra(model, round_):
    _least_distances(model)
    assert _distances(model) == pytest.approx(_dijkstra(FIRST_LINKS))
    con = model.con
    con.execute("BEGIN")
    con.execute(f"INSERT INTO edge SELECT range, range + 1, 1.0 FROM range(4, {NODES - 1})")
    assert _distances(model) == pytest.approx(_dijkstra(FIRST_LINKS + CHAIN))
    con.execute("DELETE FROM edge WHERE src = 3 AND dst = 4")
    assert _distances(model) == pytest.approx(_dijkstra(FIRST_LINKS[:3] + CHAIN))
    con.execute("COMMIT")
    assert _distances(model) == pytest.approx(_dijkstra(FIRST_LINKS[:3] + CHAIN))
    assert _threads(model) == 8


def test_the_thread_setting_comes_back_after_a_transaction_the_evaluation_aborted(model, monkeypatch):
    _least_distances(model)
    _distances(model)
    con = model.con
    con.execute("BEGIN")
    con.execute("INSERT INTO edge VALUES (4, 5, 1.0)")
    from veldra_duckdb.compiler import datalog_compiler

    def aborting(m, narrowed, part):
        m.con.__dict__["_con"].execute("SELECT CAST('x' AS INTEGER)")  # a failure that aborts the transaction

    monkeypatch.setattr(datalog_compiler, "_evaluate_program_now", aborting)
    with pytest.raises(Exception):
        con.execute("SELECT nid, dist FROM node").fetchall()
    con.execute("ROLLBACK")
    monkeypatch.undo()
    con.execute("SELECT 1").fetchall()
    assert _threads(model) == 8
    assert _distances(model) == pytest.approx(_dijkstra(FIRST_LINKS))
