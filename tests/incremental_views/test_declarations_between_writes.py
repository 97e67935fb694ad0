"""Declarations made between rules and writes (members declared after the rules that views keep, columns added
inside a transaction), then the library's defines and plain SQL: with the views on, the tables hold and queries
answer what they do with the views off, and the derived relation is the closure networkx computes.

A declaration that widens a table the views read leaves the engine's views built for the narrower rows until the
next evaluation; a write in between must neither lose its rows (its transaction aborted by a view refusing the
wider row, and its COMMIT then rolling back without a word) nor settle the rules in the middle of its upkeep."""

import random
import warnings

import networkx as nx
import pandas as pd
import pytest

from veldra_duckdb import JoinTable, where
from veldra_duckdb.model import Model
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer, String

IDS = list(range(1, 7))
TABLES = ("part", "uses", "below")


def _parts_model(bridged, path=None):
    model = Model() if path is None else Model(db_path=str(path))
    model.enable_fivm_bridge = bridged
    part = model.Concept("Part", identify_by={"id": Integer})
    part.uses = model.Relationship(f"{part} uses {part:sub}", mapped_to=JoinTable("uses", "src", "dst"))
    part.below = model.Relationship(f"{part} has below {part:low}", mapped_to=JoinTable("below", "hi", "lo"))
    return model, part


def _base_rule(model, part):
    a, b = part.ref(), part.ref()
    where(part.uses(a, b)).define(part.below(a, b))


def _recursive_rule(model, part):
    a, b, c = part.ref(), part.ref(), part.ref()
    where(part.below(a, b), part.uses(b, c)).define(part.below(a, c))


def _closure_rules(model, part):
    _base_rule(model, part)
    _recursive_rule(model, part)


def _closure(part_rows, link_rows):
    """The pairs the closure rules derive: paths of links between stored parts, by networkx."""
    parts = {row[0] for row in part_rows}
    graph = nx.DiGraph([(row[0], row[1]) for row in link_rows if row[0] in parts and row[1] in parts])
    pairs = {(s, t) for s in graph for t in nx.descendants(graph, s)}
    return sorted(pairs | {(s, s) for s in graph if any(nx.has_path(graph, t, s) for t in graph.successors(s))})


def _state(model, part):
    """Every table's rows, the parts and the pairs queries answer."""
    tables = {name: sorted(model.con.execute(f"SELECT * FROM {name}").fetchall(), key=repr) for name in TABLES}
    x, y = part.ref(), part.ref()
    parts = sorted(where(part).select(part.id).to_df()["id"].tolist())
    below = sorted(map(tuple, where(part.below(x, y)).select(x.id, y.id).to_df().values.tolist()))
    return {"tables": tables, "parts": parts, "below": below}


# -- a member declared after the rules the views keep ----------------------------------------------------------------

WIDENINGS = {
    "an Integer member": lambda model, part: setattr(part, "n", model.Property(f"{part} has {Integer:n}")),
    "a String member": lambda model, part: setattr(part, "label", model.Property(f"{part} has {String:label}")),
    "a column added by SQL": lambda model, part: model.con.execute("ALTER TABLE part ADD COLUMN note VARCHAR"),
}


def _in_transaction(model, write):
    model.con.execute("BEGIN TRANSACTION")
    write()
    model.con.execute("COMMIT")


WRITES = {
    "define of entities": lambda model, part: model.define(*[part.new(id=i) for i in range(1, 5)]),
    "define of entities from a frame": lambda model, part: model.define(
        part.new(id=model.data(pd.DataFrame({"id": [1, 2, 3, 4]})).id)),
    "define inside a transaction": lambda model, part: _in_transaction(
        model, lambda: model.define(*[part.new(id=i) for i in range(1, 5)])),
    "SQL inside a transaction": lambda model, part: _in_transaction(
        model, lambda: model.con.executemany("INSERT INTO part (id) VALUES (?)", [[i] for i in range(1, 5)])),
}


