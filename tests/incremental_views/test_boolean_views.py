"""Boolean incremental views kept in step with their base table, checked against DuckDB's recursive queries."""

import pandas as pd
import pytest

from veldra_duckdb.fivm import fivm_bulk_load

from view_support import create_reach, reachability, view_rows

# Each case: statements run through the model's connection, one at a time, on a table edge(src, dst).
WRITE_CASES = {
    "single inserts": [("INSERT INTO edge VALUES (1, 2)", None), ("INSERT INTO edge (dst, src) VALUES (3, 2)", None)],
    "multi-row insert": [("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 1), (5, 6)", None)],
    "parameters": [("INSERT INTO edge VALUES (?, ?)", [1, 2]), ("INSERT INTO edge VALUES (?, ?)", [2, 4])],
    "insert select": [("INSERT INTO edge SELECT i, i + 1 FROM range(1, 6) t(i)", None)],
    "delete breaks a cycle": [
        ("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 1), (3, 4)", None),
        ("DELETE FROM edge WHERE src = 3 AND dst = 1", None),
    ],
    "delete by range": [
        ("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 4), (4, 5)", None),
        ("DELETE FROM edge WHERE src >= 3", None),
    ],
    "update moves edges": [
        ("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 4), (7, 8)", None),
        ("UPDATE edge SET dst = 7 WHERE src = 2", None),
        ("UPDATE edge SET src = src + 10 WHERE dst = 4", None),
    ],
    "duplicate rows then one delete": [
        ("INSERT INTO edge VALUES (1, 2), (1, 2), (2, 3)", None),
        ("DELETE FROM edge WHERE src = 1", None),
    ],
    "frame": [("INSERT INTO edge SELECT * FROM frame", None), ("DELETE FROM edge WHERE dst = 3", None)],
}


@pytest.mark.parametrize("steps", WRITE_CASES.values(), ids=WRITE_CASES.keys())
def test_reachability_follows_every_write(model, steps):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    con.register("frame", pd.DataFrame({"src": [1, 2, 3], "dst": [2, 3, 4]}))
    for sql, params in steps:
        con.execute(sql, params) if params is not None else con.execute(sql)
        assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst"), sql
    assert getattr(model, "fivm_propagation_failures", None) is None


def test_executemany_and_bulk_load_seed_the_view(model):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    con.execute("INSERT INTO edge VALUES (10, 11), (11, 12)")
    create_reach(con, "reach", "edge", "src", "dst")
    assert view_rows(con, "reach") == []
    assert fivm_bulk_load(con, "reach", "edge") == 2
    con.executemany("INSERT INTO edge VALUES (?, ?)", [[12, 13], [13, 10]])
    assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst")
    assert len(view_rows(con, "reach")) == 16


@pytest.mark.parametrize(
    "key_type, inserted, deleted_where",
    [
        ("DOUBLE", "(1.50, 2.0), (2, 3.25)", "src = 1.5"),
        ("VARCHAR", "('a b', 'c''d'), ('c''d', ' e')", "src = 'a b'"),
        ("BOOLEAN", "(true, false), (false, true)", "src = true"),
        ("DATE", "('2024-01-02', '2024-03-04'), ('2024-03-04', '2025-01-01')", "src = DATE '2024-01-02'"),
        ("DECIMAL(9,2)", "(1.5, 2.25), (2.25, 3)", "src = 1.50"),
        ("FLOAT", "(0.1, 0.2), (0.2, 0.3)", "src = CAST(0.1 AS FLOAT)"),
        ("TIMESTAMP", "('2024-01-02T03:04:05.120', '2024-01-02 04:00:00'), ('2024-01-02 04:00:00', '2025-01-01')",
         "src = TIMESTAMP '2024-01-02 03:04:05.12'"),
    ],
)
def test_retraction_matches_assertion_across_renderings(model, key_type, inserted, deleted_where):
    """Rows asserted from statement text are retracted from RETURNING rows, whatever the column's type."""
    con = model.con
    con.execute(f"CREATE TABLE edge(src {key_type}, dst {key_type})")
    create_reach(con, "reach", "edge", "src", "dst", key_type)
    con.execute(f"INSERT INTO edge VALUES {inserted}")
    assert len(view_rows(con, "reach")) == len(reachability(con, "edge", "src", "dst")) > 0
    con.execute(f"DELETE FROM edge WHERE {deleted_where}")
    assert len(view_rows(con, "reach")) == len(reachability(con, "edge", "src", "dst"))
    con.execute("DELETE FROM edge")
    assert view_rows(con, "reach") == []


