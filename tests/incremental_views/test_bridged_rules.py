"""Recursive rules kept as incremental views: after every write to their base tables (raw statements through the
model's connection, parameters, facts, transactions) the derived relation equals what rule evaluation alone derives
and what networkx computes on the same data; rules the views cannot keep are left to rule evaluation unchanged."""

import duckdb
import networkx as nx
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

HOSTILE = 're"ach tab'


def _sorted_rows(model, sql):
    return sorted(model.con.execute(sql).fetchall())


def _closure_of(pairs):
    graph = nx.DiGraph(list(pairs))
    on_cycle = [(s, s) for s in graph if any(nx.has_path(graph, t, s) for t in graph.successors(s))]
    return sorted({(s, t) for s in graph for t in nx.descendants(graph, s)} | set(on_cycle))


def _reach_model(model, bridged, edge_table="edge", reach_table="reach", nodes=range(1, 8)):
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable(edge_table, "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable(reach_table, 's"rc', "tgt"))
    model.define(*[node.new(nid=k) for k in nodes])
    return node


def _closure_rules(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))


def _reach_rows(model, node):
    x, y = node.ref(), node.ref()
    return sorted(model.where(node.reach(x, y)).select(x.nid, y.nid).to_df().itertuples(index=False, name=None))


def _edges(model, table="edge"):
    return _sorted_rows(model, f'SELECT src, dst FROM "{table.replace(chr(34), chr(34) * 2)}"')


WRITES = [
    ("INSERT INTO {t} VALUES (4, 5)", None),
    ("INSERT INTO {t} (dst, src) VALUES (?, ?)", [7, 5]),
    ("DELETE FROM {t} WHERE src = 2 AND dst = 3", None),
    ("UPDATE {t} SET dst = 6 WHERE src = 1", None),
    ("INSERT INTO {t} SELECT 6, 1", None),
    ("DELETE FROM {t} WHERE src >= 5", None),
    ("INSERT INTO {t} VALUES (3, 3), (3, 1)", None),
]


# A base table whose writes the connection cannot follow (quotes, blanks in its name) leaves the rules to evaluation.
@pytest.mark.parametrize("edge_table, reach_table", [("edge", "reach"), ("Edge-List", HOSTILE), (HOSTILE, "reach")])
def test_reachability_follows_every_write_like_rule_evaluation(model, edge_table, reach_table):
    from veldra_duckdb.loader_helpers import quote_identifier

    node = _reach_model(model, True, edge_table, reach_table)
    model.con.execute(f"INSERT INTO {quote_identifier(edge_table)} VALUES (1, 2), (2, 3), (3, 4)")
    _closure_rules(model, node)
    assert _reach_rows(model, node) == _closure_of(_edges(model, edge_table))
    kept = set() if edge_table == HOSTILE else {"__fivm__" + reach_table}
    assert getattr(model, "_fivm_bridge_registered", set()) == kept
    for sql, params in WRITES:
        model.con.execute(sql.format(t=quote_identifier(edge_table)), *([params] if params else []))
        expected = _closure_of(_edges(model, edge_table))
        assert _reach_rows(model, node) == expected, sql
    assert getattr(model, "_fivm_bridge_registered", set()) == kept


def test_bridge_and_rule_evaluation_agree_on_facts_and_node_changes(model):
    from veldra_duckdb.model import Model

    plain = Model()
    try:
        results = []
        for m, bridged in ((model, True), (plain, False)):
            node = _reach_model(m, bridged, nodes=range(1, 5))
            _closure_rules(m, node)
            m.where().define(node.links(node.lookup(nid=[1, 2, 3]), node.lookup(nid=[2, 3, 4])))
            first = _reach_rows(m, node)
            m.define(node.new(nid=9))
            m.con.execute("INSERT INTO edge VALUES (4, 9), (9, 1)")
            second = _reach_rows(m, node)
            m.con.execute("DELETE FROM node WHERE nid = 9")  # edges to a missing node join nothing
            results.append((first, second, _reach_rows(m, node)))
        assert results[0] == results[1]
        assert results[0][1] == _closure_of([(1, 2), (2, 3), (3, 4), (4, 9), (9, 1)])
        assert results[0][2] == _closure_of([(1, 2), (2, 3), (3, 4)])
        assert "__fivm__reach" in model._fivm_bridge_registered
    finally:
        plain.con.close()


