"""Rules narrowed to the identities a query binds: a bound pass derives what the bound entities need (checked
against plain fixpoints), chains of any length, a later unbound read sees every row again, and every table, concept
and filter of the narrowing is gone afterwards."""

import networkx as nx
import pytest

from rules_support import rows, weighted_model
from veldra_duckdb.compiler import datalog_magic
from veldra_duckdb.compiler.datalog_compiler import apply_datalog_preprocessing_and_rewrites, evaluate_datalog_rules
from veldra_duckdb.compiler.datalog_magic_driver import detect_bound_constants
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer, String

REACHES = "SELECT source_id, target_id FROM rel_node_reaches_node"
GRAPH = [(k, k + 1) for k in range(1, 12)] + [(5, 1), (900, 901), (901, 902)]  # with a part a query never needs
LONG_CHAIN = [(k, k + 1) for k in range(1, 111)]


def _graph(model, edges):
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Relationship("{Concept:Node} links to {Concept:Node}")
    model.Relationship("{Concept:Node} reaches {Concept:Node}")
    model.define(*[node.new(id=k) for k in sorted({n for edge in edges for n in edge})])
    model.where().define(node.links_to(node.lookup(id=[s for s, _ in edges]), node.lookup(id=[t for _, t in edges])))
    return node


def _left_linear(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links_to(a, b)).define(node.reaches(a, b))
    model.where(node.reaches(a, b), node.links_to(b, c)).define(node.reaches(a, c))


def _right_linear(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links_to(a, b)).define(node.reaches(a, b))
    model.where(node.links_to(a, b), node.reaches(b, c)).define(node.reaches(a, c))


def _closure(edges):
    graph = nx.DiGraph(edges)
    return sorted({(s, t) for s, first in graph.edges for t in {first} | nx.descendants(graph, first)}, key=repr)


def _magic_leftovers(model):
    tables = [r[0] for r in model.con._con.execute("SELECT table_name FROM duckdb_tables()").fetchall()
              if r[0].lower().startswith("magic_")]
    return tables, [name for name in model._concepts if name.startswith("Magic_")]


def _grown(model, start):
    """The magic set of Node.reaches grown from one bound node, as during an evaluation (no rule settles)."""
    reaches = model._concepts["Node"].properties["reaches"]
    model._evaluating_datalog = True
    try:
        magic = datalog_magic.apply_magic_sets(model, {reaches}, list(model.datalog_rules), {"Node": {start}})
        grown = {int(r[0]) for r in model.con.execute('SELECT id FROM "magic_Node_reaches_temp"').fetchall()}
        datalog_magic.cleanup_magic_sets(model, *magic)
    finally:
        model._evaluating_datalog = False
    return grown


@pytest.mark.parametrize("shape", [_left_linear, _right_linear])
@pytest.mark.parametrize("start", [7, 901])
def test_a_bound_pass_derives_the_bound_rows_and_a_later_read_sees_them_all(model, shape, start):
    node = _graph(model, GRAPH)
    shape(model, node)
    filters = [list(rule.query.filters) for rule in model.datalog_rules]
    x, y = node.ref(), node.ref()
    query = model.where(node.reaches(x, y), x.id == start).select(y.id)
    evaluate_datalog_rules(model, query)
    derived = model.con._con.execute(REACHES).fetchall()  # the table as the pass left it, before any settling
    expected = _closure(GRAPH)
    # growth walks the links backward and forward for the left-linear rules, forward for the right-linear ones
    graph = nx.DiGraph(GRAPH)
    grown = nx.node_connected_component(graph.to_undirected(), start) if shape is _left_linear else (
        {start} | nx.descendants(graph, start))
    assert sorted(derived, key=repr) == [edge for edge in expected if edge[0] in grown]
    assert len(derived) < len(expected)
    assert model.datalog_dirty is True  # and the rules stay due for a full evaluation
    assert sorted(query.to_df().iloc[:, 0]) == sorted(t for s, t in expected if s == start)
    assert rows(model, REACHES) == expected  # an unbound read is complete
    assert [list(rule.query.filters) for rule in model.datalog_rules] == filters
    assert _magic_leftovers(model) == ([], [])