def test_hostile_names_reach_the_view(model):
    con = model.con
    table, source, target, view = 'ed"ge tab', "fr om", 'to"x', 're"ach view'
    con.execute('CREATE TABLE "ed""ge tab"("fr om" INTEGER, "to""x" INTEGER, note VARCHAR)')
    con.execute("""INSERT INTO "ed""ge tab" VALUES (1, 2, 'x'), (2, 3, 'y'), (2, 3, 'z')""")
    create_reach(con, view, table, source, target)
    assert fivm_bulk_load(con, view, table) == 3
    assert view_rows(con, view) == reachability(con, table, source, target) == [(1, 2), (1, 3), (2, 3)]
    # One of two whole rows giving the same edge goes: the edge stays.
    con.execute("SELECT vesk_fivm_propagate(?, ?, -1, ['2', '3', 'y'], 'true')", [view, table]).fetchall()
    assert view_rows(con, view) == [(1, 2), (1, 3), (2, 3)]
    con.execute("SELECT vesk_fivm_propagate(?, ?, -1, ['2', '3', 'z'], 'true')", [view, table]).fetchall()
    assert view_rows(con, view) == [(1, 2)]


def test_views_outlive_a_catalog_clear_and_a_create_replaces(model):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    con.execute("SELECT vesk_clear_catalog()").fetchall()
    assert view_rows(con, "reach") == [(1, 2), (1, 3), (2, 3)]
    assert con.execute("SELECT vesk_fivm_boolean_views_for_table('EDGE')").fetchone()[0] == ["reach"]
    create_reach(con, "REACH", "edge", "src", "dst")
    assert view_rows(con, "reach") == []


def test_retracting_an_absent_row_is_ignored(model):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    for op, row in [(-1, ["1", "2"]), (1, ["1", "2"]), (1, ["1", "2"]), (-1, ["5", "6"])]:
        con.execute("SELECT vesk_fivm_propagate('reach', 'edge', ?, ?, 'true', false)", [op, row]).fetchall()
    assert view_rows(con, "reach") == [(1, 2)]


def test_a_second_model_on_the_same_database_shares_the_views(tmp_path, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.setenv("VESK_DB_PATH", str(tmp_path / "shared.duckdb"))
    first = Model()
    second = Model()
    try:
        first.con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
        create_reach(first.con, "reach", "edge", "src", "dst")
        second.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
        first.con.execute("DELETE FROM edge WHERE src = 2")
        assert view_rows(second.con, "reach") == view_rows(first.con, "reach") == [(1, 2)]
    finally:
        second.con.close()
        first.con.close()


@pytest.mark.parametrize("by_method", [False, True], ids=["statements", "methods"])
@pytest.mark.parametrize("end, kept", [("rollback", False), ("commit", True)])
def test_a_transaction_end_leaves_the_view_equal_to_its_table(model, by_method, end, kept):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    before = view_rows(con, "reach")
    con.begin() if by_method else con.execute("BEGIN TRANSACTION")
    con.execute("INSERT INTO edge VALUES (3, 4), (1, 2)")
    con.execute("DELETE FROM edge WHERE src = 2")
    con.execute("UPDATE edge SET dst = 9 WHERE src = 3")
    getattr(con, end)() if by_method else con.execute(end.upper() + ";")
    assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst")
    assert (view_rows(con, "reach") == before) is not kept
    con.execute("INSERT INTO edge VALUES (9, 10)")
    assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst")


def test_deleting_edges_of_a_cyclic_graph_one_by_one(model):
    """Each deletion removes exactly the paths that no other derivation still gives (cycles included)."""
    import random

    rng = random.Random(7)
    edges = sorted({(rng.randrange(8), rng.randrange(8)) for _ in range(30)})
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    con.executemany("INSERT INTO edge VALUES (?, ?)", [list(edge) for edge in edges])
    assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst")
    rng.shuffle(edges)
    for src, dst in edges:
        con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", [src, dst])
        assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst"), (src, dst)


def test_a_view_that_reads_itself_twice(model):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    con.execute("""SELECT vesk_create_incremental_view_recursive('reach', '"src" INTEGER, "dst" INTEGER',
                   'SELECT a.src, b.dst FROM reach a, reach b WHERE a.dst = b.src', 'boolean')""").fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', 'SELECT e.src, e.dst FROM edge e')").fetchall()
    con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 4), (4, 5), (5, 2)")
    assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst")
    con.execute("DELETE FROM edge WHERE src = 5")
    assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst")


