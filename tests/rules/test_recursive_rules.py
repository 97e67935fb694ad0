"""Rules with a body, checked by their results against fixpoints computed here (networkx where it helps):
closures, same generation, negation in a later stratum, semiring aggregates, and how rule changes, facts and the
caller's transaction shape what the derived tables hold."""

import random

import networkx as nx
import pytest

from rules_support import best_paths, rows, weighted_model
from veldra_duckdb.compiler.datalog_semiring import COUNTING, FUZZY, SPANNING, Semiring
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.std.math import least
from veldra_duckdb.types import Integer

REACHES = "SELECT source_id, target_id FROM rel_node_reaches_node"


def _graph_model(model, edges, nodes=None):
    """Nodes (integer keys) and the links between them, as a relationship."""
    node = model.Concept("Node", identify_by={"nid": Integer})
    model.Relationship("{Concept:Node} links to {Concept:Node}")
    model.Relationship("{Concept:Node} reaches {Concept:Node}")
    keys = sorted(nodes if nodes is not None else {n for edge in edges for n in edge})
    model.define(*[node.new(nid=k) for k in keys])
    if len(edges) > 0:
        model.where().define(node.links_to(node.lookup(nid=[s for s, _ in edges]),
                                           node.lookup(nid=[t for _, t in edges])))
    return node


def _closure_rules(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links_to(a, b)).define(node.reaches(a, b))
    model.where(node.reaches(a, b), node.links_to(b, c)).define(node.reaches(a, c))


def _closure(edges):
    graph = nx.DiGraph(edges)
    return sorted((s, t) for s in graph for t in nx.descendants(graph, s)) + sorted(
        (s, s) for s in graph if any(s in nx.descendants(graph, t) for t in graph.successors(s)) or graph.has_edge(s, s))


