"""Procedure statements change relation contents exactly as they say, for every storage kind.

The right-hand side of each statement is answered by the stand-in compiler with SQL the test writes for it, so the
checks are on the tables after the statement ran.
"""

import duckdb
import pytest

from veldra_duckdb import ForeignKey, JoinTable
from veldra_duckdb.types import Float, Integer, String


@pytest.fixture
def graph(model):
    """Four nodes 1..4 with a distance, a frontier flag, a label bridge, edges, a parent key and weighted costs."""
    node = model.Concept("Node", identify_by={"id": Integer})
    node.dist = model.Property(f"{node} has {Integer:dist}")
    node.parent = model.Property(f"{node} has parent {node:parent}", mapped_to=ForeignKey("parent_id"))
    members = {
        "frontier": model.Relationship(f"{node} is in frontier"),
        "label": model.Relationship(f"{node} has label {String:label}"),
        "edge": model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst")),
        "cost": model.Relationship(f"{node} costs {node:to} {Float}", mapped_to=JoinTable("cost", "a", "b")),
    }
    run = model.con.execute
    run("INSERT INTO node (id, dist, parent_id) VALUES (1, 0, NULL), (2, 5, 1), (3, NULL, 1), (4, 9, 2)")
    run("UPDATE node SET is_in_frontier = id IN (2, 4)")
    run("INSERT INTO edge VALUES (1, 2), (2, 3)")
    run("INSERT INTO cost VALUES (1, 2, 1.5), (2, 3, NULL), (3, 4, 4.0)")
    run(f'INSERT INTO "{members["label"].mapped_to.table_name}" VALUES (1, \'a\'), (2, \'b\')')
    return node, members


def _label_table(graph):
    return graph[1]["label"].mapped_to.table_name


ASSIGN_CASES = [
    pytest.param(
        lambda node, ms, n, o: ms["frontier"](n, True), "SELECT id AS c0, TRUE AS c1 FROM node WHERE id <= 2",
        "SELECT id, is_in_frontier FROM node",
        [(1, True), (2, True), (3, False), (4, False)], id="flag-column-cleared-to-false"),
    pytest.param(
        lambda node, ms, n, o: n.dist(n.dist + 1), "SELECT id AS c0, dist + 1 AS c1 FROM node WHERE dist < 9",
        "SELECT id, dist FROM node",
        [(1, 1), (2, 6), (3, None), (4, None)], id="scalar-column-cleared-to-null"),
    pytest.param(
        lambda node, ms, n, o: n.parent(o), "SELECT 4 AS c0, 3 AS c1",
        "SELECT id, parent_id FROM node",
        [(1, None), (2, None), (3, None), (4, 3)], id="foreign-key-column"),
    pytest.param(
        lambda node, ms, n, o: ms["edge"](n, o), "SELECT dst AS c0, src AS c1 FROM edge",
        "SELECT src, dst FROM edge",
        [(2, 1), (3, 2)], id="join-table-rewritten"),
    pytest.param(
        lambda node, ms, n, o: ms["cost"](n, o, 2.0), "SELECT 4 AS c0, 1 AS c1, 2.0 AS c2",
        "SELECT a, b, value FROM cost",
        [(4, 1, 2.0)], id="weighted-join-table"),
    pytest.param(
        lambda node, ms, n, o: ms["label"](n, "z"), "SELECT 3 AS c0, 'z' AS c1",
        None, [(3, "z")], id="value-bridge"),
]


@pytest.mark.parametrize(("consequence", "source_sql", "read_sql", "expected"), ASSIGN_CASES)
def test_assign_replaces_the_relation(model, rows, graph, compiled, consequence, source_sql, read_sql, expected):
    node, members = graph
    compiled.answer(source_sql)
    with model.procedure(*members.values(), node.dist, node.parent) as p:
        p.assign(consequence(node, members, node.ref(), node.ref()))
    read_sql = read_sql or f'SELECT * FROM "{_label_table(graph)}"'
    assert rows(read_sql) == sorted(expected, key=repr)
    assert model.datalog_dirty is True


def test_assign_with_an_empty_source_clears_the_relation(model, rows, graph, compiled):
    node, members = graph
    compiled.answer("SELECT 1 AS c0, TRUE AS c1 WHERE FALSE", "SELECT 1 AS c0, 1 AS c1 WHERE FALSE")
    with model.procedure(members["frontier"], members["edge"]) as p:
        p.assign(members["frontier"](node.ref(), True))
        p.assign(members["edge"](node.ref(), node.ref()))
    assert rows("SELECT DISTINCT is_in_frontier FROM node") == [(False,)]
    assert rows("SELECT * FROM edge") == []


