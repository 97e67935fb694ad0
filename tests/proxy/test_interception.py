"""Keeping the engine's incremental views and edge cache in step with writes."""

import warnings

import pytest
from duckdb.sqltypes import VARCHAR

from veldra_duckdb.fivm import fivm_bulk_load


@pytest.fixture
def t(proxy, engine):
    """Table t (x, y) holding one row, read by the Boolean view tv."""
    proxy._con.execute("CREATE TABLE t (x VARCHAR, y VARCHAR); INSERT INTO t VALUES ('a', 'b')")
    engine.views["t"] = ["tv"]
    return proxy


def sent(engine):
    return [(view, table, op, values) for view, table, op, values, _payload in engine.of("propagate")]


@pytest.mark.parametrize(
    ("sql", "params", "expected"),
    [
        ("INSERT INTO t VALUES ('c', 'd')", None, [("tv", "t", 1, ["c", "d"])]),
        ("DELETE FROM t WHERE x = 'a';  ", None, [("tv", "t", -1, ["a", "b"])]),
        ("DELETE FROM t WHERE x = 'a'; ;\n", None, [("tv", "t", -1, ["a", "b"])]),  # empty statements end it
        ("UPDATE t SET y = ? WHERE x = ?", ["z", "a"], [("tv", "t", -1, ["a", "b"]), ("tv", "t", 1, ["a", "z"])]),
        ("UPDATE t AS q SET y = 'w where' WHERE q.x = 'a'", None,
         [("tv", "t", -1, ["a", "b"]), ("tv", "t", 1, ["a", "w where"])]),
        ("WITH d AS (SELECT 'a' AS k) DELETE FROM t WHERE x IN (SELECT k FROM d)", None,
         [("tv", "t", -1, ["a", "b"])]),
        ("UPDATE t SET y = 'z' WHERE x = 'none'", None, []),
        # values from a subquery: only a FROM of the UPDATE itself hides which rows it writes
        ("UPDATE t AS q SET y = (SELECT max(x) FROM t WHERE x <> q.y) WHERE EXISTS (SELECT 1 FROM t WHERE x = 'a')",
         None, [("tv", "t", -1, ["a", "b"]), ("tv", "t", 1, ["a", "a"])]),
    ],
)
def test_returning_capture(t, engine, sql, params, expected):
    t.execute(sql, params) if params else t.execute(sql)
    assert sent(engine) == expected
    assert [call for call in engine.calls if call[0] == "lookup"] == [("lookup", "t")]


@pytest.mark.parametrize(
    ("sql", "params", "expected"),
    [
        ("INSERT INTO t (y, x) VALUES (?, ?)", [1, "k"], [("tv", "t", 1, ["k", "1"])]),
        ("INSERT INTO t VALUES ('it''s', 'x'), ('c', 'd')", (), [("tv", "t", 1, ["it's", "x"])]),
        ("INSERT INTO t (x) VALUES ('a')", (), []),
        ("DELETE FROM t WHERE X = ? AND y = 'b'", [5], [("tv", "t", -1, ["5", "b"])]),
        ("DELETE FROM t WHERE x = 'a' OR y = 'b'", (), []),
        ("DELETE FROM t WHERE x = 'a'\nAND y = 'b'", (), []),
        ("UPDATE t SET y = ? WHERE x = ?", ["z", "a"], [("tv", "t", 1, ["a", "z"])]),
        ("UPDATE t SET y = 'z' WHERE x > 'a'", (), []),
        ("UPDATE t SET y = s.y FROM s WHERE t.x = s.x", (), []),
        ("INSERT INTO main.t VALUES ('a', 'b')", (), []),
        ("INSERT INTO t SELECT * FROM t", (), []),  # the rows are unknown and no SELECT is re-run
    ],
)
def test_text_interception(t, engine, sql, params, expected):
    t._fivm_intercept(sql, params)
    assert sent(engine) == expected