@pytest.mark.parametrize("seed", [3, 11, 29])
def test_rows_given_as_one_set_derive_what_networkx_reaches(model, seed):
    """Rows that reach a view in one statement are stored together and derive together: the rules here read the
    node table twice (a link counts only between listed nodes) and the link table has a column they do not read,
    so that a link given twice, or with two labels, counts once. Seeded across several chunks, then a set mixing
    present and new links and nodes, then deletions; after each, the view equals networkx's closure."""
    import random

    import networkx as nx

    rng = random.Random(seed)
    con = model.con
    con.execute("CREATE TABLE node(id INTEGER)")
    con.execute("CREATE TABLE link(src INTEGER, dst INTEGER, label VARCHAR)")
    nodes = 3600  # sparse enough that the closure stays small: about 0.7 links leave a node
    listed = set(rng.sample(range(nodes), nodes - 40))
    links = [(rng.randrange(nodes), rng.randrange(nodes), rng.choice("ab")) for _ in range(2500)]
    links += links[:300]
    recursive = ("SELECT a.id, c.id FROM node a JOIN reach r ON r.src = a.id JOIN node b ON r.dst = b.id "
                 "JOIN link l ON l.src = b.id JOIN node c ON l.dst = c.id")
    base = "SELECT a.id, b.id FROM node a JOIN link l ON l.src = a.id JOIN node b ON l.dst = b.id"
    con.execute("SELECT vesk_create_incremental_view_recursive('reach', '\"src\" INTEGER, \"dst\" INTEGER', ?, "
                "'boolean')", [recursive]).fetchall()
    con.execute("SELECT vesk_add_incremental_view_rule('reach', ?)", [base]).fetchall()

    raw = con._con  # the seeding rows reach the view through fivm_bulk_load, not through the written rows
    raw.execute("INSERT INTO node SELECT unnest(?)", [sorted(listed)])
    raw.execute("INSERT INTO link SELECT unnest(?), unnest(?), unnest(?)",
                [[s for s, _, _ in links], [d for _, d, _ in links], [x for _, _, x in links]])

    def closure():
        rows = con.execute("SELECT DISTINCT l.src, l.dst FROM link l JOIN node a ON a.id = l.src "
                           "JOIN node b ON b.id = l.dst").fetchall()
        graph = nx.DiGraph(rows)
        pairs = []
        for s in graph:
            reached = nx.descendants(graph, s)
            on_a_cycle = any(p == s or p in reached for p in graph.predecessors(s))
            pairs += [(s, d) for d in reached | ({s} if on_a_cycle else set())]
        return sorted(pairs)

    assert fivm_bulk_load(con, "reach", "node") == len(listed)
    assert fivm_bulk_load(con, "reach", "link") == len(links)
    expected = closure()
    assert view_rows(con, "reach") == expected
    assert len(expected) > len(links)
    more = links[::7] + [(s, d, "z") for s, d, _ in links[1::11]]
    more += [(rng.randrange(nodes), rng.randrange(nodes), "c") for _ in range(150)]
    con.execute("INSERT INTO link SELECT unnest(?), unnest(?), unnest(?)",
                [[s for s, _, _ in more], [d for _, d, _ in more], [x for _, _, x in more]])
    con.execute("INSERT INTO node SELECT unnest(?)", [sorted(set(range(nodes)) - listed)])
    assert view_rows(con, "reach") == closure()
    con.execute("DELETE FROM link WHERE label = 'a' AND src % 5 = 0")
    con.execute("DELETE FROM node WHERE id % 97 = 1")
    assert view_rows(con, "reach") == closure()