def test_self_referential_assign_reads_the_old_state(model, rows, compiled):
    with model.procedure() as p:
        counter = model.Property(f"{Integer:iter}")
        compiled.answer("SELECT id AS c0, 41 AS c1 FROM _procsingleton")
        p.assign(counter(41))
        compiled.answer("SELECT id AS c0, iter + 1 AS c1 FROM _procsingleton")
        p.assign(counter(counter + 1))
    assert rows("SELECT id, iter FROM _procsingleton") == [(0, 42)]
    query = compiled.queries[-1]
    assert [projection.alias_name for projection in query.projections] == ["c0", "c1"]
    assert query._allow_cross_join is True


UPSERT_CASES = [
    pytest.param(
        "cost", 2, "SELECT * FROM (VALUES (1, 2, 1.5), (2, 3, 7.0), (3, 4, 5.0), (4, 1, 0.5)) t(c0, c1, c2)",
        "SELECT a, b, value FROM cost",
        [(1, 2, 1.5), (2, 3, 7.0), (3, 4, 5.0), (4, 1, 0.5)], id="weighted-update-insert-and-null-replaced"),
    pytest.param(
        "edge", 0, "SELECT * FROM (VALUES (1, 2), (3, 4)) t(c0, c1)",
        "SELECT src, dst FROM edge", [(1, 2), (2, 3), (3, 4)], id="join-table-adds-new-pairs"),
    pytest.param(
        "dist", 5, "SELECT * FROM (VALUES (3, 30), (99, 1)) t(c0, c1)",
        "SELECT id, dist FROM node", [(1, 0), (2, 5), (3, 30), (4, 9)], id="column-keeps-others-creates-none"),
]


@pytest.mark.parametrize(("member", "arity", "source_sql", "read_sql", "expected"), UPSERT_CASES)
def test_upsert_merges_by_key(model, rows, graph, compiled, member, arity, source_sql, read_sql, expected):
    node, members = graph
    n, o = node.ref(), node.ref()
    consequence = {"cost": lambda: members["cost"](n, o, 1.0), "edge": lambda: members["edge"](n, o),
                   "dist": lambda: n.dist(1)}[member]()
    compiled.answer(source_sql)
    with model.procedure(*members.values(), node.dist) as p:
        p.with_arity(arity).upsert(consequence)
    assert rows(read_sql) == sorted(expected, key=repr)


def test_weighted_upsert_null_over_null_is_no_change(model, rows, graph, compiled):
    node, members = graph
    compiled.answer("SELECT 2 AS c0, 3 AS c1, NULL::DOUBLE AS c2")
    with model.procedure(members["cost"]) as p:
        p.with_arity(2).upsert(members["cost"](node.ref(), node.ref(), None))
    assert rows("SELECT a, b, value FROM cost WHERE a = 2") == [(2, 3, None)]


@pytest.mark.parametrize(
    ("member", "read_sql", "expected"),
    [
        ("edge", "SELECT * FROM edge", []),
        ("frontier", "SELECT DISTINCT is_in_frontier FROM node", [(False,)]),
        ("dist", "SELECT DISTINCT dist FROM node", [(None,)]),
    ],
    ids=["join-kind-deletes-rows", "flag-column-to-false", "scalar-column-to-null"],
)
def test_empty_clears_the_whole_relation(model, rows, graph, member, read_sql, expected):
    node, members = graph
    relation = node.dist if member == "dist" else members[member]
    with model.procedure(relation) as p:
        p.empty(relation)
    assert rows(read_sql) == expected
    assert rows("SELECT count(*) FROM node") == [(4,)]


@pytest.mark.parametrize(
    ("member", "arity", "error", "message"),
    [
        ("cost", 1, ValueError, r"upsert on a weighted-binary relation \('cost'\) must use with_arity\(2\) "
                                r"\(keyed on its \(src, tgt\) pair\) -- got arity 1\.$"),
        ("edge", 2, NotImplementedError, r"Keyed \(arity>0\) upsert on a plain \(unweighted\) join table"),
        ("loose", 0, ValueError, r"upsert\(with_arity=2\) on 'loose' requires a UNIQUE/PRIMARY KEY constraint on "
                                 r"exactly the columns \['s', 't'\]; none was found\."),
        ("reversed", 2, ValueError, r"on 'reversed' requires a UNIQUE/PRIMARY KEY constraint on exactly the columns "
                                    r"\['s', 't'\]"),
    ],
)
def test_upsert_refusals_write_nothing(model, rows, graph, compiled, member, arity, error, message):
    node, members = graph
    model.con.execute("CREATE TABLE loose (s BIGINT, t BIGINT)")
    model.con.execute("CREATE TABLE reversed (s BIGINT, t BIGINT, value DOUBLE, UNIQUE (t, s))")
    members["loose"] = model.Relationship(f"{node} touches {node:other}", mapped_to=JoinTable("loose", "s", "t"))
    members["reversed"] = model.Relationship(
        f"{node} weighs {node:other} {Float}", mapped_to=JoinTable("reversed", "s", "t")
    )
    n, o = node.ref(), node.ref()
    rel = members[member]
    consequence = rel(n, o, 1.0) if member in ("cost", "reversed") else rel(n, o)
    compiled.answer("SELECT 1 AS c0, 1 AS c1, 1.0 AS c2")
    before = rows(f"SELECT * FROM {member}")
    with model.procedure(rel) as p:
        with pytest.raises(error, match=message):
            p.with_arity(arity).upsert(consequence)
    assert rows(f"SELECT * FROM {member}") == before


