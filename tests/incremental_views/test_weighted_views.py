"""Weighted incremental views: shortest distances (tropical) and path sums (real), against DuckDB's own SQL."""

import pytest

from view_support import view_rows

# The table writes here are propagated by hand, with their weights; the proxy's note that a plain write
# carries no weight is expected.
pytestmark = pytest.mark.filterwarnings("ignore:vesk. F-IVM view:RuntimeWarning")

DIST_RULE = 'SELECT e."b" FROM "dist" AS d JOIN "w" AS e ON d."id" = e."a"'


def propagate(con, view, table, op, values, payload):
    con.execute("SELECT vesk_fivm_propagate(?, ?, ?, ?, ?)", [view, table, op, values, str(payload)]).fetchall()


def write_edge(con, view, op, a, b, weight):
    """The write to table w and its propagation, as the proxy sends it (an update sends only the new row)."""
    if op == 1:
        con.execute("INSERT OR REPLACE INTO w VALUES (?, ?, ?)", [a, b, weight])
    else:
        con.execute("DELETE FROM w WHERE a = ? AND b = ?", [a, b])
    propagate(con, view, "w", op, [a, b, str(weight)], weight)


def shortest(con, source):
    """Shortest distances from `source` by a recursive query over every path of at most 8 edges."""
    return sorted(con.execute(
        "WITH RECURSIVE p(id, d, n) AS (SELECT ?, CAST(0 AS DOUBLE), 0 UNION ALL "
        "SELECT w.b, p.d + w.w, p.n + 1 FROM p JOIN w ON p.id = w.a WHERE p.n < 8) "
        "SELECT id, min(d) FROM p GROUP BY id", [source]).fetchall())


def dist_rows(con):
    return sorted(tuple(row) for row in con.execute("SELECT * FROM vesk_fivm_view('dist')").fetchall())


@pytest.fixture
def weighted(model):
    con = model.con
    con.execute("CREATE TABLE w(a VARCHAR, b VARCHAR, w DOUBLE, PRIMARY KEY (a, b))")
    con.execute("""SELECT vesk_create_incremental_view_recursive('dist', '"id" VARCHAR', ?, 'tropical')""",
                [DIST_RULE]).fetchall()
    propagate(con, "dist", "dist", 1, ["A"], 0.0)
    return con


STEPS = [
    (1, "A", "B", 4.0), (1, "B", "C", 1.0), (1, "A", "C", 7.0), (1, "C", "D", 2.0), (1, "D", "B", 1.0),
    (1, "A", "C", 2.0),   # cheaper
    (1, "A", "C", 9.0),   # dearer: the old path must be forgotten
    (-1, "B", "C", 0.0),  # the only cheap way to C goes
    (1, "C", "A", 1.0),   # a cycle back to the source
    (-1, "A", "B", 0.0),
]


def test_shortest_distance_follows_weight_changes_and_deletions(weighted):
    con = weighted
    for step in STEPS:
        write_edge(con, "dist", *step)
        assert dist_rows(con) == shortest(con, "A"), step


def test_seeds_are_idempotent_and_a_real_view_sums_paths(model):
    con = model.con
    con.execute("CREATE TABLE w(a VARCHAR, b VARCHAR, w DOUBLE)")
    con.execute("""SELECT vesk_create_incremental_view_recursive('paths', '"id" VARCHAR', ?, 'real')""",
                [DIST_RULE.replace('"dist"', '"paths"')]).fetchall()
    for _ in range(2):
        propagate(con, "paths", "paths", 1, ["A"], 1.0)
    for a, b, weight in [("A", "B", 2.0), ("A", "C", 3.0), ("B", "C", 5.0)]:
        propagate(con, "paths", "w", 1, [a, b, str(weight)], weight)
    # C is reached by A->C (3) and A->B->C (2 * 5).
    assert dict(view_rows_with_payload(con, "paths")) == {"A": 1.0, "B": 2.0, "C": 13.0}
    with pytest.raises(Exception, match="has no fixpoint"):
        propagate(con, "paths", "w", 1, ["C", "A", "1"], 1.0)