@pytest.mark.parametrize("write", list(WRITES))
@pytest.mark.parametrize("widening", list(WIDENINGS))
def test_a_write_after_a_member_declared_behind_the_rules_is_stored(widening, write):
    states = []
    for bridged in (True, False):
        model, part = _parts_model(bridged)
        try:
            _closure_rules(model, part)
            WIDENINGS[widening](model, part)
            WRITES[write](model, part)
            model.con.execute("INSERT INTO uses VALUES (1, 2), (2, 3), (3, 4)")
            assert model.flush_pending_rules() is None
            states.append(_state(model, part))
        finally:
            model.con.close()
    with_views, without_views = states
    assert with_views["parts"] == [1, 2, 3, 4]
    assert with_views["below"] == _closure([(i,) for i in range(1, 5)], [(1, 2), (2, 3), (3, 4)])
    assert with_views == without_views


READS_IN_THE_TRANSACTION = {
    "none": lambda model, part: None,
    "SQL": lambda model, part: model.con.execute("SELECT hi, lo FROM below").fetchall(),
    "a query": lambda model, part: _state(model, part),
}


@pytest.mark.parametrize("read", list(READS_IN_THE_TRANSACTION))
def test_a_transaction_that_widens_a_link_table_keeps_its_rows(read):
    """Columns added inside a transaction: the views are built again after it, what it reads inside it is what
    rule evaluation derives, and what it wrote is stored."""
    states = []
    for bridged in (True, False):
        model, part = _parts_model(bridged)
        try:
            _closure_rules(model, part)
            model.con.execute("INSERT INTO part (id) VALUES (3)")
            model.con.execute("SELECT count(*) FROM below").fetchall()
            model.con.execute("BEGIN TRANSACTION")
            model.con.execute("ALTER TABLE uses ADD COLUMN note INTEGER")
            model.con.execute("INSERT INTO part (id) VALUES (1), (2)")
            model.con.execute("INSERT INTO uses (src, dst) VALUES (1, 2)")
            model.con.execute("INSERT INTO uses (src, dst) VALUES (2, 1)")
            inside = READS_IN_THE_TRANSACTION[read](model, part)
            model.con.execute("INSERT INTO uses (src, dst) VALUES (2, 3)")
            model.con.execute("COMMIT")
            states.append((inside, _state(model, part)))
        finally:
            model.con.close()
    assert states[0][1]["tables"]["uses"] == [(1, 2, None), (2, 1, None), (2, 3, None)]
    assert states[0][1]["below"] == [(1, 1), (1, 2), (1, 3), (2, 1), (2, 2), (2, 3)]
    assert states[0] == states[1]


def test_distances_read_inside_a_transaction_that_widens_the_links_are_stored():
    answers = []
    for bridged in (True, False):
        model = Model()
        model.enable_fivm_bridge = bridged
        node = model.Concept("Node", identify_by={"nid": Integer})
        node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
        node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
        node.dist = model.Property(f"{node} has {Float:dist}")
        try:
            model.define(*[node.new(nid=k) for k in range(1, 5)])
            model.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5)")
            a, b, s = node.ref(), node.ref(), Float.ref("s")
            model.where(a.nid == 1).define(a.dist(0.0))
            model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))
            model.con.execute("SELECT count(*) FROM node").fetchall()
            model.con.execute("BEGIN TRANSACTION")
            model.con.execute("ALTER TABLE edge ADD COLUMN note VARCHAR")
            model.con.execute("INSERT INTO edge (src, dst, w) VALUES (3, 4, 1.0)")
            inside = sorted(model.con.execute("SELECT nid, dist FROM node").fetchall())
            model.con.execute("COMMIT")
            edges = sorted(model.con.execute("SELECT src, dst, w FROM edge").fetchall())
            answers.append((inside, sorted(model.con.execute("SELECT nid, dist FROM node").fetchall()), edges))
        finally:
            model.con.close()
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(answers[0][2])
    expected = sorted(nx.single_source_dijkstra_path_length(graph, 1).items())
    assert answers[0][0] == answers[0][1] == expected
    assert answers[0] == answers[1]


# -- random declaration orders among writes --------------------------------------------------------------------------


def _declare_member(name, kind):
    def declare(model, part):
        setattr(part, name, model.Property("{Concept:Part} has {Primitive:" + kind + ":" + name + "}"))
    return declare


def _sql(statement, params=None):
    return lambda model, part: model.con.execute(statement, *([] if params is None else [params]))