@pytest.mark.parametrize(
    ("member", "source_sql", "read_sql"),
    [
        # A link is a set (a pair given twice is stored once): a link without its source is what fails here.
        ("edge", "SELECT * FROM (VALUES (1, 4), (NULL, 4)) t(c0, c1)", "SELECT * FROM edge"),
        ("dist", "SELECT 1 AS c0, 'not a number' AS c1", "SELECT id, dist FROM node"),
        ("frontier", "SELECT 1 AS c0, 'maybe' AS c1", "SELECT id, is_in_frontier FROM node"),
    ],
    ids=["keyless-pair-refused-after-delete", "bad-value-after-clearing-update", "bad-flag-after-clearing"],
)
def test_a_failed_assign_leaves_the_relation_as_it_was(model, rows, graph, compiled, member, source_sql, read_sql):
    node, members = graph
    relation = node.dist if member == "dist" else members[member]
    n, o = node.ref(), node.ref()
    consequence = {"edge": lambda: members["edge"](n, o), "dist": lambda: n.dist(1),
                   "frontier": lambda: members["frontier"](n, True)}[member]()
    before = rows(read_sql)
    compiled.answer(source_sql)
    with model.procedure(relation) as p:
        with pytest.raises(duckdb.Error):
            p.assign(consequence)
    assert rows(read_sql) == before
    # The connection is usable afterwards, outside any transaction.
    model.con.execute("INSERT INTO edge VALUES (4, 4)")
    assert (4, 4) in rows("SELECT * FROM edge")


def test_assign_inside_a_callers_transaction_is_undone_with_it(model, rows, graph, compiled):
    node, members = graph
    compiled.answer("SELECT * FROM (VALUES (1, 4), (NULL, 4)) t(c0, c1)")
    model.con.execute("BEGIN TRANSACTION")
    with model.procedure(members["edge"]) as p:
        with pytest.raises(duckdb.Error):
            p.assign(members["edge"](node.ref(), node.ref()))
    model.con.execute("ROLLBACK")
    assert rows("SELECT * FROM edge") == [(1, 2), (2, 3)]


HOSTILE = 'we"ird; DROP TABLE x; --'


def test_hostile_table_and_column_names_are_quoted(model, rows, compiled):
    thing = model.Concept("Thing", table_name=f'thing {HOSTILE}', identify_by={"id": Integer})
    thing.score = model.Property(f"{thing} has {Integer:score}", column_name=f'score {HOSTILE}')
    pair = model.Relationship(
        f"{thing} pairs with {thing:mate}", mapped_to=JoinTable(f'pair {HOSTILE}', f'left {HOSTILE}', 'right"col')
    )
    model.con.execute('CREATE UNIQUE INDEX pair_key ON "pair we""ird; DROP TABLE x; --" '
                      '("left we""ird; DROP TABLE x; --", "right""col")')
    model.con.execute('INSERT INTO "thing we""ird; DROP TABLE x; --" (id) VALUES (1), (2)')
    compiled.answer(
        "SELECT 1 AS c0, 10 AS c1",
        "SELECT 2 AS c0, 20 AS c1",
        "SELECT 1 AS c0, 2 AS c1",
    )
    with model.procedure(thing.score, pair) as p:
        p.assign(thing.ref().score(10))
        p.with_arity(0).upsert(thing.ref().score(20))
        p.assign(pair(thing.ref(), thing.ref()))
    scores = rows('SELECT id, "score we""ird; DROP TABLE x; --" FROM "thing we""ird; DROP TABLE x; --"')
    assert scores == [(1, 10), (2, 20)]
    assert rows('SELECT * FROM "pair we""ird; DROP TABLE x; --"') == [(1, 2)]
    with model.procedure(thing.score, pair) as p:
        p.empty(pair)
        p.empty(thing.score)
    assert rows('SELECT count(*) FROM "pair we""ird; DROP TABLE x; --"') == [(0,)]
    assert rows('SELECT DISTINCT "score we""ird; DROP TABLE x; --" FROM '
                             '"thing we""ird; DROP TABLE x; --"') == [(None,)]