def test_a_rolled_back_write_leaves_the_relation_as_committed(model):
    node = _reach_model(model, True)
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    _closure_rules(model, node)
    assert _reach_rows(model, node) == _closure_of([(1, 2), (2, 3)])
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO edge VALUES (3, 4)")
    model.con.execute("DELETE FROM edge WHERE src = 1")
    model.con.execute("ROLLBACK")
    assert _reach_rows(model, node) == _closure_of([(1, 2), (2, 3)])
    model.con.execute("INSERT INTO edge VALUES (3, 4)")
    assert _reach_rows(model, node) == _closure_of([(1, 2), (2, 3), (3, 4)])


def _extended(base, steps):
    """The plain fixpoint of reach(a, b) <- base(a, b); reach(a, c) <- reach(a, b), step(b, c)."""
    reach = set(base)
    while True:
        more = {(a, c) for a, b in reach for s, c in steps if s == b} - reach
        if len(more) == 0:
            return sorted(reach)
        reach |= more


def test_a_base_rule_added_later_is_kept_too(model):
    node = _reach_model(model, True)
    node.shortcut = model.Relationship(f"{node} jumps to {node:dst}", mapped_to=JoinTable("jump", "src", "dst"))
    model.con.execute("INSERT INTO edge VALUES (1, 2), (3, 4)")
    model.con.execute("INSERT INTO jump VALUES (2, 3), (5, 6), (7, 1)")
    _closure_rules(model, node)
    assert _reach_rows(model, node) == _closure_of([(1, 2), (3, 4)])
    a, b = node.ref(), node.ref()
    model.where(node.shortcut(a, b)).define(node.reach(a, b))
    links = [(1, 2), (3, 4)]
    assert _reach_rows(model, node) == _extended(links + [(2, 3), (5, 6), (7, 1)], links)
    model.con.execute("DELETE FROM jump WHERE src = 2")
    model.con.execute("INSERT INTO edge VALUES (4, 5)")
    links.append((4, 5))
    assert _reach_rows(model, node) == _extended(links + [(5, 6), (7, 1)], links)
    assert model._fivm_bridge_registered == {"__fivm__reach"}


def _left_and_right_recursive(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    model.where(node.links(a, b), node.reach(b, c)).define(node.reach(a, c))


def _negated_reader(model, node):
    node.misses = model.Relationship(f"{node} misses {node:dst}", mapped_to=JoinTable("miss", "src", "dst"))
    _closure_rules(model, node)
    a, b = node.ref(), node.ref()
    model.where(not_(node.reach(a, b))).define(node.misses(a, b))


@pytest.mark.parametrize("program", [_left_and_right_recursive, _negated_reader], ids=["two recursive rules",
                                                                                        "read under negation"])
def test_a_program_the_views_cannot_keep_is_evaluated_as_before(model, program):
    node = _reach_model(model, True)
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 1), (5, 6)")
    program(model, node)
    assert _reach_rows(model, node) == _closure_of(_edges(model))
    model.con.execute("DELETE FROM edge WHERE src = 3")
    assert _reach_rows(model, node) == _closure_of(_edges(model))
    assert len(getattr(model, "_fivm_bridge_registered", ())) == 0


# -- weighted distances --------------------------------------------------------------------------------------------


def _distance_model(model, bridged):
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.define(*[node.new(nid=k) for k in range(1, 8)])
    return node


def _distance_rules(model, node, step=lambda a, s: a.dist + s, aggregate=agg.min, seed=0.0, extra=lambda s: ()):
    a, b = node.ref(), node.ref()
    s = Float.ref("s")
    model.where(a.nid == 1).define(a.dist(seed))
    model.where(node.links(a, b), a.w(b, s), *extra(s)).define(b.dist(aggregate(step(a, s))))


def _distances(model):
    return {k: v for k, v in _sorted_rows(model, "SELECT nid, dist FROM node") if v is not None}


def _dijkstra(model, step=lambda w: w, keep=lambda w: True):
    graph = nx.DiGraph()
    for s, t, w in _sorted_rows(model, "SELECT src, dst, w FROM edge"):
        if w is not None and keep(w):
            graph.add_edge(s, t, weight=step(w))
    if 1 not in graph:
        return {1: 0.0}
    return nx.single_source_dijkstra_path_length(graph, 1)