def test_text_interception_runs_when_capture_declines(t, engine):
    with pytest.warns(RuntimeWarning):
        t.execute("INSERT INTO t (y, x) VALUES (?, ?) -- note", [1, "k"])
    assert sent(engine) == [("tv", "t", 1, ["k", "1"])]


def test_failures_are_recorded_and_warned_once(t, engine, model):
    engine.views["t"] = ["bad", "good"]
    engine.failing_views.add("bad")
    with pytest.warns(RuntimeWarning, match=r"^vesk: F-IVM view 'bad' was not maintained for a write to 't'") as seen:
        t.execute("INSERT INTO t VALUES ('c', 'd')")
        t.execute("INSERT INTO t VALUES ('e', 'f')")
    assert len(seen) == 1
    assert [view for view, *_ in sent(engine)] == ["bad", "good", "bad", "good"]
    assert model.fivm_propagation_failures[0]["view"] == "bad"
    assert "bad value" in model.fivm_propagation_failures[0]["error"]
    assert len(model.fivm_propagation_failures) == 2
    model.fivm_propagation_failures.extend([{}] * 98)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        t.execute("INSERT INTO t VALUES ('g', 'h')")
    assert len(model.fivm_propagation_failures) == 100


def test_writes_the_proxy_cannot_read_are_reported(t, engine, model):
    engine.other_views["t"] = ["weighted"]
    with pytest.warns(RuntimeWarning) as seen:
        t.execute("INSERT INTO t VALUES ('c', 'd')")  # captured: only the weighted view is reported
        t.execute("INSERT INTO t VALUES ('c', 'e') -- note")
    reasons = [(record["view"], record["error"].split(":")[1][:20]) for record in model.fivm_propagation_failures]
    assert reasons == [
        ("weighted", " this view uses a no"),
        ("tv", " vesk could not dete"),
        ("weighted", " this view uses a no"),
    ]
    assert len(seen) == 2  # one per view and table


def test_a_users_update_from_is_still_reported(t, engine, model):
    t._con.execute("CREATE TABLE s (x VARCHAR, y VARCHAR); INSERT INTO s VALUES ('a', 'q')")
    with pytest.warns(RuntimeWarning, match="could not determine which rows"):
        t.execute("UPDATE t SET y = (SELECT 'z') FROM s WHERE t.x = s.x")
    assert sent(engine) == []
    assert [record["view"] for record in model.fivm_propagation_failures] == ["tv"]


def test_view_lookup_is_memoised_until_a_registration(t, engine):
    t.execute("INSERT INTO t VALUES ('c', 'd')")
    t.execute("INSERT INTO T VALUES ('e', 'f')")
    assert engine.of("lookup") == [("t",)]
    t.execute("SELECT 'vesk_register_concept'")
    t.execute("INSERT INTO t VALUES ('g', 'h')")
    assert len(engine.of("lookup")) == 2


@pytest.mark.parametrize(("answer", "stored"), [("fail", False), ("null", True)])
def test_view_lookup_remembers_only_engine_answers(t, raw, answer, stored):
    def lookup(table):
        if answer == "fail":
            raise ValueError("extension not loaded")

    raw.remove_function("vesk_fivm_boolean_views_for_table")
    raw.create_function(
        "vesk_fivm_boolean_views_for_table", lookup, [VARCHAR], "VARCHAR[]", null_handling="special", side_effects=True
    )
    assert t._fivm_boolean_views_for("Edges") == []
    assert ("edges" in vars(t)["_fivm_views_memo"]) is stored


def test_script_with_a_captured_write_runs_statement_by_statement(t, engine):
    t._con.execute("CREATE TABLE plain (v INT)")
    result = t.execute("INSERT INTO t VALUES ('c', 'd'); INSERT INTO plain VALUES (1), (2)")
    assert result.fetchall() == [(2,)]
    assert sent(engine) == [("tv", "t", 1, ["c", "d"])]


@pytest.mark.parametrize(("views", "propagated"), [(["tv"], 2), ([], 0)])
def test_executemany_is_rerouted_only_for_captured_tables(t, engine, model, views, propagated):
    engine.views["t"] = views
    t.executemany("INSERT INTO t VALUES (?, ?)", [("c", "d"), ("e", "f")])
    assert len(sent(engine)) == propagated
    assert t._con.execute("SELECT count(*) FROM t").fetchall() == [(3,)]
    assert model._datalog_data_dirty


