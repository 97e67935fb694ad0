"""The changes a view remembers: what `vesk_fivm_view_delta` hands out equals the difference between the view's
rows before and after the writes since its last read, and reading it forgets them. Relations kept as views are
written back from those changes only, and still equal rule evaluation and networkx after random writes and
rollbacks."""

import random

import duckdb
import networkx as nx
import pytest

from veldra_duckdb.fivm import fivm_bulk_load

from test_bridged_rules import (_closure_of, _closure_rules, _dijkstra, _distance_model, _distance_rules,
                                _distances, _edges, _reach_model, _reach_rows, _sorted_rows)
from view_support import create_reach


def _whole(con, view):
    """The view's rows as {row: payload}."""
    return {tuple(row[:-1]): row[-1] for row in con.execute("SELECT * FROM vesk_fivm_view(?)", [view]).fetchall()}


def _delta(con, view):
    return sorted(tuple(row) for row in con.execute("SELECT * FROM vesk_fivm_view_delta(?)", [view]).fetchall())


def _difference(before, after):
    """What a reader holding `before` must do to hold `after`: (row..., payload, sign) in the delta's form."""
    added = [(*row, payload, 1) for row, payload in after.items() if before.get(row) != payload]
    removed = [(*row, payload, -1) for row, payload in before.items() if row not in after]
    return sorted(added + removed)


def _propagate(con, view, table, op, values, payload):
    con.execute("SELECT vesk_fivm_propagate(?, ?, ?, ?, ?, false)",
                [view, table, op, [str(v) for v in values], payload]).fetchall()


@pytest.fixture
def con(model):
    return model.con


def test_reading_changes_of_a_view_that_keeps_none_is_refused(con):
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    with pytest.raises(duckdb.Error, match="keeps no changes; call vesk_fivm_view_track"):
        con.execute("SELECT * FROM vesk_fivm_view_delta('reach')").fetchall()


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_boolean_changes_are_the_difference_since_the_last_read(con, seed):
    rng = random.Random(seed)
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    edges = {(rng.randrange(8), rng.randrange(8)) for _ in range(10)}
    con.executemany("INSERT INTO edge VALUES (?, ?)", [list(e) for e in edges])
    fivm_bulk_load(con, "reach", "edge")
    con.execute("SELECT vesk_fivm_view_track('reach')").fetchall()
    assert _delta(con, "reach") == []
    before = _whole(con, "reach")
    for step in range(12):
        for _ in range(rng.randrange(1, 4)):
            if len(edges) > 0 and rng.random() < 0.5:
                edge = rng.choice(sorted(edges))
                edges.discard(edge)
                _propagate(con, "reach", "edge", -1, edge, "true")
            else:
                edge = (rng.randrange(8), rng.randrange(8))
                if edge not in edges:
                    edges.add(edge)
                    _propagate(con, "reach", "edge", 1, edge, "true")
        after = _whole(con, "reach")
        assert sorted(after) == _closure_of(edges)
        assert _delta(con, "reach") == _difference(before, after), step
        assert _delta(con, "reach") == []  # read once, then forgotten
        before = after


def test_weighted_changes_carry_new_payloads_and_survive_a_recomputation(con):
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER, w DOUBLE)")
    con.execute("""SELECT vesk_create_incremental_view_recursive('dist', '"nid" INTEGER',
                   'SELECT e.dst FROM dist AS p JOIN edge AS e ON e.src = p.nid', 'tropical')""").fetchall()
    _propagate(con, "dist", "dist", 1, [1], "0")
    con.execute("SELECT vesk_fivm_view_track('dist')").fetchall()
    steps = [
        (1, [1, 2, 1.0]), (1, [2, 3, 1.0]), (1, [1, 3, 5.0]),  # 3 first at 5, then at 2
        (1, [1, 3, 0.5]),                                         # the same key again: a new weight
        (-1, [1, 3, 0.5]),                                        # a tropical deletion recomputes the view
        (-1, [1, 2, 1.0]),
    ]
    graph = nx.DiGraph()
    before = _whole(con, "dist")
    for op, (s, t, w) in steps:
        _propagate(con, "dist", "edge", op, [s, t, w], str(w))
        if op > 0:
            graph.add_edge(s, t, weight=w)
        else:
            graph.remove_edge(s, t)
        after = _whole(con, "dist")
        graph.add_node(1)
        assert after == pytest.approx({(k,): v for k, v in nx.single_source_dijkstra_path_length(graph, 1).items()})
        assert _delta(con, "dist") == _difference(before, after)
        before = after