def _entities(chosen):
    return lambda model, part: model.define(*[part.new(id=i) for i in chosen])


def _links_of_new_parts(s, d):
    return lambda model, part: model.define(part.uses(part.new(id=s), part.new(id=d)))


def _links_of_looked_up_parts(s, d):
    return lambda model, part: model.define(part.uses(part.lookup(id=s), part.lookup(id=d)))


def _entities_from_a_frame(chosen):
    return lambda model, part: model.define(part.new(id=model.data(pd.DataFrame({"id": chosen})).id))


def _define_and_link_in_a_transaction(s, d):
    def write(model, part):
        model.define(part.new(id=s))
        model.con.execute("INSERT OR IGNORE INTO uses (src, dst) VALUES (?, ?)", [s, d])
    return lambda model, part: _in_transaction(model, lambda: write(model, part))


def _column_added_in_a_transaction(s, d, n):
    def write(model):
        model.con.execute(f"ALTER TABLE uses ADD COLUMN c{n} INTEGER")
        model.con.execute("INSERT OR IGNORE INTO part (id) VALUES (?)", [s])
        model.con.execute("INSERT OR IGNORE INTO uses (src, dst) VALUES (?, ?)", [s, d])
    return lambda model, part: _in_transaction(model, lambda: write(model))


def _draw_writes(rng):
    """A few writes of every road: the library's defines (of entities, links, lookups, frames) and SQL (plain, in
    transactions, with a column added in one)."""
    def ids(k):
        return sorted(rng.sample(IDS, k))

    def link():
        return rng.choice(IDS), rng.choice(IDS)

    roads = [
        lambda: ("entities", _entities(ids(rng.randint(1, 4)))),
        lambda: ("links of new parts", _links_of_new_parts(*link())),
        lambda: ("links of looked-up parts", _links_of_looked_up_parts(*link())),
        lambda: ("entities from a frame", _entities_from_a_frame(ids(rng.randint(1, 3)))),
        lambda: ("SQL link", _sql("INSERT OR IGNORE INTO uses (src, dst) VALUES (?, ?)", list(link()))),
        lambda: ("SQL part", _sql("INSERT OR IGNORE INTO part (id) VALUES (?)", [rng.choice(IDS)])),
        lambda: ("SQL delete", _sql("DELETE FROM uses WHERE src = ?", [rng.choice(IDS)])),
        lambda: ("define and link in a transaction", _define_and_link_in_a_transaction(*link())),
        lambda: ("column added in a transaction", _column_added_in_a_transaction(*link(), rng.randint(0, 10 ** 6))),
    ]
    return [rng.choice(roads)() for _ in range(rng.randint(3, 7))]


def _draw_steps(rng):
    """The rules and a few member declarations, shuffled among the writes (which keep their order)."""
    declarations = [("base rule", _base_rule), ("recursive rule", _recursive_rule)]
    declarations += [(f"member {name}", _declare_member(name, kind))
                     for name, kind in (("n", "Integer"), ("label", "String"), ("w", "Float")) if rng.random() < 0.6]
    declarations.append(("requirement", lambda model, part: model.require(part.id >= 0)))
    writes = _draw_writes(rng)
    rng.shuffle(declarations)
    slots = sorted(rng.sample(range(len(declarations) + len(writes)), len(declarations)))
    steps, next_declaration, next_write = [], iter(declarations), iter(writes)
    for position in range(len(declarations) + len(writes)):
        steps.append(next(next_declaration) if position in slots else next(next_write))
    return steps


def _replay(steps, bridged, path):
    model, part = _parts_model(bridged, path)
    outcomes = []
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a looked-up part that is missing holds its define on both sides
            for name, step in steps:
                try:
                    step(model, part)
                    outcomes.append((name, "ok"))
                except Exception as exc:  # refused the same way with the views off, or the difference shows
                    outcomes.append((name, type(exc).__name__))
            model.flush_pending_rules("skip")
            return _state(model, part), outcomes
    finally:
        model.con.close()