def _random_edges(seed, nodes, count):
    rng = random.Random(seed)
    return sorted({(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(count)})


@pytest.mark.parametrize("edges", [
    [(1, 2), (2, 3), (3, 4)],                      # a chain
    [(1, 2), (2, 3), (3, 1), (3, 4)],              # a cycle with an exit
    [(1, 1)],                                      # a self loop
    _random_edges(7, 30, 60),
    _random_edges(11, 60, 90),
])
def test_transitive_closure_matches_networkx(model, edges):
    node = _graph_model(model, edges)
    _closure_rules(model, node)
    x, y = node.ref(), node.ref()
    got = sorted(model.where(node.reaches(x, y)).select(x.nid, y.nid).to_df().itertuples(index=False, name=None))
    assert got == sorted(set(_closure(edges)))
    assert sorted(rows(model, REACHES)) == got


def test_same_generation_matches_a_plain_fixpoint(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Relationship("{Concept:Person} has parent {Concept:Person}")
    model.Relationship("{Concept:Person} same generation {Concept:Person}")
    parent = [(2, 1), (3, 1), (4, 2), (5, 3), (6, 4), (7, 5), (8, 8)]
    model.define(*[person.new(pid=k) for k in range(1, 9)])
    model.where().define(person.has_parent(person.lookup(pid=[c for c, _ in parent]),
                                           person.lookup(pid=[p for _, p in parent])))
    x, y, px, py = person.ref(), person.ref(), person.ref(), person.ref()
    model.where(person.has_parent(x, px), person.has_parent(y, px)).define(person.same_generation(x, y))
    model.where(person.has_parent(x, px), person.has_parent(y, py), person.same_generation(px, py)).define(
        person.same_generation(x, y))
    expected = {(c1, c2) for c1, p1 in parent for c2, p2 in parent if p1 == p2}
    while True:
        more = {(c1, c2) for c1, p1 in parent for c2, p2 in parent if (p1, p2) in expected} - expected
        if len(more) == 0:
            break
        expected |= more
    assert rows(model, "SELECT * FROM rel_person_same_generation_person") == sorted(expected)


def test_negation_reads_the_finished_closure_of_an_earlier_stratum(model):
    edges = [(1, 2), (2, 3), (4, 1)]
    node = _graph_model(model, edges, nodes=[1, 2, 3, 4, 5])
    model.Relationship("{Concept:Node} misses {Concept:Node}")
    _closure_rules(model, node)
    a, b = node.ref(), node.ref()
    model.where(not_(node.reaches(a, b))).define(node.misses(a, b))
    reached = set(_closure(edges))
    expected = sorted((s, t) for s in range(1, 6) for t in range(1, 6) if (s, t) not in reached)
    assert rows(model, "SELECT * FROM rel_node_misses_node") == expected


def _values(model):
    return {k: v for k, v in rows(model, "SELECT nid, val FROM node") if v is not None}


def _seed_and_step(model, node, edge, seed_value, step):
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 1).define(a.val(seed_value))
    model.where(e.src == a.nid, e.dst == b.nid).define(b.val(step(a, e)))


WEIGHTED = [(1, 2, 0.5), (2, 3, 0.5), (1, 3, 0.2), (3, 4, 0.9), (4, 2, 0.8), (2, 5, 0.1), (5, 4, 1.0)]



def test_shortest_paths_take_the_tropical_semiring_and_match_dijkstra(model):
    node, edge = weighted_model(model, WEIGHTED)
    _seed_and_step(model, node, edge, 0.0, lambda a, e: agg.min(a.val + e.w))
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(WEIGHTED)
    expected = nx.single_source_dijkstra_path_length(graph, 1)
    assert _values(model) == pytest.approx(expected)
    assert node.val.prop_obj.semiring.name == "tropical"


MAX_PLUS = Semiring("maxplus", "MAX", "+", float("-inf"), 0, p_stable=1, idempotent=True)
ACYCLIC = [(s, t, w) for s, t, w in WEIGHTED if (s, t) != (4, 2)]


@pytest.mark.parametrize("edges, declared, step, combine, seed, semiring", [
    (WEIGHTED, None, lambda a, e: agg.max(a.val * e.w), lambda x, w: x * w, 1.0, "viterbi"),
    (WEIGHTED, SPANNING, lambda a, e: agg.max(least(a.val, e.w)), min, float("inf"), "spanning"),
    (WEIGHTED, FUZZY, lambda a, e: agg.max(least(a.val, e.w)), min, 1.0, "fuzzy"),
    (ACYCLIC, MAX_PLUS, lambda a, e: agg.max(a.val + e.w), lambda x, w: x + w, 0.0, "maxplus"),  # longest paths
], ids=["viterbi", "spanning", "fuzzy", "user semiring"])
def test_best_paths_under_maximising_semirings(model, edges, declared, step, combine, seed, semiring):
    node, edge = weighted_model(model, edges)
    if declared is not None:
        node.val.semiring = declared
    _seed_and_step(model, node, edge, seed, step)
    assert _values(model) == pytest.approx(best_paths(edges, 1, combine, lambda x, y: x > y, seed))
    assert node.val.prop_obj.semiring.name == semiring


# Edges whose weight is missing take no part in a path: a cycle reached only through one has no value to improve.
MISSING_WEIGHTS = [(1, 5, None), (5, 5, 0.5), (1, 2, 0.5), (2, 3, 0.5), (3, 2, None), (3, 6, 0.9), (6, 6, None)]


@pytest.mark.parametrize("step, combine, better, seed", [
    (lambda a, e: agg.min(a.val + e.w), lambda x, w: x + w, lambda x, y: x < y, 0.0),
    (lambda a, e: agg.max(a.val * e.w), lambda x, w: x * w, lambda x, y: x > y, 1.0),
], ids=["tropical", "viterbi"])
def test_best_paths_leave_out_edges_without_a_weight(model, step, combine, better, seed):
    node, edge = weighted_model(model, MISSING_WEIGHTS)
    _seed_and_step(model, node, edge, seed, step)
    weighed = [(s, t, w) for s, t, w in MISSING_WEIGHTS if w is not None]
    assert _values(model) == pytest.approx(best_paths(weighed, 1, combine, better, seed))


def test_counting_semiring_counts_the_paths_of_a_dag(model):
    rng = random.Random(3)
    dag = sorted({(s, t, 1.0) for s, t in ((rng.randrange(12), rng.randrange(12)) for _ in range(40)) if s < t})
    dag = [(1 if s == 0 else s, t, w) for s, t, w in dag if t != 1] + [(1, 2, 1.0)]
    node, edge = weighted_model(model, dag, weight_type="Integer")
    node.val.semiring = COUNTING
    _seed_and_step(model, node, edge, 1, lambda a, e: agg.sum(a.val))
    graph = nx.DiGraph([(s, t) for s, t, _ in dag])
    expected = {1: 1}
    for target in nx.descendants(graph, 1):
        expected[target] = len(list(nx.all_simple_paths(graph, 1, target)))
    assert _values(model) == expected


def test_path_counting_without_its_semiring_is_refused_with_the_counting_semiring_named(model):
    node, edge = weighted_model(model, ACYCLIC)
    _seed_and_step(model, node, edge, 1.0, lambda a, e: agg.sum(a.val))
    with pytest.raises(ValueError, match=r"^Non-stratifiable Datalog program detected: aggregation inside recursion "
                                         r"cycle involving property/relationship 'val'\. .*path counting.* "
                                         r"`node\.val\.semiring = COUNTING`"):
        model.flush_and_evaluate()
    node.val.semiring = COUNTING
    model.flush_and_evaluate()
    graph = nx.DiGraph([(s, t) for s, t, _ in ACYCLIC])
    expected = {target: float(len(list(nx.all_simple_paths(graph, 1, target)))) for target in nx.descendants(graph, 1)}
    assert _values(model) == {1: 1.0, **expected}


def test_real_semiring_sums_path_products_over_a_dag(model):
    node, edge = weighted_model(model, ACYCLIC)
    _seed_and_step(model, node, edge, 1.0, lambda a, e: agg.sum(a.val * e.w))
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(ACYCLIC)
    expected = {1: 1.0}
    for target in nx.topological_sort(graph):
        incoming = [expected[s] * w for s, _, w in graph.in_edges(target, data="weight") if s in expected]
        if target != 1 and len(incoming) > 0:
            expected[target] = sum(incoming)
    assert _values(model) == pytest.approx(expected)
    assert node.val.prop_obj.semiring.name == "real"


@pytest.mark.parametrize("program, message", [
    ("negation cycle", r"^Non-stratifiable Datalog program detected: negation inside recursion cycle involving "
                       r"property/relationship 'reaches' and 'reaches'"),
    ("aggregate cycle", r"^Non-stratifiable Datalog program detected: aggregation inside recursion cycle involving "
                        r"property/relationship 'val'"),
    ("conflicting aggregates", r"^Multiple conflicting aggregate/propagation operations detected for recursive "
                               r"property 'val': "),
    ("negative weight", r"^Monotonicity violation: Tropical semiring requires non-negative weights \(to guarantee "
                        r"adding an edge never decreases path cost\)\. Found negative value -1\.0 in 'edge\.w'\."),
    ("counting a cycle", r"^Recursive rules did not converge after \d+ rounds \(members: val; rules: rule_\d+, "
                         r"rule_\d+\); nothing was written\."),
])
def test_bad_programs_are_refused_and_write_nothing(model, program, message):
    edges = [(1, 2, 1.0), (2, 3, -1.0 if program == "negative weight" else 1.0), (3, 1, 1.0)]
    node, edge = weighted_model(model, edges, weight_type="Integer" if program == "counting a cycle" else "Float")
    model.Relationship("{Concept:Node} reaches {Concept:Node}")
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 2).define(a.val(7))
    model.flush_and_evaluate()
    if program == "negation cycle":
        model.where(e.src == a.nid, e.dst == b.nid, not_(node.reaches(b, a))).define(node.reaches(a, b))
    elif program == "aggregate cycle":
        model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.max(a.val)))
    elif program == "conflicting aggregates":
        model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.min(a.val + e.w)))
        model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.max(a.val * e.w)))
    elif program == "negative weight":
        model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.min(a.val + e.w)))
    else:
        node.val.semiring = COUNTING
        model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.sum(a.val)))
    with pytest.raises(ValueError, match=message):
        model.flush_and_evaluate()
    assert _values(model) == {2: 7}
    assert rows(model, REACHES) == []