@pytest.mark.parametrize("qualified", [False, True])  # keys stored bare, or as "Node:<key>"
def test_magic_set_growth_follows_the_relationships_own_key_columns(model, qualified):
    from veldra_duckdb.bridge_format import JoinTable

    model.con.execute("CREATE TABLE hops (from_node VARCHAR, to_node VARCHAR)")
    node = model.Concept("Node", identify_by={"id": Integer})
    model.Relationship("{Concept:Node} hops to {Concept:Node}",
                       mapped_to=JoinTable("hops", "from_node", "to_node", qualified, qualified))
    model.Relationship("{Concept:Node} reaches {Concept:Node}")
    edges = [(k, k + 1) for k in range(1, 110)] + [(108, 500)]
    model.define(*[node.new(id=k) for k in sorted({n for edge in edges for n in edge})])
    prefix = "Node:" if qualified else ""
    model.con.execute("INSERT INTO hops VALUES " + ", ".join(f"('{prefix}{s}', '{prefix}{t}')" for s, t in edges))
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.hops_to(a, b)).define(node.reaches(a, b))
    model.where(node.hops_to(a, b), node.reaches(b, c)).define(node.reaches(a, c))
    assert _grown(model, 5) == set(range(5, 111)) | {500}
    x, y = node.ref(), node.ref()
    evaluate_datalog_rules(model, model.where(node.reaches(x, y), x.id == 106).select(y.id))
    derived = model.con._con.execute("SELECT source_id, target_id FROM rel_node_reaches_node").fetchall()
    assert {s for s, _ in derived} == {106, 107, 108, 109}
    assert sorted(t for s, t in derived if s == 106) == [107, 108, 109, 110, 500]


def test_growth_runs_to_the_end_of_a_chain_longer_than_a_hundred_links(model):
    node = _graph(model, LONG_CHAIN)
    _right_linear(model, node)
    assert _grown(model, 1) == set(range(1, 112))


def test_equality_edges_within_a_concept_grow_the_set(model):
    step = model.Concept("Step", identify_by={"id": Integer})
    model.Property("{Concept:Step} has {Primitive:Integer:prev_id}")
    model.Relationship("{Concept:Step} precedes {Concept:Step}")
    model.define(step.new(id=1), *[step.new(id=k, prev_id=k - 1) for k in range(2, 31)], step.new(id=200))
    s, t, u = step.ref(), step.ref(), step.ref()
    model.where(s.prev_id == t.id).define(step.precedes(t, s))
    model.where(s.prev_id == t.id, step.precedes(s, u)).define(step.precedes(t, u))
    x, y = step.ref(), step.ref()
    query = model.where(step.precedes(x, y), x.id == 20).select(y.id)
    evaluate_datalog_rules(model, query)
    derived = model.con._con.execute("SELECT DISTINCT source_id FROM rel_step_precedes_step").fetchall()
    assert sorted(r[0] for r in derived) == list(range(20, 30))  # narrowed to step 20 and those after it
    assert sorted(query.to_df().iloc[:, 0]) == list(range(21, 31))
    assert rows(model, "SELECT count(*) FROM rel_step_precedes_step") == [(30 * 29 // 2,)]


def test_each_bound_concept_seeds_its_own_magic_set_of_a_shared_member(model):
    """A member declared on a concept and written through a subtype's variables: the subtype's rules are narrowed
    to the subtype's bound identities, the concept's rules to the concept's."""
    item = model.Concept("Item", identify_by={"id": Integer})
    special = model.Concept("Special", extends=[item])
    model.Relationship("{Concept:Item} feeds {Concept:Item}")
    model.Relationship("{Concept:Item} supplies {Concept:Item}")
    model.define(*[item.new(id=k) for k in (*range(1, 7), 10, 11, 12)])  # a define's lookups name stored items
    model.define(*[special.new(id=k) for k in (10, 11, 12)])
    links = [(1, 2), (2, 3), (4, 5), (10, 11), (11, 12)]
    model.where().define(item.feeds(item.lookup(id=[s for s, _ in links]), item.lookup(id=[t for _, t in links])))
    a, b = item.ref(), item.ref()
    model.where(item.feeds(a, b)).define(item.supplies(a, b))
    p, q = special.ref(), special.ref()
    model.where(item.feeds(p, q)).define(item.supplies(p, q))
    x, y, z = item.ref(), special.ref(), item.ref()
    query = model.where(item.supplies(x, z), x.id == 1, y.id == 10).select(z.id)
    assert detect_bound_constants(query) == {"Item": {1}, "Special": {10}}
    evaluate_datalog_rules(model, query)
    derived = sorted(model.con._con.execute("SELECT source_id, target_id FROM rel_item_supplies_item").fetchall())
    assert (10, 11) in derived and (1, 2) in derived
    assert rows(model, "SELECT source_id, target_id FROM rel_item_supplies_item") == sorted(links, key=repr)


def test_a_recursive_minimum_narrowed_to_a_bound_node_matches_breadth_first_distances(model):
    edges = [(1, 2), (2, 3), (3, 4), (4, 5), (1, 6), (7, 5), (8, 9)]
    node = _graph(model, edges)
    model.Property("{Concept:Node} has {Primitive:Float:steps}")
    from veldra_duckdb.std import aggregates as agg

    a, b = node.ref(), node.ref()
    model.where(a.id == 1).define(a.steps(0.0))
    model.where(node.links_to(a, b)).define(b.steps(agg.min(a.steps + 1)))
    x = node.ref()
    query = model.where(x.id == 5).select(x.steps)
    evaluate_datalog_rules(model, query)
    derived = dict(model.con._con.execute("SELECT id, steps FROM node").fetchall())
    distance = nx.single_source_shortest_path_length(nx.DiGraph(edges), 1)
    assert derived[5] == distance[5]
    assert derived[6] is None  # outside what node 5 needs: not derived by the narrowed pass
    assert model.datalog_dirty is True
    assert dict(rows(model, "SELECT id, steps FROM node WHERE steps IS NOT NULL")) == distance


def test_a_group_whose_reads_growth_cannot_follow_runs_in_full(model):
    """Values passed along an edge concept (not a stored link): no magic set can hold the inputs, so the bound
    query still sees every value the full fixpoint gives."""
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"eid": Integer})
    model.Property("{Concept:Edge} has {Primitive:Integer:src}")
    model.Property("{Concept:Edge} has {Primitive:Integer:dst}")
    model.Property("{Concept:Edge} has {Primitive:Float:w}")
    model.Property("{Concept:Node} has {Primitive:Float:dist}")
    model.define(*[node.new(id=k) for k in range(1, 5)])
    model.define(*[edge.new(eid=i, src=s, dst=t, w=w) for i, (s, t, w) in enumerate([(1, 2, 1.0), (2, 3, 2.0),
                                                                                     (1, 3, 5.0), (3, 4, 1.0)])])
    from veldra_duckdb.std import aggregates as agg

    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.id == 1).define(a.dist(0.0))
    model.where(e.src == a.id, e.dst == b.id).define(b.dist(agg.min(a.dist + e.w)))
    x = node.ref()
    query = model.where(x.id == 4).select(x.dist)
    evaluate_datalog_rules(model, query)
    assert model.con._con.execute("SELECT dist FROM node WHERE id = 4").fetchall() == [(4.0,)]
    assert list(query.to_df().iloc[:, 0]) == [4.0]