WEIGHTED_WRITES = [
    ("UPDATE edge SET w = 5.0 WHERE src = 1 AND dst = 2", None),
    ("INSERT INTO edge VALUES (?, ?, ?)", [4, 5, 0.25]),
    ("DELETE FROM edge WHERE src = 1 AND dst = 3", None),
    ("INSERT INTO edge (w, dst, src) VALUES (0.1, 6, 5)", None),
    ("UPDATE edge SET w = w / 2 WHERE dst = 4", None),
    ("DELETE FROM edge WHERE w > 4", None),
]


@pytest.mark.parametrize("step, on_weight", [
    (lambda a, s: a.dist + s, lambda w: w),
    (lambda a, s: a.dist + s * 2 + 1, lambda w: w * 2 + 1),
    (lambda a, s: 0.5 + (s + a.dist), lambda w: 0.5 + w),
], ids=["weight", "scaled step", "step before the value"])
def test_shortest_distances_follow_weight_changes_like_dijkstra(model, step, on_weight):
    node = _distance_model(model, True)
    model.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0), (4, 2, 0.2)")
    _distance_rules(model, node, step)
    assert _distances(model) == pytest.approx(_dijkstra(model, on_weight))
    assert model._fivm_bridge_registered == {"__fivm__node__dist"}
    for sql, params in WEIGHTED_WRITES:
        model.con.execute(sql, *([params] if params else []))
        assert _distances(model) == pytest.approx(_dijkstra(model, on_weight)), sql


WIDENED_WRITES = [
    "ALTER TABLE edge ADD COLUMN note VARCHAR",
    "INSERT INTO edge VALUES (3, 5, 1.0, 'x')",
    "INSERT INTO edge (src, dst, w, note) VALUES (1, 5, 0.5, 'y')",
    "INSERT INTO edge (dst, src, w) VALUES (6, 5, 2.0)",
    "DELETE FROM edge WHERE src = 1 AND dst = 5",
    "UPDATE edge SET w = 0.25 WHERE src = 2 AND dst = 3",
    "ALTER TABLE edge ADD COLUMN IF NOT EXISTS kind INTEGER",
    "INSERT INTO edge VALUES (1, 7, 9.0, NULL, 1)",
    "DELETE FROM edge WHERE note = 'x'",
]


@pytest.mark.parametrize("bridged", [False, True], ids=["evaluated", "bridged"])
def test_shortest_distances_follow_writes_after_columns_are_added(model, bridged):
    """A column added to the links' table: the kept view is built again over the wider rows, and the distances
    stored and queried after each later write equal Dijkstra's."""
    node = _distance_model(model, bridged)
    model.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0)")
    _distance_rules(model, node)
    for sql in WIDENED_WRITES:
        model.con.execute(sql)
        expected = _dijkstra(model)
        assert _distances(model) == pytest.approx(expected), sql
        n = node.ref()
        queried = model.where(n.dist).select(n.nid, n.dist).to_df()
        assert {int(k): d for k, d in queried.to_numpy().tolist()} == pytest.approx(expected), sql


def _add_column(model, road):
    """ALTER TABLE edge ADD COLUMN on a road whose column change the model's connection does not see itself."""
    sql = "ALTER TABLE edge ADD COLUMN note VARCHAR"
    if road == "cursor":
        model.con.cursor().execute(sql)
        return
    con = model.con.cursor() if road == "cursor script failing part-way" else model.con
    with pytest.raises(duckdb.BinderException):
        con.execute(sql + "; SELECT nosuch FROM edge")


_ADD_COLUMN_ROADS = ["cursor", "cursor script failing part-way", "script failing part-way"]
_REACH_WRITES_AFTER_A_COLUMN = ["INSERT INTO edge VALUES (3, 4, 'x')", "INSERT INTO edge (src, dst) VALUES (4, 5)",
                                "DELETE FROM edge WHERE src = 1 AND dst = 2",
                                "UPDATE edge SET dst = 1 WHERE src = 4 AND dst = 5"]


