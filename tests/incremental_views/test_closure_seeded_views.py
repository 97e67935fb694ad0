"""A reachability rule kept as a view is built the first time from DuckDB's own recursive closure, and the engine's
view is loaded with that closure instead of deriving it. Checked here: the relation, and the engine's view itself,
equal an independent oracle (networkx, and DuckDB's WITH RECURSIVE over a copy of the links in a database of its
own) right after the first build and after every one of a run of random writes (inserts, deletes, updates, views
switched off and on); and the engine's load call refuses what it cannot take."""

import random

import duckdb
import networkx as nx
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.types import Integer

from view_support import view_rows

NODES = range(1, 8)  # links may also name 8 and 9, which are no node: such a link joins nothing
VIEW = "__fivm__reach"


def _networkx_closure(links):
    graph = nx.DiGraph()
    graph.add_edges_from((s, t) for s, t in links if s in NODES and t in NODES)
    pairs = {(s, t) for s in graph for t in nx.descendants(graph, s)}
    pairs |= {(s, s) for s in graph if any(nx.has_path(graph, t, s) for t in graph.successors(s))}
    return sorted(pairs)


def _recursive_cte_closure(links):
    """The closure by WITH RECURSIVE over a copy of the links, in a database that shares nothing with the model."""
    con = duckdb.connect()
    try:
        con.execute("CREATE TABLE node(nid BIGINT); CREATE TABLE link(s BIGINT, t BIGINT)")
        con.execute("INSERT INTO node SELECT unnest(?)", [list(NODES)])
        if len(links) > 0:
            con.executemany("INSERT INTO link VALUES (?, ?)", [list(pair) for pair in links])
        return sorted(con.execute(
            "WITH RECURSIVE r(s, t) AS (SELECT l.s, l.t FROM link l JOIN node a ON a.nid = l.s JOIN node b ON "
            "b.nid = l.t UNION SELECT r.s, l.t FROM r JOIN link l ON l.s = r.t JOIN node c ON c.nid = l.t) "
            "SELECT s, t FROM r").fetchall())
    finally:
        con.close()


def _reach_model(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "s", "t"))
    model.con.execute("INSERT INTO node SELECT unnest(?)", [list(NODES)])
    return node


def _declare_rules(model, node, nonlinear):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    if nonlinear:
        model.where(node.reach(a, b), node.reach(b, c)).define(node.reach(a, c))
    else:
        model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))


def _relation(model):
    return sorted(model.con.execute("SELECT s, t FROM reach").fetchall())


def _links(model):
    return sorted(model.con.execute("SELECT src, dst FROM edge").fetchall())


def _random_step(rng, model):
    """One random write to the links, or the views switched off or on; the text of what it did."""
    con = model.con
    links = _links(model)
    kind = rng.choice(["insert", "insert", "inserts", "delete", "delete", "update", "views"])
    if kind == "insert" or (len(links) == 0 and kind in ("delete", "update")):
        s, t = rng.randint(1, 9), rng.randint(1, 9)
        con.execute("INSERT INTO edge SELECT ?, ? WHERE NOT EXISTS (SELECT 1 FROM edge WHERE src = ? AND dst = ?)",
                    [s, t, s, t])
        return f"insert {s}->{t}"
    if kind == "inserts":
        fresh = sorted({(rng.randint(1, 9), rng.randint(1, 9)) for _ in range(3)} - set(links))
        if len(fresh) > 0:
            con.execute("INSERT INTO edge VALUES " + ", ".join(f"({s}, {t})" for s, t in fresh))
        return f"insert {fresh}"
    if kind == "delete":
        s, t = rng.choice(links)
        con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", [s, t])
        return f"delete {s}->{t}"
    if kind == "update":
        s, t = rng.choice(links)
        moved = rng.randint(1, 9)
        if (s, moved) in links:
            return "no update"
        con.execute("UPDATE edge SET dst = ? WHERE src = ? AND dst = ?", [moved, s, t])
        return f"update {s}->{t} to {s}->{moved}"
    model.enable_fivm_bridge = not model.enable_fivm_bridge
    return f"views {'on' if model.enable_fivm_bridge else 'off'}"


