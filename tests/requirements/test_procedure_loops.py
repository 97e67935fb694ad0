"""Procedure loops: statements recorded once and replayed every round until a break test holds."""

import duckdb
import pytest

from veldra_duckdb import JoinTable, procedural
from veldra_duckdb.types import Integer

NEW_EDGE_SOURCE = (
    "SELECT e.dst AS c0, TRUE AS c1 FROM edge e JOIN node a ON a.id = e.src WHERE a.is_reached"
)
UNREACHED_NEIGHBOUR = (
    "SELECT 1 AS one FROM edge e JOIN node a ON a.id = e.src JOIN node b ON b.id = e.dst "
    "WHERE a.is_reached AND NOT b.is_reached"
)


@pytest.fixture
def chain(model):
    """Nodes 1..5, edges 1->2->3->4 (5 stands alone), node 1 reached; a table counting rounds."""
    node = model.Concept("Node", identify_by={"id": Integer})
    reached = model.Relationship(f"{node} is reached")
    edge = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4), (5)")
    model.con.execute("UPDATE node SET is_reached = (id = 1)")
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 4)")
    model.con.execute("CREATE TABLE rounds AS SELECT 0 AS n")
    return node, reached, edge


def test_loop_runs_until_nothing_is_left_to_reach(model, rows, chain, compiled):
    node, reached, edge = chain
    n, m = node.ref(), node.ref()
    compiled.answer(NEW_EDGE_SOURCE, UNREACHED_NEIGHBOUR)
    with model.procedure(reached) as p:
        with p.loop():
            p.with_arity(0).upsert(reached(m, True), edge(n, m), reached(n, True))
            p.raw_sql("UPDATE rounds SET n = n + 1")
            p.break_if(edge(n, m), reached(n, True), reached(m, False), empty=True)
            assert rows("SELECT n FROM rounds") == [(0,)]
    assert rows("SELECT id FROM node WHERE is_reached") == [(1,), (2,), (3,), (4,)]
    assert rows("SELECT n FROM rounds") == [(3,)]
    assert p._active_loop is None
    assert [projection.alias_name for projection in compiled.queries[-1].projections] == ["one"]


def test_loop_that_never_holds_stops_at_the_limit(model, rows, chain, compiled, monkeypatch):
    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 7)
    compiled.answer("SELECT 1 AS one WHERE FALSE")
    with model.procedure() as p:
        with pytest.raises(RuntimeError, match=r"^Loop did not converge within 7 iterations -- check the "
                                               r"break_if\(\.\.\.\) condition\(s\)\.$"):
            with p.loop():
                p.raw_sql("UPDATE rounds SET n = n + 1")
                p.break_if(chain[0].ref().id == 0)
    assert rows("SELECT n FROM rounds") == [(7,)]


@pytest.mark.parametrize(
    ("breaks", "expected_rounds"),
    [
        pytest.param([("SELECT 1 AS one", False)], 1, id="holds-before-the-loop-body-still-runs-once"),
        pytest.param([("SELECT 1 AS one FROM rounds WHERE n >= 3", False)], 3, id="tested-after-the-whole-body"),
        pytest.param([("SELECT 1 AS one FROM rounds WHERE n < 4", True)], 4, id="empty-ends-when-no-row-matches"),
        pytest.param([("SELECT 1 AS one FROM rounds WHERE n = 2", False), ("SELECT * FROM no_such_table", False)],
                     None, id="second-test-runs-only-when-the-first-fails"),
        pytest.param([("SELECT 1 AS one FROM rounds WHERE n >= 2", False), ("SELECT 1 AS one", False)],
                     1, id="either-test-ends-the-loop"),
    ],
)
def test_break_tests_run_after_each_round_in_order(model, rows, chain, compiled, breaks, expected_rounds):
    compiled.answer(*(sql for sql, _ in breaks))
    with model.procedure() as p:
        run = p.loop()
        if expected_rounds is None:
            with pytest.raises(duckdb.Error, match="no_such_table"):
                with run:
                    for _, empty in breaks:
                        p.break_if(chain[0].ref().id == 0, empty=empty)
                    p.raw_sql("UPDATE rounds SET n = n + 1")
            # Round 1 failed the first test and ran the second, which raised.
            assert rows("SELECT n FROM rounds") == [(1,)]
            return
        with run:
            for _, empty in breaks:
                p.break_if(chain[0].ref().id == 0, empty=empty)
            p.raw_sql("UPDATE rounds SET n = n + 1")
    assert rows("SELECT n FROM rounds") == [(expected_rounds,)]
    assert run.statements == ["UPDATE rounds SET n = n + 1"]


def test_loop_misuse_is_refused(model, rows, chain, compiled):
    with model.procedure() as p:
        with pytest.raises(ValueError, match=r"^p\.break_if\(\.\.\.\) may only be called inside a `with p\.loop\(\):`"):
            p.break_if(chain[0].ref().id == 0)
        with pytest.raises(ValueError, match=r"^`with p\.loop\(\):` body recorded no p\.break_if\(\.\.\.\) condition"):
            with p.loop():
                p.raw_sql("UPDATE rounds SET n = n + 1")
        with pytest.raises(ValueError, match=r"^Nested `with p\.loop\(\):` blocks are not supported"):
            with p.loop():
                p.raw_sql("UPDATE rounds SET n = n + 1")
                with p.loop():
                    pass
        assert rows("SELECT n FROM rounds") == [(0,)]
        # A loop after the failed ones works.
        compiled.answer("SELECT 1 AS one")
        with p.loop() as loop:
            p.raw_sql("UPDATE rounds SET n = n + 10")
            p.break_if(chain[0].ref().id == 0)
        assert loop.statements == ["UPDATE rounds SET n = n + 10"]
    assert rows("SELECT n FROM rounds") == [(10,)]


def test_statements_recorded_in_a_loop_do_not_touch_rule_flags(model, chain, compiled, monkeypatch):
    monkeypatch.setattr(procedural, "MAX_LOOP_ITERATIONS", 2)
    model.datalog_dirty = False
    compiled.answer("SELECT 1 AS one WHERE FALSE")
    with model.procedure() as p:
        with pytest.raises(RuntimeError):
            with p.loop():
                p.raw_sql(["UPDATE rounds SET n = n + 1", "UPDATE rounds SET n = n * 2"])
                assert model.datalog_dirty is False
                p.break_if(chain[0].ref().id == 0)
    # Round one: (0 + 1) * 2 = 2; round two: (2 + 1) * 2 = 6.
    assert model.con.execute("SELECT n FROM rounds").fetchone() == (6,)
    assert model.datalog_dirty is True


def test_a_failing_assign_in_a_round_leaves_the_relation_as_it_was(model, rows, chain, compiled):
    node, reached, edge = chain
    n, m = node.ref(), node.ref()
    compiled.answer("SELECT * FROM (VALUES (1, 2), (NULL, 2)) t(c0, c1)", "SELECT 1 AS one")
    with model.procedure(edge) as p:
        with pytest.raises(duckdb.Error):
            with p.loop():
                p.assign(edge(n, m))
                p.break_if(n.id == 0)
        assert p._active_loop is None
    assert rows("SELECT * FROM edge") == [(1, 2), (2, 3), (3, 4)]