@pytest.mark.parametrize("road", _ADD_COLUMN_ROADS)
def test_kept_views_follow_writes_after_a_column_added_on_another_road(model, road):
    """The model's connection writes rows of a shape it has not read yet: the views are built afresh from the
    tables rather than left without those rows."""
    node = _distance_model(model, True)
    model.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0)")
    _distance_rules(model, node)
    assert _distances(model) == pytest.approx(_dijkstra(model))
    _add_column(model, road)
    for sql in WIDENED_WRITES[1:]:
        model.con.execute(sql)
        assert _distances(model) == pytest.approx(_dijkstra(model)), sql


@pytest.mark.parametrize("road", _ADD_COLUMN_ROADS)
def test_reachability_follows_writes_after_a_column_added_on_another_road(model, road):
    node = _reach_model(model, True)
    _closure_rules(model, node)
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")  # followed row by row: the columns are read
    assert _reach_rows(model, node) == _closure_of(_edges(model))
    _add_column(model, road)
    for sql in _REACH_WRITES_AFTER_A_COLUMN:
        model.con.execute(sql)
        assert _reach_rows(model, node) == _closure_of(_edges(model)), sql


def test_a_start_node_inserted_later_is_seeded(model):
    node = _distance_model(model, True)
    model.con.execute("DELETE FROM node WHERE nid = 1")
    model.con.execute("INSERT INTO edge VALUES (1, 2, 1.5), (2, 3, 0.5)")
    _distance_rules(model, node)
    assert _distances(model) == {}
    model.con.execute("INSERT INTO node (nid) VALUES (1)")
    assert _distances(model) == pytest.approx({1: 0.0, 2: 1.5, 3: 2.0})


def test_sums_of_path_products_match_rule_evaluation(model):
    from veldra_duckdb.model import Model

    plain = Model()
    try:
        results = []
        for m, bridged in ((model, True), (plain, False)):
            node = _distance_model(m, bridged)
            m.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 0.25), (3, 4, 2.0), (2, 4, 1.0)")
            _distance_rules(m, node, lambda a, s: a.dist * s, agg.sum, seed=1.0)
            first = _distances(m)
            m.con.execute("UPDATE edge SET w = 3.0 WHERE src = 2 AND dst = 3")
            m.con.execute("DELETE FROM edge WHERE src = 1 AND dst = 3")
            results.append((first, _distances(m)))
        assert results[0][0] == pytest.approx(results[1][0])
        assert results[0][1] == pytest.approx(results[1][1])
        assert results[0][1] == pytest.approx({1: 1.0, 2: 0.5, 3: 1.5, 4: 3.5})
        assert model._fivm_bridge_registered == {"__fivm__node__dist"}
    finally:
        plain.con.close()


@pytest.mark.parametrize("step, extra, keep", [
    (lambda a, s: a.dist + s, lambda s: (s < 1.0,), lambda w: w < 1.0),       # a filter on the weight
    (lambda a, s: a.dist + a.dist + s, lambda s: (), None),                  # the value read twice
], ids=["filtered edges", "value read twice"])
def test_weighted_rules_the_views_cannot_keep_are_evaluated_as_before(model, step, extra, keep):
    node = _distance_model(model, True)
    model.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0)")
    _distance_rules(model, node, step, extra=extra)
    if keep is not None:
        assert _distances(model) == pytest.approx(_dijkstra(model, keep=keep))
    else:
        assert _distances(model) == pytest.approx({1: 0.0, 2: 0.5, 3: 1.5, 4: 4.0})
    assert len(getattr(model, "_fivm_bridge_registered", ())) == 0


# -- which programs the views keep ---------------------------------------------------------------------------------


def _mutual(model, node):
    node.back = model.Relationship(f"{node} returns to {node:dst}", mapped_to=JoinTable("back", "src", "dst"))
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.back(a, b), node.links(b, c)).define(node.reach(a, c))
    model.where(node.reach(a, b)).define(node.back(b, a))


def _no_base_rule(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))


@pytest.mark.parametrize("program, kept", [
    (_closure_rules, ["reach"]),
    (_no_base_rule, ["reach"]),
    (_left_and_right_recursive, []),
    (_mutual, []),
])
def test_which_relationship_programs_are_kept(model, program, kept):
    from veldra_duckdb.compiler.datalog_fivm_eligibility import get_fivm_eligible_relations

    node = _reach_model(model, True)
    program(model, node)
    assert [member.name for member in get_fivm_eligible_relations(model)] == kept
    model.enable_fivm_bridge = False
    assert get_fivm_eligible_relations(model) == []