def test_view_created_over_populated_tables_warns_with_seeding_hints(t, engine, raw):
    raw.create_function("vesk_create_incremental_view", lambda name, body: True, [VARCHAR, VARCHAR], "BOOLEAN")
    t._con.execute("CREATE TABLE s (v INT); INSERT INTO s VALUES (1), (2)")
    engine.views.update({"t": ["perm"], "s": ["Perm"]})
    with pytest.warns(RuntimeWarning) as seen:
        t.execute("SELECT vesk_create_incremental_view('Perm', 'SELECT 1')")
    message = str(seen[0].message)
    assert message.startswith("vesk: F-IVM view(s) ['perm'] were created over base tables that already hold rows"
                              " -- s (2 rows), t (1 rows).")
    assert "fivm_bulk_load(con, 'perm', 's'); fivm_bulk_load(con, 'perm', 't') (pass" in message


@pytest.fixture
def edges(proxy, engine, model):
    proxy._con.execute("CREATE TABLE e (src VARCHAR, dst VARCHAR); CREATE TABLE s (p VARCHAR, q VARCHAR)")
    proxy._con.execute("CREATE TABLE person (id VARCHAR, name VARCHAR)")
    proxy._con.execute("INSERT INTO s VALUES ('1', '2'), ('3', '4')")
    model._edge_columns = lambda: frozenset({("e", "src"), ("e", "dst")})
    return proxy