@pytest.mark.parametrize("nonlinear", [False, True], ids=["reach then link", "reach then reach"])
@pytest.mark.parametrize("seed", [*range(6), "chain"])
def test_a_view_built_from_the_sql_closure_follows_random_writes(model, seed, nonlinear):
    rng = random.Random(seed)
    node = _reach_model(model)
    if seed == "chain":  # long paths: a closure that joins its own new pairs with each other alone misses some
        first = [(k, k + 1) for k in range(1, 7)]
    else:
        first = sorted({(rng.randint(1, 9), rng.randint(1, 9)) for _ in range(rng.randint(0, 12))})
    if len(first) > 0:
        model.con.execute("INSERT INTO edge VALUES " + ", ".join(f"({s}, {t})" for s, t in first))
    model.enable_fivm_bridge = True
    _declare_rules(model, node, nonlinear)
    done = ["first build"]
    for step in range(14):
        links = _links(model)
        expected = _networkx_closure(links)
        assert expected == _recursive_cte_closure(links)
        assert _relation(model) == expected, (seed, done)
        if step == 0:
            assert model._fivm_bridge_registered == {VIEW}
        if VIEW in model._fivm_bridge_registered:  # the engine follows the writes while it keeps the view
            assert view_rows(model.con, VIEW) == expected, (seed, done)
        done.append(_random_step(rng, model))


def test_writes_while_views_are_off_reach_the_relation_once_they_are_on_again(model):
    node = _reach_model(model)
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    model.enable_fivm_bridge = True
    _declare_rules(model, node, nonlinear=False)
    assert _relation(model) == _networkx_closure(_links(model))
    model.enable_fivm_bridge = False
    model.con.execute("INSERT INTO edge VALUES (3, 4)")
    assert _relation(model) == _networkx_closure(_links(model))  # rule evaluation writes (1, 4), (2, 4), (3, 4)
    model.enable_fivm_bridge = True
    model.con.execute("DELETE FROM edge WHERE src = 1")
    assert _relation(model) == _networkx_closure(_links(model))
    assert view_rows(model.con, VIEW) == _networkx_closure(_links(model))


def test_a_view_built_over_rows_rule_evaluation_wrote_keeps_only_what_its_rules_derive(model):
    node = _reach_model(model)
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 4)")
    _declare_rules(model, node, nonlinear=False)
    assert _relation(model) == _networkx_closure(_links(model))  # written by rule evaluation, views off
    model.con.execute("DELETE FROM edge WHERE src = 3")
    model.con.execute("INSERT INTO edge VALUES (4, 1)")
    model.enable_fivm_bridge = True
    expected = _networkx_closure(_links(model))
    assert _relation(model) == expected
    assert view_rows(model.con, VIEW) == expected
    recorded = sorted(model.con.execute("SELECT s, t FROM vesk_rule_derived_reach").fetchall())
    assert recorded == expected
    model.con.execute("DELETE FROM edge WHERE src = 1")
    assert _relation(model) == _networkx_closure(_links(model))


# -- the engine's load call ----------------------------------------------------------------------------------------


def _create(con, view, key_type="BIGINT", other_type=None, semiring="boolean"):
    other_type = other_type or key_type
    con.execute(f"CREATE TABLE edge(src {key_type}, dst {other_type}, note VARCHAR)")
    rules = [f"SELECT r.src, e.dst FROM {view} AS r JOIN edge AS e ON r.dst = e.src",
             "SELECT e.src, e.dst FROM edge AS e"]
    con.execute("SELECT vesk_create_incremental_view_recursive(?, ?, CAST(? AS VARCHAR[]), ?)",
                [view, f'"src" {key_type}, "dst" {other_type}', rules, semiring]).fetchall()


def _load(con, view, table, rows):
    return [row[0] for row in con.execute(
        "SELECT vesk_fivm_load(?, ?, CAST(v AS VARCHAR[])) FROM (SELECT unnest(?) AS v)",
        [view, table, [[None if value is None else str(value) for value in row] for row in rows]]).fetchall()]


LOADABLE = [
    ("BIGINT keys", "BIGINT", None, "boolean", True),
    ("text keys", "VARCHAR", None, "boolean", True),
    ("keys of two kinds", "BIGINT", "VARCHAR", "boolean", False),
    ("floating keys", "DOUBLE", None, "boolean", False),
    ("a counting view", "BIGINT", None, "natural", False),
]


@pytest.mark.parametrize("key_type, other_type, semiring, accepted",
                         [case[1:] for case in LOADABLE], ids=[case[0] for case in LOADABLE])
def test_which_views_take_rows_computed_elsewhere(model, key_type, other_type, semiring, accepted):
    con = model.con._con
    _create(con, "reach", key_type, other_type, semiring)
    assert con.execute("SELECT vesk_fivm_loadable('reach')").fetchone()[0] is accepted
    if not accepted:
        with pytest.raises(duckdb.Error, match="not loaded with rows computed elsewhere|only a Boolean view"):
            _load(con, "reach", "reach", [(1, 2)])
        assert view_rows(con, "reach") == []


