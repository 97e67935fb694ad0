"""Library calls inside a transaction the caller holds open. The engine checks and reads some data on a connection of
its own, which sees committed data only: nothing it refuses there may abort the caller's transaction (whose COMMIT
DuckDB would then turn into a silent roll back), and nothing it reads there may answer for data the transaction
changed.

Each road runs on random small data twice, in autocommit and inside an open transaction beside a write of the
caller's own: its answer equals an independent computation (DuckDB's own SQL, networkx) both times, and the COMMIT
stores the caller's rows and the road's. Calls that can only read committed data refuse in words inside the
transaction, before changing anything, and answer as in autocommit once it has ended."""

import random

import duckdb
import networkx as nx
import pandas as pd
import pytest

from veldra_duckdb import Graph, JoinTable, Model
from veldra_duckdb import sum as vsum
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer, String

CALLER_ROWS = [(1,), (2,), (3,)]
SEEDS = [3, 11]


def _sorted(frame_or_rows):
    rows = frame_or_rows.itertuples(index=False, name=None) if isinstance(frame_or_rows, pd.DataFrame) else frame_or_rows
    return sorted(tuple(row) for row in rows)


def _random_links(rng, nodes, count):
    return sorted({(rng.randrange(1, nodes + 1), rng.randrange(1, nodes + 1)) for _ in range(count)})


# -- the roads: each declares what it needs inside the run, writes random rows and answers with the model ----------

def _declarations(model, rng):
    """Concepts, a property stored as a foreign key and a relationship stored in a join table, then a query."""
    customers = {k: f"name {rng.randrange(100)}" for k in range(1, rng.randrange(3, 7))}
    orders = [(k, rng.choice([*customers, None])) for k in range(10, 10 + rng.randrange(4, 12))]
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    order = model.Concept("Order", identify_by={"id": Integer})
    placed = model.Property(f"{order} placed by {customer:customer}")
    order.customer = placed
    order.favourite = model.Relationship(f"{order} favours {customer:favourite}")
    model.con.executemany("INSERT INTO customer VALUES (?, ?)", [list(item) for item in customers.items()])
    model.con.executemany(f'INSERT INTO "order" (id, {placed.column_name}) VALUES (?, ?)', [list(o) for o in orders])
    o = order.ref()
    answer = _sorted(model.where(o.id > 0).select(o.id, o.customer.name).to_df())
    expected = sorted((k, customers[c]) for k, c in orders if c is not None)
    return answer, expected


def _closure_rules(model, rng, bridged):
    """A recursive rule over links written in the run: the closure, as rule evaluation (or the bridge) derives it."""
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "src", "dst"))
    model.define(*[node.new(nid=k) for k in range(1, 8)])
    links = _random_links(rng, 7, 9)
    model.con.executemany("INSERT INTO edge VALUES (?, ?)", [list(link) for link in links])
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    answer = _sorted(model.con.execute("SELECT src, dst FROM reach").fetchall())
    # A node on a cycle reaches itself: networkx's closure without trivial cycles says the same.
    return answer, sorted(nx.transitive_closure(nx.DiGraph(links), reflexive=False).edges())


def _distances(model, rng):
    """Shortest distances from node 1 by a min rule over weighted links, the view bridge on."""
    model.enable_fivm_bridge = True
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.define(*[node.new(nid=k) for k in range(1, 7)])
    links = {link: float(rng.randrange(1, 9)) / 2 for link in _random_links(rng, 6, 10) if link[0] != link[1]}
    model.con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [[s, t, w] for (s, t), w in links.items()])
    a, b = node.ref(), node.ref()
    s = Float.ref("s")
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))
    answer = _sorted((k, v) for k, v in model.con.execute("SELECT nid, dist FROM node").fetchall() if v is not None)
    graph = nx.DiGraph()
    graph.add_node(1)
    graph.add_weighted_edges_from((s, t, w) for (s, t), w in links.items())
    return answer, sorted(nx.single_source_dijkstra_path_length(graph, 1).items())


def _graph_reachability(model, rng):
    """A graph declared and loaded in the run, and the pairs its reachability algorithm finds."""
    graph = Graph(model, directed=True, weighted=False)
    node = graph._node_concept
    keys = [f"n{k}" for k in range(6)]
    links = [(keys[s - 1], keys[t - 1]) for s, t in _random_links(rng, 6, 7)]
    model.define(*[graph.Node.new(id=key) for key in keys])
    model.define(*[graph.Edge.new(node.lookup(id=s), node.lookup(id=t)) for s, t in links])
    answer = _sorted(graph.reachable(full=True).to_df())
    oracle = nx.DiGraph(links)
    oracle.add_nodes_from(keys)
    return answer, sorted((s, t) for s in keys for t in nx.descendants(oracle, s) | {s})


ROADS = {
    "declarations": _declarations,
    "recursive rule": lambda model, rng: _closure_rules(model, rng, False),
    "recursive rule kept by a view": lambda model, rng: _closure_rules(model, rng, True),
    "weighted rule kept by a view": _distances,
    "graph algorithm": _graph_reachability,
}