@pytest.mark.parametrize("semiring, expected", [("TROPICAL", "tropical"), ("REAL", "real"), ("COUNTING", None),
                                                ("VITERBI", None), ("a copy of TROPICAL", None), (None, None)])
def test_weighted_semirings_are_recognised_by_identity(semiring, expected):
    from veldra_duckdb.compiler import datalog_semiring as s
    from veldra_duckdb.compiler.datalog_fivm_weighted_shape import _weighted_semiring_fivm_name

    if semiring == "a copy of TROPICAL":
        given = s.Semiring("tropical", "MIN", "+", float("inf"), 0.0)
    else:
        given = getattr(s, semiring) if semiring is not None else None
    assert _weighted_semiring_fivm_name(given) == expected


def test_the_weighted_record_describes_the_program(model):
    from veldra_duckdb.compiler.datalog_compiler import infer_semirings_and_verify_stratification
    from veldra_duckdb.compiler.datalog_fivm_weighted_shape import _weighted_eligibility_info

    node = _distance_model(model, False)
    _distance_rules(model, node, lambda a, s: a.dist + s * 3)
    infer_semirings_and_verify_stratification(model)
    dist = node.dist.prop_obj
    record = _weighted_eligibility_info(model, dist, list(model.datalog_rules))
    assert record["semiring_name"] == "tropical"
    assert (record["weight_table"], record["weight_col"], record["pk_name"]) == ("edge", "w", "nid")
    assert record["base_rules"] == [model.datalog_rules[0]] and record["recursive_rule"] is model.datalog_rules[1]
    assert record["step"] == ("*", ("weight",), ("number", 3.0))
    dist.semiring = None
    assert _weighted_eligibility_info(model, dist, list(model.datalog_rules)) is None


def test_two_models_on_one_database_keep_their_own_views(model):
    from veldra_duckdb.model import Model

    other = Model(connection=model.con._con)
    first = _reach_model(model, True)
    other.enable_fivm_bridge = True
    item = other.Concept("Item", identify_by={"iid": Integer})
    item.feeds = other.Relationship(f"{item} feeds {item:dst}", mapped_to=JoinTable("feed", "src", "dst"))
    item.supplies = other.Relationship(f"{item} supplies {item:dst}", mapped_to=JoinTable("supply", "src", "dst"))
    other.define(*[item.new(iid=k) for k in range(1, 6)])
    a, b, c = item.ref(), item.ref(), item.ref()
    other.where(item.feeds(a, b)).define(item.supplies(a, b))
    other.where(item.supplies(a, b), item.feeds(b, c)).define(item.supplies(a, c))
    _closure_rules(model, first)
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    other.con.execute("INSERT INTO feed VALUES (3, 4), (4, 5)")
    assert _reach_rows(model, first) == _closure_of([(1, 2), (2, 3)])
    x, y = item.ref(), item.ref()
    supplied = other.where(item.supplies(x, y)).select(x.iid, y.iid).to_df().itertuples(index=False, name=None)
    assert sorted(supplied) == _closure_of([(3, 4), (4, 5)])
    model.con.execute("DELETE FROM edge WHERE src = 1")
    other.con.execute("INSERT INTO feed VALUES (5, 3)")
    assert _reach_rows(model, first) == _closure_of([(2, 3)])
    assert _sorted_rows(other, "SELECT * FROM supply") == _closure_of([(3, 4), (4, 5), (5, 3)])
    assert model._fivm_bridge_registered == {"__fivm__reach"} and other._fivm_bridge_registered == {"__fivm__supply"}


def test_a_body_the_engine_refuses_is_evaluated_as_before_inside_a_transaction(model):
    node = _reach_model(model, True)
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 4), (4, 5)")
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c), c.nid < 5).define(node.reach(a, c))
    links = _edges(model)
    model.con.execute("BEGIN TRANSACTION")
    assert _reach_rows(model, node) == _extended(links, [(s, t) for s, t in links if t < 5])
    model.con.execute("INSERT INTO edge VALUES (5, 1)")
    model.con.execute("COMMIT")
    links = _edges(model)
    assert _reach_rows(model, node) == _extended(links, [(s, t) for s, t in links if t < 5])
    assert len(getattr(model, "_fivm_bridge_registered", ())) == 0