@pytest.mark.parametrize(
    ("sql", "params", "expected"),
    [
        ("INSERT INTO e (src, dst) VALUES ('a', 'b')", None, [("e", "src", "dst", "a", "b"), ("e", "dst", "src", "b", "a")]),
        ("INSERT INTO e (src, dst) VALUES (?, ?)", [1, 2], [("e", "src", "dst", "1", "2"), ("e", "dst", "src", "2", "1")]),
        ("UPDATE e SET dst = 'c' WHERE src = 'a';", None, [("e", "dst", "src", "c", "a"), ("e", "src", "dst", "a", "c")]),
        ("INSERT INTO e (src, dst, src) VALUES ('a', 'b', 'c')", None, []),
        ("INSERT INTO e (src, dst) SELECT p, q FROM s WHERE p = '1'", None,
         [("e", "src", "dst", "1", "2"), ("e", "dst", "src", "2", "1")]),
        ("UPDATE e SET dst = q FROM s WHERE e.src = s.p", None,
         [("e", "src", "dst", "1", "2"), ("e", "src", "dst", "3", "4"),
          ("e", "dst", "src", "2", "1"), ("e", "dst", "src", "4", "3")]),
        # the same shapes on a table that links no concepts send nothing
        ("INSERT INTO person (id, name) VALUES ('a', 'b')", None, []),
        ("UPDATE person SET name = 'c' WHERE id = 'a';", None, []),
        ("INSERT INTO person (id, name) SELECT p, q FROM s", None, []),
        ("UPDATE person SET name = q FROM s WHERE person.id = s.p", None, []),
    ],
)
def test_edge_notifications(edges, engine, sql, params, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            edges.execute(sql, params) if params else edges.execute(sql)
        except Exception:
            pass  # a statement the database refuses sends nothing either
    assert engine.of("edge") == expected


def test_failed_forward_edge_still_sends_the_reverse(edges, engine):
    engine.edge_failures = 1
    assert edges.execute("INSERT INTO e (src, dst) VALUES ('a', 'b')").fetchall() == [(1,)]
    assert len(engine.of("edge")) == 2


@pytest.fixture
def weighted(proxy, engine, model):
    proxy._con.execute("CREATE TABLE Edges (src VARCHAR, dst VARCHAR, w DOUBLE)")
    proxy._con.execute("INSERT INTO Edges VALUES ('a', 'b', 2.5)")
    model._fivm_weighted_bridge_meta = {"edges": [{"fivm_name": "dist", "weight_col": "w"}]}
    return proxy


@pytest.mark.parametrize(
    ("sql", "params", "expected"),
    [
        ("INSERT INTO EDGES (w, src, dst) VALUES (3, 'x', 'y')", None,
         [("dist", "EDGES", 1, ["x", "y", "3.0"], "3.0")]),
        ("INSERT INTO Edges VALUES (?, ?, ?)", ["a", "c", 4], [("dist", "Edges", 1, ["a", "c", "4.0"], "4.0")]),
        ("DELETE FROM Edges WHERE src = 'a' AND dst = 'b' AND w = 2.5", None,
         [("dist", "Edges", -1, ["a", "b", "2.5"], "2.5")]),
        # the removed rows are read back, so a delete that leaves the weight out reaches the view too
        ("DELETE FROM Edges WHERE src = 'a' AND dst = 'b'", None, [("dist", "Edges", -1, ["a", "b", "2.5"], "2.5")]),
        ("DELETE FROM Edges WHERE src = 'x'", None, []),
        ("UPDATE Edges SET w = ? WHERE src = ? AND dst = ?", [7, "a", "b"],
         [("dist", "Edges", -1, ["a", "b", "2.5"], "2.5"), ("dist", "Edges", 1, ["a", "b", "7.0"], "7.0")]),
    ],
)
def test_weighted_interception(weighted, engine, sql, params, expected):
    weighted.execute(sql, params) if params else weighted.execute(sql)
    assert engine.of("propagate") == expected


def test_constant_base_rule_is_reseeded_for_a_new_node(proxy, raw, model):
    seeds = []

    def seed(view, table, op, values, payload):
        seeds.append((view, table, op, list(values), payload))
        return True

    raw.remove_function("vesk_fivm_propagate")
    raw.create_function("vesk_fivm_propagate", seed, [VARCHAR, VARCHAR, "INTEGER", "VARCHAR[]", VARCHAR], "BOOLEAN",
                        side_effects=True)
    proxy._con.execute("CREATE TABLE node (id VARCHAR, label VARCHAR)")
    model._fivm_base_rule_reseed_meta = {
        "node": [{"fivm_name": "V", "pk_col": "id", "filter_literal": "A", "payload": 0.0}]
    }
    proxy.execute("INSERT INTO Node (ID, label) VALUES ('A', 'x')")
    proxy.execute("INSERT INTO node VALUES (?, ?)", ["A", "y"])
    proxy.execute("INSERT INTO node (id) VALUES ('a')")
    assert seeds == [("V", "V", 1, ["A"], "0.0")] * 2


@pytest.mark.parametrize(("payload_column", "payload"), [(None, "true"), ("WEIGHT", "2.5")])
def test_bulk_load_seeds_every_row(raw, payload_column, payload):
    seeded = []

    def propagate(view, table, op, values, value):
        seeded.append((view, table, op, list(values), value))
        return True

    raw.create_function("vesk_fivm_propagate", propagate, [VARCHAR, VARCHAR, "INTEGER", "VARCHAR[]", VARCHAR],
                        "BOOLEAN", side_effects=True)
    raw.execute("CREATE TABLE \"o'dd\" (\"s\"\"rc\" VARCHAR, weight DOUBLE); INSERT INTO \"o'dd\" VALUES ('a', 2.5)")
    assert fivm_bulk_load(raw, "re'ach", "o'dd", payload_column) == 1
    assert seeded == [("re'ach", "o'dd", 1, ["a", "2.5"], payload)]


@pytest.mark.parametrize(
    ("table", "payload_column", "message"),
    [
        ("e", "nope", "fivm_bulk_load: payload_column 'nope' is not a column of 'e'"),
    ],
)
def test_bulk_load_refuses_bad_names(raw, table, payload_column, message):
    raw.execute("CREATE TABLE e (src VARCHAR)")
    with pytest.raises(ValueError, match=message):
        fivm_bulk_load(raw, "v", table, payload_column)