def _run_road(road, seed, in_transaction):
    model = Model()
    try:
        con = model.con
        con.execute("CREATE TABLE caller_rows (x INTEGER)")
        if in_transaction:
            con.execute("BEGIN TRANSACTION")
        con.executemany("INSERT INTO caller_rows VALUES (?)", [list(row) for row in CALLER_ROWS])
        answer, expected = road(model, random.Random(seed))
        if in_transaction:
            con.execute("COMMIT")
        stored = con.execute("SELECT x FROM caller_rows ORDER BY x").fetchall()
        # After the transaction the registrations it held back go out, and the engine accepts them.
        con.execute("SELECT 1").fetchall()
        refused = getattr(model, "_fk_registration_failures", None)
        return answer, expected, stored, refused, vars(model).get("_pending_catalog_batch")
    finally:
        model.con.close()


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("road", list(ROADS))
def test_a_road_inside_an_open_transaction_answers_as_in_autocommit_and_its_commit_stores_everything(road, seed):
    outside = _run_road(ROADS[road], seed, False)
    inside = _run_road(ROADS[road], seed, True)
    for answer, expected, stored, refused, pending in (outside, inside):
        assert answer == expected
        assert stored == CALLER_ROWS
        assert refused is None
        assert pending is None or len(pending) == 0


# -- roads that read committed data only: refused inside a transaction ----------------------------------------------

def _transport(model, rng):
    """Uses of a route, each with a gain and a capped flow, and the problem that maximises the gains."""
    from veldra_duckdb.reasoners.prescriptive import Problem

    use = model.Concept("Use", identify_by={"id": Integer})
    use.gain = model.Property(f"{use} has {Float:gain}")
    use.flow = model.Property(f"{use} has {Float:flow}")
    model.con.executemany("INSERT INTO use (id, gain) VALUES (?, ?)",
                          [[k, float(rng.randrange(-3, 6))] for k in range(1, 6)])
    model.con.execute("SELECT 1").fetchall()

    def solve():
        problem = Problem(model)
        problem.solve_for(use.flow, lower=0, upper=10)
        problem.maximize(vsum(use.gain * use.flow))
        problem.solve()
        return problem.solve_info().objective_value, model.con.execute("SELECT id, flow FROM use ORDER BY id").fetchall()

    def change():
        model.con.execute("UPDATE use SET gain = -gain WHERE id % 2 = 1")

    def expected():
        gains = model.con.execute("SELECT gain FROM use").fetchall()
        return sum(10 * gain for (gain,) in gains if gain > 0)

    return solve, change, lambda answer: answer[0] == pytest.approx(expected())


def _foreign_key_pass(model, rng):
    """The explicit pass that registers every foreign key the model implies: both ends of a join table."""
    customer = model.Concept("Customer", identify_by={"id": Integer})
    order = model.Concept("Order", identify_by={"id": Integer})
    order.favourite = model.Relationship(f"{order} favours {customer:favourite}")
    model.con.execute("SELECT 1").fetchall()

    def register():
        model.register_fks()
        return model._fk_registration_report

    def change():
        keys = range(1, rng.randrange(2, 5))
        model.con.executemany("INSERT INTO customer VALUES (?)", [[k] for k in keys])
        model.con.executemany('INSERT INTO "order" VALUES (?)', [[k] for k in keys])
        bridge = order.favourite.prop_obj.mapped_to.table_name
        model.con.executemany(f"INSERT INTO {bridge} VALUES (?, ?)", [[k, k] for k in keys])

    return register, change, lambda report: report["registered"] == 2 and report["rejected_error"] == []


REFUSING = {
    "Problem.solve()": (_transport, r"^Problem\.solve\(\) cannot run inside an open transaction: the solver reads"),
    "Model.register_fks()": (_foreign_key_pass,
                             r"^Model\.register_fks\(\) cannot run inside an open transaction: the engine checks"),
}


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("call", list(REFUSING))
def test_a_call_that_reads_committed_data_refuses_inside_a_transaction_and_leaves_it_whole(call, seed):
    prepare, message = REFUSING[call]
    model = Model()
    try:
        con = model.con
        con.execute("CREATE TABLE caller_rows (x INTEGER)")
        run, change, correct = prepare(model, random.Random(seed))
        con.execute("BEGIN TRANSACTION")
        con.executemany("INSERT INTO caller_rows VALUES (?)", [list(row) for row in CALLER_ROWS])
        change()
        before = con.execute("SELECT * FROM duckdb_tables() ORDER BY ALL").fetchall()
        with pytest.raises(RuntimeError, match=message):
            run()
        assert con.execute("SELECT * FROM duckdb_tables() ORDER BY ALL").fetchall() == before
        con.execute("COMMIT")
        assert con.execute("SELECT x FROM caller_rows ORDER BY x").fetchall() == CALLER_ROWS
        assert correct(run())  # after the commit the engine reads what the transaction wrote
    finally:
        model.con.close()


def test_a_call_inside_a_transaction_already_aborted_refuses_too():
    model = Model()
    try:
        run, _, _ = _transport(model, random.Random(1))
        model.con.execute("BEGIN TRANSACTION")
        with pytest.raises(duckdb.Error):
            model.con.execute("SELECT CAST('x' AS INTEGER)").fetchall()
        with pytest.raises(RuntimeError, match=r"cannot run inside an open transaction"):
            run()
        model.con.execute("ROLLBACK")
        assert run()[1] != []
    finally:
        model.con.close()
