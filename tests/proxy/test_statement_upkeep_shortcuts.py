"""The statement path's shortcuts: results kept across later statements, and texts that name no write."""

import pytest


@pytest.fixture
def t(proxy, engine):
    """Table t (x, y) holding two rows, read by the Boolean view tv."""
    proxy._con.execute("CREATE TABLE t (x VARCHAR, y VARCHAR); INSERT INTO t VALUES ('a', 'b'), ('c', 'd')")
    engine.views["t"] = ["tv"]
    return proxy


@pytest.mark.parametrize(
    ("read_before", "read_after", "expected"),
    [
        (None, lambda r: r.fetchall(), [("a", "b"), ("c", "d")]),
        (lambda r: r.fetchall(), lambda r: r.fetchall(), []),
        (lambda r: r.fetchall(), lambda r: r.fetchone(), None),
        (lambda r: r.df(), lambda r: [column[0] for column in r.description], ["x", "y"]),
        (None, lambda r: r.df().to_dict("list"), {"x": ["a", "c"], "y": ["b", "d"]}),
    ],
)
def test_a_result_keeps_its_rows_across_later_statements(t, read_before, read_after, expected):
    result = t.execute("SELECT x, y FROM t ORDER BY x")
    if read_before is not None:
        read_before(result)
    t.execute("INSERT INTO t VALUES ('e', 'f')").fetchall()
    t.execute("SELECT 1; SELECT 2").fetchall()
    assert read_after(result) == expected


@pytest.mark.parametrize(
    ("sql", "dirty"),
    [
        ("SELECT x FROM t WHERE y = 'insert into t values (1, 2)'", False),
        ("SELECT 1; SELECT x FROM t", False),
        # A dropped table may be one the rules read: they are due again, though no view is asked about it.
        ("CREATE TABLE u AS SELECT * FROM t; DROP TABLE u", True),
        ("WITH d AS (SELECT x FROM t) SELECT * FROM d", False),
    ],
)
def test_texts_that_name_no_write_ask_the_engine_nothing(t, engine, model, sql, dirty):
    t.execute(sql).fetchall()
    assert engine.calls == []
    assert model.datalog_dirty is dirty


@pytest.mark.parametrize(
    ("sql", "lookups", "sent"),
    [
        # A write word anywhere keeps the whole upkeep: the script is split and its write is captured.
        ("SELECT 1; INSERT INTO t VALUES ('e', 'f')", [("t",)], [("tv", "t", 1, ["e", "f"])]),
        ("select 1;\ninsert into T values ('e', 'f');", [("T",)], [("tv", "T", 1, ["e", "f"])]),
        ("DeLeTe FROM t WHERE x = 'a'", [("t",)], [("tv", "t", -1, ["a", "b"])]),
    ],
)
def test_texts_with_a_write_keep_their_upkeep(t, engine, sql, lookups, sent):
    t.execute(sql).fetchall()
    assert engine.of("lookup") == lookups
    assert [call[:4] for call in engine.of("propagate")] == sent
