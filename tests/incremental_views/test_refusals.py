"""Bad view definitions and bad propagations are refused with a sentence naming the fault, changing nothing."""

import pytest

from view_support import create_reach, view_rows


@pytest.fixture
def reach(model):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER)")
    create_reach(con, "reach", "edge", "src", "dst")
    con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    return con


@pytest.mark.parametrize(
    "sql, message",
    [
        ("SELECT e.src FROM edge e GROUP BY e.src", "aggregation (GROUP)"),
        ("SELECT e.src FROM edge e WHERE e.src = 1 OR e.dst = 2", "the operator OR"),
        ("SELECT e.src FROM edge e LEFT JOIN edge f ON e.dst = f.src", "a LEFT join"),
        ("SELECT e.src FROM edge e UNION SELECT 1", "a set operation (UNION)"),
        ("SELECT lower(e.src) FROM edge e", "a function call (lower)"),
        ("SELECT * FROM edge", "a star"),
        ("SELECT e.src FROM edge e WHERE e.src < 3", "the comparison '<'"),
        ("SELECT e.src FROM (SELECT 1) e", "a parenthesis"),
        ("SELECT e.src FROM edge e ORDER BY 1", "the keyword ORDER"),
        ("SELECT x.src, x.dst FROM nowhere x", "reads table 'nowhere', which does not exist"),
        ("SELECT e.nope, e.dst FROM edge e", "has no such column"),
        ("SELECT src, f.dst FROM edge e JOIN edge f ON e.dst = f.src", "without saying which table's"),
        ("SELECT e.src, e.dst FROM edge e JOIN edge e ON e.dst = e.src", "names 'e' twice"),
    ],
)
def test_bad_rules_are_refused(reach, sql, message):
    con = reach
    before = view_rows(con, "reach")
    for call, params in [
        ("SELECT vesk_add_incremental_view_rule('reach', ?)", [sql]),
        ("SELECT vesk_create_incremental_view('reach', ?, 'natural')", [sql]),
    ]:
        with pytest.raises(Exception) as refused:
            con.execute(call, params).fetchall()
        assert message in str(refused.value)
        assert view_rows(con, "reach") == before
    con.execute("INSERT INTO edge VALUES (3, 4)")
    assert len(view_rows(con, "reach")) == 6


@pytest.mark.parametrize(
    "call, params, message",
    [
        ("SELECT vesk_create_incremental_view_recursive('v', '\"a\" INTEGER', 'SELECT e.src FROM edge e', 'fuzzy')",
         [], "Unknown incremental view semiring 'fuzzy'"),
        ("SELECT vesk_create_incremental_view_recursive('v', '\"a\"', 'SELECT e.src FROM edge e', 'boolean')",
         [], "has no type"),
        ("SELECT vesk_create_incremental_view_recursive('v', '\"a\" INTEGER', 'SELECT e.src, e.dst FROM edge e', "
         "'boolean')", [], "has 1 columns, but its rule selects 2"),
        ("SELECT vesk_fivm_propagate('reach', 'edge', 1, ['1'], 'true')", [], "got 1 values for table 'edge'"),
        ("SELECT vesk_fivm_propagate('reach', 'edge', 0, ['1', '2'], 'true')", [], "op 1 (insert) or -1"),
        ("SELECT vesk_fivm_propagate('nothing', 'edge', 1, ['1', '2'], 'true')", [], "no incremental view named"),
        ("SELECT * FROM vesk_fivm_view('nothing')", [], "no incremental view named 'nothing'"),
    ],
)
def test_bad_calls_are_refused(reach, call, params, message):
    con = reach
    with pytest.raises(Exception) as refused:
        con.execute(call, params).fetchall()
    assert message in str(refused.value)
    assert view_rows(con, "reach") == [(1, 2), (1, 3), (2, 3)]


def test_a_weighted_payload_must_be_a_number(model):
    con = model.con
    con.execute("CREATE TABLE w(a VARCHAR, b VARCHAR, w DOUBLE)")
    con.execute("""SELECT vesk_create_incremental_view_recursive('d', '"id" VARCHAR',
                   'SELECT e.b FROM d JOIN w AS e ON d.id = e.a', 'tropical')""").fetchall()
    with pytest.raises(Exception, match="The payload 'far' of a row for the tropical incremental view 'd' is not a number"):
        con.execute("SELECT vesk_fivm_propagate('d', 'w', 1, ['A', 'B', '1'], 'far')").fetchall()