def test_a_failing_growth_undoes_the_rewrite_and_the_evaluation_propagates_nothing_half_done(model, monkeypatch):
    node = _graph(model, GRAPH)
    _left_linear(model, node)
    filters = [list(rule.query.filters) for rule in model.datalog_rules]

    def broken(*args, **kwargs):
        raise RuntimeError("growth failed")

    monkeypatch.setattr(datalog_magic, "close_magic_set", broken)
    x, y = node.ref(), node.ref()
    with pytest.raises(RuntimeError, match="growth failed"):
        evaluate_datalog_rules(model, model.where(node.reaches(x, y), x.id == 1).select(y.id))
    assert [list(rule.query.filters) for rule in model.datalog_rules] == filters
    assert _magic_leftovers(model) == ([], [])
    assert model.datalog_dirty is True and model._evaluating_datalog is False
    monkeypatch.undo()
    assert rows(model, REACHES) == _closure(GRAPH)


def test_a_clean_model_is_not_evaluated_again_for_a_bound_query(model):
    node = _graph(model, GRAPH)
    _left_linear(model, node)
    model.flush_and_evaluate()
    model.con._con.execute("DELETE FROM rel_node_reaches_node WHERE source_id = 1")  # behind the model's back
    x, y = node.ref(), node.ref()
    evaluate_datalog_rules(model, model.where(node.reaches(x, y), x.id == 1).select(y.id))
    assert model.con._con.execute("SELECT count(*) FROM rel_node_reaches_node WHERE source_id = 1").fetchall() == [(0,)]


def test_a_query_binding_no_concept_of_the_rules_evaluates_in_full(model):
    node = _graph(model, GRAPH)
    _left_linear(model, node)
    city = model.Concept("City", identify_by={"id": Integer})
    model.define(city.new(id=7))
    c = city.ref()
    query = model.where(c.id == 7).select(c.id)
    assert detect_bound_constants(query) == {"City": {7}}
    evaluate_datalog_rules(model, query)
    assert model.datalog_dirty is False
    assert sorted(model.con._con.execute(REACHES).fetchall(), key=repr) == _closure(GRAPH)


