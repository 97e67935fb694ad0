"""Data a semiring cannot fold to a fixpoint (a negative weight under the minimum of sums, a degree outside [0, 1]
under the maximum of products) is refused before any round runs, on both roads (rule evaluation and the views that
keep weighted rules), with the semiring's message; nothing is written and the data, once repaired, is evaluated as
Dijkstra would."""

import networkx as nx
import pytest

from rules_support import best_paths_from, rows, weighted_model
from veldra_duckdb import JoinTable
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

TROPICAL = (r"^Monotonicity violation: Tropical semiring requires non-negative weights \(to guarantee adding an edge "
            r"never decreases path cost\)\. Found negative value {value} in 'edge\.w'\.$")
VITERBI = r"^Monotonicity violation: Viterbi semiring requires values in range \[0, 1\]\. Found values {values} in 'edge\.w'\.$"


def _les_miserables(model, bridged):
    """The co-appearance graph of Les Miserables (both directions of every arc), node keys numbered by name."""
    model.enable_fivm_bridge = bridged
    graph = nx.les_miserables_graph()
    number = {name: i + 1 for i, name in enumerate(sorted(graph))}
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.define(*[node.new(nid=k) for k in number.values()])
    arcs = [(number[a], number[b], float(w)) for a, b, w in graph.edges(data="weight")]
    arcs += [(t, s, w) for s, t, w in arcs]
    model.con.execute("INSERT INTO edge SELECT * FROM (VALUES " + ", ".join(f"({s}, {t}, {w})" for s, t, w in arcs)
                      + ")")
    return node


def _distances(model):
    return {k: v for k, v in rows(model, "SELECT nid, dist FROM node") if v is not None}


def _dijkstra(model):
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(rows(model, "SELECT src, dst, w FROM edge"))
    return nx.single_source_dijkstra_path_length(graph, 1)


def _shortest_rules(model, node):
    """Distances from node 1; the weight is read by binding it to a variable, outside the aggregate."""
    a, b = node.ref(), node.ref()
    s = Float.ref("s")
    model.where(a.nid == 1).define(a.dist(0.0))
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))


@pytest.mark.parametrize("bridged", [False, True])
def test_a_negative_arc_is_refused_before_evaluation_and_writes_nothing(model, bridged):
    node = _les_miserables(model, bridged)
    _shortest_rules(model, node)
    before = _distances(model)
    assert before == pytest.approx(_dijkstra(model))
    model.con.execute("UPDATE edge SET w = -100 WHERE src = 12 AND dst = (SELECT min(dst) FROM edge WHERE src = 12)")
    with pytest.raises(ValueError, match=TROPICAL.format(value=r"-100\.0")):
        model.flush_and_evaluate()
    assert model.con._con.execute("SELECT nid, dist FROM node WHERE dist IS NOT NULL ORDER BY nid").fetchall() == \
        sorted(before.items())
    model.con.execute("UPDATE edge SET w = 3 WHERE w < 0")
    assert _distances(model) == pytest.approx(_dijkstra(model))


@pytest.mark.parametrize("bridged", [False, True])
def test_statements_after_a_refusal_leave_the_refused_members_as_they_were(model, bridged):
    """A statement runs on the data as they are after a refusal, the rules the refusal does not reach evaluated on
    their own: the kept view of the refused member is not copied into its table meanwhile."""
    node = _les_miserables(model, bridged)
    _shortest_rules(model, node)
    before = _distances(model)
    model.con.execute("INSERT INTO edge VALUES (12, 1, -5.0), (1, 77, -1.0)")
    with pytest.warns(RuntimeWarning, match="Monotonicity violation"):
        stored = model.con.execute("SELECT nid, dist FROM node WHERE dist IS NOT NULL ORDER BY nid").fetchall()
    assert stored == sorted(before.items())
    with pytest.raises(RuntimeError, match="Monotonicity violation"):
        model.where().select(node.nid, node.dist).to_df()
    model.con.execute("DELETE FROM edge WHERE w < 0")
    assert _distances(model) == pytest.approx(_dijkstra(model))


@pytest.mark.parametrize("bridged", [False, True])
def test_a_rule_refused_for_its_data_when_first_evaluated_writes_nothing(model, bridged):
    node = _les_miserables(model, bridged)
    model.con.execute("UPDATE edge SET w = -2 WHERE src = 3")
    _shortest_rules(model, node)
    with pytest.raises(ValueError, match=TROPICAL.format(value=r"-2\.0")):
        model.flush_and_evaluate()
    assert model.con._con.execute("SELECT count(*) FROM node WHERE dist IS NOT NULL").fetchone() == (0,)


def _unit_model(model, arcs):
    node, edge = weighted_model(model, arcs)
    a, b, e = node.ref(), node.ref(), edge.ref()
    model.where(a.nid == 1).define(a.val(1.0))
    model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.max(a.val * e.w)))
    return node


@pytest.mark.parametrize("arcs, message", [
    ([(1, 2, 0.5), (2, 3, 1.0), (3, 1, 0.0)], None),                   # keys 1..3 lie outside [0, 1]: not weights
    ([(1, 2, 0.5), (2, 3, 1.5)], VITERBI.format(values=r"\[0\.5, 1\.5\]")),
    ([(1, 2, -0.5), (2, 3, 0.5)], VITERBI.format(values=r"\[-0\.5, 0\.5\]")),
])
def test_edge_keys_are_matched_not_weighed(model, arcs, message):
    _unit_model(model, arcs)
    if message is None:
        model.flush_and_evaluate()
        assert rows(model, "SELECT nid, val FROM node") == [(1, 1.0), (2, 0.5), (3, 0.5)]
        return
    with pytest.raises(ValueError, match=message):
        model.flush_and_evaluate()
    assert rows(model, "SELECT count(*) FROM node WHERE val IS NOT NULL") == [(0,)]