def test_a_loaded_view_follows_deletes_of_duplicate_rows_and_of_its_links(model):
    con = model.con._con
    _create(con, "reach")
    # Two rows give the link 1->2 (they differ in a column no rule reads): it stays until both are gone.
    rows = [(1, 2, "a"), (1, 2, "b"), (2, 3, None), (3, 1, "c"), (5, 5, None)]
    assert _load(con, "reach", "edge", rows) == [True] * len(rows)
    closure = [(a, b) for a in (1, 2, 3) for b in (1, 2, 3)] + [(5, 5)]
    assert _load(con, "reach", "reach", closure) == [True] * len(closure)
    assert _load(con, "reach", "other_table", [(1,)]) == [False]
    assert view_rows(con, "reach") == sorted(closure)

    def delete(row):
        con.execute("SELECT vesk_fivm_propagate('reach', 'edge', -1, CAST(? AS VARCHAR[]), 'true')",
                    [[None if value is None else str(value) for value in row]]).fetchall()

    delete((1, 2, "a"))
    assert view_rows(con, "reach") == sorted(closure)
    delete((1, 2, "b"))
    assert view_rows(con, "reach") == sorted([(2, 3), (2, 1), (3, 1), (5, 5)])
    delete((5, 5, None))
    assert view_rows(con, "reach") == sorted([(2, 3), (2, 1), (3, 1)])


def test_a_load_with_a_bad_value_loads_nothing_of_its_rows(model):
    con = model.con._con
    _create(con, "reach")
    with pytest.raises(duckdb.Error, match="values for table 'edge'"):
        _load(con, "reach", "edge", [(1, 2, "a"), (2, 3)])
    with pytest.raises(duckdb.Error, match="not an integer"):
        _load(con, "reach", "reach", [(1, 2), ("x", 3)])
    assert view_rows(con, "reach") == []
    with pytest.raises(duckdb.Error, match="no incremental view"):
        _load(con, "missing", "edge", [(1, 2, "a")])


def test_loads_of_several_tables_in_one_statement_fill_each_of_them_whole(model):
    """Loads into the view's base table and into its contents run side by side, each table over more than one row
    group, so several threads fill the same relation too: every row reaches its own relation, as the view's rows
    and its following of deletes show."""
    con = model.con._con
    con.execute("SET threads = 8")
    _create(con, "reach")
    chains = 42_000  # chains of two links, 3k+1 -> 3k+2 -> 3k+3, each link in two rows that differ in the note
    con.execute(f"INSERT INTO edge SELECT 3 * i + k + 1, 3 * i + k + 2, n FROM range({chains}) t(i), range(2) u(k), "
                "(VALUES ('a'), ('b')) v(n)")
    con.execute(f"CREATE TABLE pairs AS SELECT 3 * i + 1 AS src, 3 * i + 2 + k AS dst FROM range({chains}) t(i), "
                f"range(2) u(k) UNION ALL SELECT 3 * i + 2, 3 * i + 3 FROM range({chains}) t(i)")
    loaded = con.execute(
        "SELECT count(*), bool_and(loaded) FROM (SELECT vesk_fivm_load('reach', 'edge', [CAST(src AS VARCHAR), "
        "CAST(dst AS VARCHAR), note]) AS loaded FROM edge UNION ALL SELECT vesk_fivm_load('reach', 'reach', "
        "[CAST(src AS VARCHAR), CAST(dst AS VARCHAR)]) FROM pairs)").fetchone()
    assert loaded == (4 * chains + 3 * chains, True)
    expected = sorted(con.execute("SELECT src, dst FROM pairs").fetchall())
    assert view_rows(con, "reach") == expected

    def delete(rows):
        con.execute("SELECT vesk_fivm_propagate('reach', 'edge', -1, CAST(v AS VARCHAR[]), 'true') "
                    "FROM (SELECT unnest(?) AS v)", [[[str(s), str(t), note] for s, t, note in rows]]).fetchall()

    # Both rows of a link must go for its pairs to go: the second row of each was loaded into the table's counts.
    thinned = range(0, chains, 7)
    delete([(3 * i + 2, 3 * i + 3, "a") for i in thinned])
    assert view_rows(con, "reach") == expected
    delete([(3 * i + 2, 3 * i + 3, "b") for i in thinned[::2]])
    gone = {(3 * i + s, 3 * i + 3) for i in thinned[::2] for s in (1, 2)}
    assert view_rows(con, "reach") == sorted(set(expected) - gone)