@pytest.mark.parametrize("build, expected", [
    (lambda n, x, y: [x.id == 3], {"Node": {3}}),
    (lambda n, x, y: [3 == x.id], {"Node": {3}}),
    (lambda n, x, y: [(x.id == 3) & ((y.id == 4) & (x.id == 5))], {"Node": {3, 4, 5}}),
    (lambda n, x, y: [x.id == "a"], {"Node": {"a"}}),
    (lambda n, x, y: [x.id == 2.5], {"Node": {2.5}}),
    (lambda n, x, y: [(x.id == 3) | (y.id == 4)], {}),
    (lambda n, x, y: [x.id != 3], {}),
    (lambda n, x, y: [x.label == "a"], {}),
    (lambda n, x, y: [x.id == y.id], {}),
    (lambda n, x, y: [], {}),
])
def test_bound_identities_are_read_from_equalities_under_conjunctions_only(model, build, expected):
    node = model.Concept("Node", identify_by={"id": String})
    model.Property("{Concept:Node} has {Primitive:String:label}")
    x, y = node.ref(), node.ref()
    query = model.where(*build(node, x, y)).select(x.id)
    assert detect_bound_constants(query) == expected


def test_a_float_identity_kind_is_kept(model):
    node = model.Concept("Node", identify_by={"id": Float})
    x = node.ref()
    assert detect_bound_constants(model.where(x.id == 1.5).select(x.id)) == {"Node": {1.5}}


def test_cleanup_takes_out_only_the_injected_objects_and_passes_over_what_is_gone(model):
    node = _graph(model, GRAPH[:2])
    _left_linear(model, node)
    rule = model.datalog_rules[-1]
    x = node.ref()
    injected, twin, kept = x.id == 1, x.id == 1, x.id == 2
    rule.query.filters.extend([twin, injected, kept])
    before = len(rule.query.filters)
    model.con._con.execute('CREATE TABLE "magic_Node_reaches_temp" (id VARCHAR PRIMARY KEY)')
    datalog_magic.cleanup_magic_sets(model, ["no_such_table", "magic_Node_reaches_temp"], ["Magic_Nothing"],
                                     [(rule, injected), (rule, node.ref().id == 3)])
    assert len(rule.query.filters) == before - 1
    assert rule.query.filters[-2] is twin and rule.query.filters[-1] is kept
    assert _magic_leftovers(model) == ([], [])


WEIGHTED = [(1, 2, 0.5), (2, 3, 0.5), (1, 3, 0.2), (3, 1, 0.9)]


@pytest.mark.parametrize("steps, weights, outcome", [
    pytest.param([lambda a, e: agg.min(a.val + e.w)], WEIGHTED, "tropical", id="min-of-sums"),
    pytest.param([lambda a, e: agg.max(a.val * e.w)], WEIGHTED, "viterbi", id="max-of-products"),
    pytest.param([lambda a, e: agg.min(a.val)], WEIGHTED, None, id="pair-without-a-semiring-is-left"),
    pytest.param([lambda a, e: agg.min(a.val + e.w), lambda a, e: agg.min(a.val * e.w)], WEIGHTED,
                 r"^Multiple conflicting aggregate/propagation operations detected for recursive property 'val': ",
                 id="conflicting-pairs"),
    pytest.param([lambda a, e: agg.min(a.val + e.w)], WEIGHTED + [(3, 2, -1.0)],
                 r"^Monotonicity violation: Tropical semiring requires non-negative weights", id="negative-weight"),
])
def test_the_preprocessing_on_its_own_gives_recursive_members_their_semirings(model, steps, weights, outcome):
    node, edge = weighted_model(model, weights)
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 1).define(a.val(0.0))
    for step in steps:
        model.where(e.src == a.nid, e.dst == b.nid).define(b.val(step(a, e)))
    model.auto_evaluate_rules = False  # what is chosen is the preprocessing's alone
    if outcome is not None and outcome.startswith("^"):
        with pytest.raises(ValueError, match=outcome):
            apply_datalog_preprocessing_and_rewrites(model, None)
    else:
        assert apply_datalog_preprocessing_and_rewrites(model, None) == ([], [], [])
        semiring = getattr(node.val.prop_obj, "semiring", None)
        assert (semiring.name if semiring is not None else None) == outcome
    assert model.datalog_dirty is True and rows(model, "SELECT count(val) FROM node") == [(0,)]