# -- relations written back from the changes -----------------------------------------------------------------------


def _reach_table(model):
    return _sorted_rows(model, 'SELECT "s""rc", tgt FROM reach')


def _random_edge_write(model, rng):
    """One insert, delete or update of the edge table (keyed by both ends), as raw SQL through the connection."""
    edges = _edges(model)
    missing = [(s, t) for s in range(1, 8) for t in range(1, 8) if (s, t) not in edges]
    choice = rng.random()
    if choice < 0.45 or len(edges) == 0:
        model.con.execute("INSERT INTO edge VALUES (?, ?)", list(rng.choice(missing)))
    elif choice < 0.8:
        model.con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", list(rng.choice(edges)))
    else:
        s, t = rng.choice(edges)
        free = [d for d in range(1, 8) if (s, d) not in edges]
        if len(free) > 0:
            model.con.execute("UPDATE edge SET dst = ? WHERE src = ? AND dst = ?", [rng.choice(free), s, t])


def _queried_distances(model, node):
    """The distances as a query of the model reads them (which brings the relation up to date)."""
    x = node.ref()
    rows = model.where(x.dist >= 0).select(x.nid, x.dist).to_df().itertuples(index=False, name=None)
    return dict(rows)


@pytest.mark.parametrize("seed", [7, 8])
def test_reachability_written_back_from_changes_equals_evaluation_and_networkx(model, seed):
    from veldra_duckdb.model import Model

    plain = Model()
    try:
        nodes = [_reach_model(m, bridged) for m, bridged in ((model, True), (plain, False))]
        for m, node in zip((model, plain), nodes):
            m.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 4), (5, 6)")
            _closure_rules(m, node)
        for step in range(25):
            rolled_back = step % 6 == 5
            for m, node in zip((model, plain), nodes):
                rng = random.Random(step * 1000 + seed)  # the same writes on both models
                if rolled_back:
                    m.con.execute("BEGIN TRANSACTION")
                    _random_edge_write(m, rng)
                    _reach_rows(m, node)  # brought up to date inside the transaction, which is then undone
                    m.con.execute("ROLLBACK")
                _random_edge_write(m, rng)
                _random_edge_write(m, rng)
            assert _edges(model) == _edges(plain)
            expected = _closure_of(_edges(model))
            assert _reach_rows(model, nodes[0]) == _reach_rows(plain, nodes[1]) == expected, step
            assert _reach_table(model) == expected, step
            assert _delta(model.con, "__fivm__reach") == []
        assert model._fivm_bridge_registered == {"__fivm__reach"}
    finally:
        plain.con.close()


def test_distances_written_back_from_changes_equal_evaluation_and_dijkstra(model):
    from veldra_duckdb.model import Model

    plain = Model()
    try:
        nodes = [_distance_model(m, bridged) for m, bridged in ((model, True), (plain, False))]
        for m, node in zip((model, plain), nodes):
            m.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0)")
            _distance_rules(m, node)
        rng = random.Random(11)
        for step in range(20):
            s, t, w = rng.randrange(1, 8), rng.randrange(1, 8), rng.choice([0.25, 0.5, 1.0, 3.0])
            writes = [("INSERT INTO edge VALUES (?, ?, ?)", [s, t, w]),
                      ("DELETE FROM edge WHERE src = ? AND dst = ?", [s, t]),
                      ("UPDATE edge SET w = ? WHERE src = ?", [w, s])]
            sql, params = writes[step % 3]
            for m, node in zip((model, plain), nodes):
                if step % 7 == 6:
                    m.con.execute("BEGIN TRANSACTION")
                    m.con.execute("UPDATE edge SET w = 0.01")
                    _queried_distances(m, node)  # brought up to date inside the transaction, which is undone
                    m.con.execute("ROLLBACK")
                m.con.execute(sql, params)
            bridged = _queried_distances(model, nodes[0])
            assert bridged == pytest.approx(_queried_distances(plain, nodes[1])), step
            assert bridged == pytest.approx(_dijkstra(model)), step
            assert _distances(model) == pytest.approx(bridged), step
            assert _delta(model.con, "__fivm__node__dist") == []
        assert model._fivm_bridge_registered == {"__fivm__node__dist"}
    finally:
        plain.con.close()