def test_edges_without_a_weight_or_without_an_end_are_handled_like_rule_evaluation(model):
    from veldra_duckdb.model import Model

    plain = Model()
    try:
        results = []
        for m, bridged in ((model, True), (plain, False)):
            node = _distance_model(m, bridged)
            m.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, NULL), (1, 3, 2.0), (3, 4, 1.0)")
            _distance_rules(m, node)
            seen = [_distances(m)]
            for sql in ("UPDATE edge SET w = 0.25 WHERE src = 2", "UPDATE edge SET w = NULL WHERE src = 1 AND dst = 3",
                        "INSERT INTO edge VALUES (4, 9, 1.0), (9, 5, 1.0)", "DELETE FROM edge WHERE src = 9",
                        "DELETE FROM edge WHERE w IS NULL"):
                m.con.execute(sql)
                seen.append(_distances(m))
            results.append(seen)
        assert results[0] == results[1]
        assert results[0][-1] == pytest.approx({1: 0.0, 2: 0.5, 3: 0.75, 4: 1.75})
        assert 5 not in results[0][3]  # the walk through 9, which is no node, reaches nothing
        assert model._fivm_bridge_registered == {"__fivm__node__dist"}
    finally:
        plain.con.close()


def test_a_rolled_back_weight_change_leaves_the_distances_as_committed(model):
    node = _distance_model(model, True)
    model.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0)")
    _distance_rules(model, node, lambda a, s: a.dist + s * 2)
    before = _distances(model)
    assert before == pytest.approx({1: 0.0, 2: 1.0, 3: 2.0})
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("UPDATE edge SET w = 0.1 WHERE src = 1 AND dst = 3")
    model.con.execute("DELETE FROM edge WHERE src = 1 AND dst = 2")
    model.con.execute("ROLLBACK")
    assert _distances(model) == pytest.approx(before)
    model.con.execute("UPDATE edge SET w = 0.25 WHERE src = 1 AND dst = 3")
    assert _distances(model) == pytest.approx({1: 0.0, 2: 1.0, 3: 0.5})


@pytest.mark.parametrize("semiring, column, expected", [
    ("tropical", [None, 5.0, -1.0], [0.0, 0.0, -1.0]),   # the smaller of the value (none: infinity) and the constant
    ("real", [None, 5.0, -1.0], [0.0, 5.0, -1.0]),       # plus the constant (none: 0.0)
])
def test_constant_base_rules_fold_into_the_column_by_the_semiring_addition(model, semiring, column, expected):
    from veldra_duckdb.compiler.datalog_fivm_weighted import _apply_constant_base_rules_to_column

    node = _distance_model(model, False)
    a = node.ref()
    model.where(a.nid <= 3).define(a.dist(0.0))
    base = model.datalog_rules[-1]
    model.auto_evaluate_rules = False
    for nid, value in enumerate(column, start=1):
        model.con.execute("UPDATE node SET dist = ? WHERE nid = ?", [value, nid])
    _apply_constant_base_rules_to_column(model, [base], "node", "nid", "dist", semiring)
    assert [v for _, v in _sorted_rows(model, "SELECT nid, dist FROM node WHERE nid <= 3")] == expected


@pytest.mark.parametrize("aggregate, step, seed", [(agg.min, lambda a, s: a.dist + s, 0.0),
                                                   (agg.sum, lambda a, s: a.dist * s, 1.0)],
                         ids=["tropical", "real"])
def test_bridged_weighted_values_with_seeds_equal_rule_evaluation(model, aggregate, step, seed):
    from veldra_duckdb.model import Model

    results = []
    for bridged, m in ((False, Model()), (True, model)):
        node = _distance_model(m, bridged)
        m.con.execute("INSERT INTO edge VALUES (1, 2, 0.5), (2, 3, 0.5), (1, 3, 2.0), (3, 4, 1.0), (4, 5, 0.2)")
        _distance_rules(m, node, step, aggregate, seed)
        results.append(_distances(m))
        m.con.execute("UPDATE edge SET w = 3.0 WHERE src = 1 AND dst = 3")
        results.append(_distances(m))
        if not bridged:
            m.con.close()
    assert model._fivm_bridge_registered == {"__fivm__node__dist"}
    assert results[0] == pytest.approx(results[2]) and results[1] == pytest.approx(results[3])
    assert results[2][1] == seed