def test_a_negative_cycle_is_refused(weighted):
    con = weighted
    write_edge(con, "dist", 1, "A", "B", 1.0)
    with pytest.raises(Exception, match="negative total weight"):
        write_edge(con, "dist", 1, "B", "A", -3.0)


def test_a_natural_view_counts_derivations(model):
    con = model.con
    con.execute("CREATE TABLE t(k INTEGER, v VARCHAR)")
    con.execute("SELECT vesk_create_incremental_view('by_v', 'SELECT t.v FROM t WHERE t.k = 1', 'natural')").fetchall()
    for op, row in [(1, ["1", "x"]), (1, ["1", "x"]), (1, ["2", "x"]), (1, ["1", "y"]), (-1, ["1", "x"])]:
        propagate(con, "by_v", "t", op, row, 1)
    assert sorted(view_rows_with_payload(con, "by_v")) == [("x", 1), ("y", 1)]
    assert view_rows(con, "by_v") == [("x",), ("y",)]


def view_rows_with_payload(con, view):
    return [tuple(row) for row in con.execute("SELECT * FROM vesk_fivm_view(?)", [view]).fetchall()]


def test_the_proxy_carries_weights_and_base_constants_into_the_view(weighted, model):
    """Plain statements on the weight table and the concept table reach the view through the proxy's roads."""
    con = weighted
    con.execute("CREATE TABLE node(id VARCHAR PRIMARY KEY)")
    model._fivm_weighted_bridge_meta = {"w": [{"fivm_name": "dist", "weight_col": "w"}]}
    model._fivm_base_rule_reseed_meta = {
        "node": [{"fivm_name": "dist", "pk_col": "id", "filter_literal": "S", "payload": 0.0}]
    }
    for sql in [
        "INSERT INTO w VALUES ('A', 'B', 4.0)",
        "INSERT INTO w VALUES ('B', 'C', 1.5)",
        "INSERT INTO w VALUES ('S', 'C', 1.0)",
        "INSERT INTO node VALUES ('S')",
        "UPDATE w SET w = 0.5 WHERE a = 'A' AND b = 'B'",
        "UPDATE w SET w = 3.0 WHERE a = 'A' AND b = 'B'",
        "DELETE FROM w WHERE a = 'B' AND b = 'C' AND w = 1.5",
    ]:
        con.execute(sql)
        expected = dict(shortest(con, "A"))
        if con.execute("SELECT count(*) FROM node").fetchone()[0]:
            for key, value in shortest(con, "S"):
                expected[key] = min(value, expected.get(key, value))
        assert dict(dist_rows(con)) == expected, sql


SET_WRITES = [
    "INSERT INTO w VALUES ('A', 'B', 4.0), ('B', 'C', 1.5), ('A', 'C', 9.0), ('C', 'D', NULL), ('C', 'E', 0.5)",
    "UPDATE w SET w = w / 4 WHERE a = 'A'",
    "DELETE FROM w WHERE b IN ('B', 'E')",
    "INSERT INTO w SELECT 'D', chr(CAST(70 + i AS INTEGER)), i FROM range(3) t(i)",
]


def test_rows_written_as_a_set_reach_the_view_with_the_step_their_weight_gives(weighted, model):
    """Statements writing several rows at once, each row carrying the step its rule computes from its weight (twice
    the weight here); a row without a weight adds nothing; a rolled-back set leaves the view as it was."""
    con = weighted
    model._fivm_weighted_bridge_meta = {"w": [{"fivm_name": "dist", "weight_col": "w", "payload_sql": '"w" * 2'}]}

    def expected():
        return sorted((key, 2 * value) for key, value in shortest(con, "A") if value is not None)

    for sql in SET_WRITES:
        con.execute(sql)
        assert dist_rows(con) == expected(), sql
    before = dist_rows(con)
    con.execute("BEGIN")
    con.execute("INSERT INTO w VALUES ('A', 'G', 0.25), ('G', 'D', 0.25)")
    con.execute("DELETE FROM w WHERE a = 'D'")
    con.execute("ROLLBACK")
    assert dist_rows(con) == before == expected()