@pytest.mark.parametrize("on_file", [False, True], ids=["in memory", "on a file"])
@pytest.mark.parametrize("seed", range(6))
def test_random_declaration_orders_store_what_they_store_without_views(tmp_path, seed, on_file):
    steps = _draw_steps(random.Random(seed * 2 + on_file))
    with_views, outcomes = _replay(steps, True, tmp_path / "on.db" if on_file else None)
    without_views, expected_outcomes = _replay(steps, False, tmp_path / "off.db" if on_file else None)
    assert outcomes == expected_outcomes
    assert with_views == without_views, [name for name, _ in steps]
    tables = with_views["tables"]
    assert with_views["below"] == _closure(tables["part"], tables["uses"])


# -- a member declared inside a transaction, between its writes ------------------------------------------------------


def _distance_model(bridged):
    model = Model(config={"threads": 1})
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.define(*[node.new(nid=k) for k in IDS])
    a, b, s = node.ref(), node.ref(), Float.ref("s")
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))
    return model, node


def _random_edges(rng, count):
    pairs = rng.sample([(s, d) for s in IDS for d in IDS if s != d], count)
    return [(s, d, float(rng.randint(1, 4))) for s, d in pairs]


class _PlainCopy:
    """The edge table on a plain DuckDB connection, written by the same statements: what the model's must hold."""

    def __init__(self):
        import duckdb

        self.con = duckdb.connect()
        self.con.execute("CREATE TABLE edge (src BIGINT, dst BIGINT, w DOUBLE, PRIMARY KEY (src, dst))")

    def run(self, model, statement, params=None):
        for con in (model.con, self.con):
            con.execute(statement, *([] if params is None else [params]))

    def edges(self):
        return sorted(self.con.execute("SELECT src, dst, w FROM edge").fetchall())


def _distances(edges):
    """Shortest distances from node 1 over `edges`, by networkx; None for a node it cannot reach."""
    graph = nx.DiGraph()
    graph.add_nodes_from(IDS)
    graph.add_weighted_edges_from(edges)
    found = nx.single_source_dijkstra_path_length(graph, 1)
    return [(k, found.get(k)) for k in IDS]


def _stored_state(model, node):
    con = model.con
    columns = [row[0] for row in con.execute("DESCRIBE node").fetchall()]
    dist = sorted(con.execute("SELECT nid, dist FROM node").fetchall())
    return sorted(con.execute("SELECT src, dst, w FROM edge").fetchall()), columns, dist


def _value_member(model, node):
    node.p1 = model.Property(f"{node} has {Integer:p1}")
    model.define(node.lookup(nid=2).p1(7))
    return lambda: sorted((k, v) for k, v in where(node).select(node.nid, node.p1).to_df().astype(object).values
                          if not pd.isna(v))


def _link_member(model, node):
    node.near = model.Relationship(f"{node} is near {node:other}", mapped_to=JoinTable("near", "a", "b"))
    model.define(node.lookup(nid=1).near(node.lookup(nid=2)))
    a, b = node.ref(), node.ref()
    return lambda: sorted(map(tuple, where(node.near(a, b)).select(a.nid, b.nid).to_df().values.tolist()))


def _flag_member(model, node):
    node.is_a_hub = model.Relationship(f"{node} is a hub")
    model.define(node.lookup(nid=3).is_a_hub())
    a = node.ref()
    return lambda: sorted(where(node.is_a_hub(a)).select(a.nid).to_df()["nid"].tolist())


def _flag_then_link_members(model, node):
    flags, links = _flag_member(model, node), _link_member(model, node)
    return lambda: (flags(), links())


# Each declares members and defines values of them, and gives back the read of what queries answer for them.
MEMBERS = {
    "a value member": (_value_member, ("p1",), [(2, 7)]),
    "a link member": (_link_member, ("near",), [(1, 2)]),
    "a flag member (a column with a default)": (_flag_member, ("is_a_hub",), [3]),
    "a flag, then a link member": (_flag_then_link_members, ("is_a_hub", "near"), ([3], [(1, 2)])),
}