def _weights_bound_by_equality(model, arcs):
    """Shortest distances from node 1 whose weight reaches the minimum through a variable equated to it."""
    node, edge = weighted_model(model, [(s, t, 9.0 if w != w else w) for s, t, w in arcs])
    model.con.execute("UPDATE edge SET w = 'nan'::DOUBLE WHERE w = 9.0")  # a NaN the loaders would store as NULL
    a, b, e = node.ref(), node.ref(), edge.ref()
    s = Float.ref("s")
    model.where(a.nid == 1).define(a.val(0.0))
    model.where(e.src == a.nid, e.dst == b.nid, e.w == s).define(b.val(agg.min(a.val + s)))


@pytest.mark.parametrize("arcs, message", [
    ([(1, 2, 1.0), (2, 3, 2.0), (3, 2, 1.0), (1, 3, 5.0)], None),
    ([(1, 2, 1.0), (2, 3, -2.0), (3, 2, 1.0)], TROPICAL.format(value=r"-2\.0")),  # a negative cycle
    ([(1, 2, 1.0), (2, 3, float("nan")), (3, 4, 1.0)],
     r"^Monotonicity violation: Tropical semiring requires non-negative weights \(to guarantee adding an edge never "
     r"decreases path cost\)\. Found NaN \(not a number\) in 'edge\.w', 1 row\(s\)"),
], ids=["dijkstra", "negative", "nan"])
def test_weights_reaching_the_aggregate_through_an_equality_are_checked(model, arcs, message):
    _weights_bound_by_equality(model, arcs)
    if message is None:
        model.flush_and_evaluate()
        graph = nx.DiGraph()
        graph.add_weighted_edges_from(arcs)
        assert dict(rows(model, "SELECT nid, val FROM node")) == nx.single_source_dijkstra_path_length(graph, 1)
        return
    with pytest.raises(ValueError, match=message):
        model.flush_and_evaluate()
    assert rows(model, "SELECT count(*) FROM node WHERE val IS NOT NULL") == [(0,)]


def test_a_nan_degree_under_the_maximum_of_products_is_refused(model):
    _unit_model(model, [(1, 2, 0.5), (2, 3, 0.5)])
    model.con.execute("UPDATE edge SET w = 'nan'::DOUBLE WHERE src = 2")
    with pytest.raises(ValueError, match=r"^Monotonicity violation: Viterbi semiring requires values in range \[0, 1\]\. "
                                         r"Found NaN \(not a number\) in 'edge\.w'"):
        model.flush_and_evaluate()


def _from_roots(arcs, combine, better, seed):
    """The best value of every path from a root (a node no arc enters), roots at ``seed``: a plain fixpoint."""
    nodes = {n for s, t, _ in arcs for n in (s, t)}
    return best_paths_from(arcs, {n: seed for n in nodes - {t for _, t, _ in arcs}}, combine, better)


@pytest.mark.parametrize("semiring, arcs, message", [
    ("viterbi", [(1, 2, 0.5), (2, 3, 0.0), (1, 3, 0.9), (4, 3, 1.0), (3, 5, 0.5)], None),
    ("viterbi", [(1, 2, 0.5), (2, 3, 1.5)], VITERBI.format(values=r"\[0\.5, 1\.5\]")),
    ("tropical", [(-1, -2, 1.0), (-2, -3, 2.0), (-1, -3, 4.0), (-4, -3, 0.5)], None),  # keys below zero
    ("tropical", [(-1, -2, 1.0), (-2, -3, -2.0)], TROPICAL.format(value=r"-2\.0")),
], ids=["viterbi", "viterbi out of range", "tropical", "tropical negative"])
def test_keys_matched_inside_a_negated_existence_are_not_weighed(model, semiring, arcs, message):
    """Roots stated as the nodes no arc enters: the arc's end, matched by equality inside the negated existence, is
    a key, not a weight, while the weights the aggregate reads are still checked."""
    node, edge = weighted_model(model, arcs)
    a, b, e, entering = node.ref(), node.ref(), edge.ref(), edge.ref()
    roots = agg.not_exists(entering).where(entering.dst == a.nid)
    if semiring == "viterbi":
        combine, better, seed = (lambda x, w: x * w), (lambda x, y: x > y), 1.0
        model.where(roots).define(a.val(1.0))
        model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.max(a.val * e.w)))
    else:
        combine, better, seed = (lambda x, w: x + w), (lambda x, y: x < y), 0.0
        model.where(roots).define(a.val(0.0))
        model.where(e.src == a.nid, e.dst == b.nid).define(b.val(agg.min(a.val + e.w)))
    if message is None:
        model.flush_and_evaluate()
        assert dict(rows(model, "SELECT nid, val FROM node")) == pytest.approx(_from_roots(arcs, combine, better, seed))
        return
    with pytest.raises(ValueError, match=message):
        model.flush_and_evaluate()
    assert rows(model, "SELECT count(*) FROM node WHERE val IS NOT NULL") == [(0,)]