@pytest.mark.parametrize("bridged", [True, False], ids=["views", "no views"])
@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
@pytest.mark.parametrize("members", list(MEMBERS))
@pytest.mark.parametrize("seed", range(2))
def test_members_declared_between_a_transactions_writes_go_with_the_transaction(seed, members, end, bridged):
    declare, names, answered = MEMBERS[members]
    rng = random.Random(seed)
    drawn = _random_edges(rng, 9)
    first, inside_before, inside_after = drawn[0::3], drawn[1::3], drawn[2::3]
    model, node = _distance_model(bridged)
    plain = _PlainCopy()
    try:
        for edge in first:
            plain.run(model, "INSERT INTO edge VALUES (?, ?, ?)", list(edge))
        assert sorted(model.con.execute("SELECT nid, dist FROM node").fetchall()) == _distances(first)
        plain.run(model, "BEGIN")
        for edge in inside_before:
            plain.run(model, "INSERT INTO edge VALUES (?, ?, ?)", list(edge))
        read = declare(model, node)
        for edge in inside_after:
            plain.run(model, "INSERT INTO edge VALUES (?, ?, ?)", list(edge))
        assert read() == answered
        inside = sorted(model.con.execute("SELECT nid, dist FROM node").fetchall())
        assert inside == _distances(first + inside_before + inside_after)
        plain.run(model, end)
        edges, columns, dist = _stored_state(model, node)
        assert edges == plain.edges()
        assert dist == _distances(edges)
        if end == "COMMIT":
            assert read() == answered
        else:
            assert columns == ["nid", "dist"]  # the members went with their columns and tables
            assert [name for name in names if name in node.properties] == []
            assert declare(model, node)() == answered  # declared again outside the transaction
    finally:
        model.con.close()


# What the transaction did to the concept's table before the member is declared: each changes stored rows of it.
ROWS_CHANGED_FIRST = {
    "a read that settles the rules": ("SELECT nid, dist FROM node", None),
    "an UPDATE": ("UPDATE node SET dist = NULL WHERE nid = ?", [6]),
    "a DELETE": ("DELETE FROM node WHERE nid = 6", None),
    "an INSERT that replaces": ("INSERT OR REPLACE INTO node (nid, dist) VALUES (6, NULL)", None),
    "an entity added beside values the rules derived": ("INSERT INTO node (nid) VALUES (7)", None),
}


def _declare_p1(model, node):
    with pytest.raises(ValueError, match=r"The member 'p1' cannot add its column 'p1' to table 'node' inside "
                                         r"this transaction.*Nothing of the member was declared"):
        node.p1 = model.Property(f"{node} has {Integer:p1}")
    assert "p1" not in node.properties


def _add_p1_by_sql(model, node):
    import duckdb

    with pytest.raises(duckdb.TransactionException, match=r"a column cannot be added to table 'node' inside this "
                                                          r"transaction.*The statement did not run"):
        model.con.execute("ALTER TABLE node ADD COLUMN p1 BIGINT")


@pytest.mark.parametrize("road", [_declare_p1, _add_p1_by_sql], ids=["a member", "SQL"])
@pytest.mark.parametrize("first", list(ROWS_CHANGED_FIRST))
def test_a_column_that_would_follow_changed_rows_is_refused_and_the_transaction_commits(first, road):
    model, node = _distance_model(True)
    try:
        model.con.execute("INSERT INTO edge VALUES (1, 2, 1.0), (2, 3, 2.0)")
        model.con.execute("SELECT count(*) FROM node").fetchall()
        model.con.execute("BEGIN")
        model.con.execute("INSERT INTO edge VALUES (3, 4, 1.0)")
        statement, params = ROWS_CHANGED_FIRST[first]
        model.con.execute(statement, *([] if params is None else [params])).fetchall()
        road(model, node)
        model.con.execute("INSERT INTO edge VALUES (4, 5, 1.0)")
        model.con.execute("COMMIT")
        edges, columns, dist = _stored_state(model, node)
        assert edges == [(1, 2, 1.0), (2, 3, 2.0), (3, 4, 1.0), (4, 5, 1.0)]
        assert columns == ["nid", "dist"]
        graph = nx.DiGraph()
        graph.add_weighted_edges_from(edges)
        stored_ids = [row[0] for row in dist]
        reached = nx.single_source_dijkstra_path_length(graph, 1)
        assert dist == [(k, reached.get(k)) for k in stored_ids]
        node.p1 = model.Property(f"{node} has {Integer:p1}")  # declared once the transaction has ended
        assert [row[0] for row in model.con.execute("DESCRIBE node").fetchall()] == ["nid", "dist", "p1"]
    finally:
        model.con.close()
