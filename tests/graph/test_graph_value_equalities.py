"""An equality on the value a graph algorithm binds tests that value on every road a query takes.

`where(g.degree()(a, k), k == 3)` keeps the nodes of degree 3 whether the query is read alone, inside union,
intersect, except_ or concat, as a rule body or as a view concept's query. On random small graphs each algorithm's
value is compared with a value it takes, one it never takes and a member of the node; the algorithm's own rows are
checked against networkx first, and the filtered rows must be exactly those of its rows that match.
"""

import random

import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_graph, rows

SEEDS = [3, 11]


def _simple_graph(seed, directed):
    """Nodes n00.. and weighted edges without loops or parallel pairs, some nodes left alone."""
    chooser = random.Random(seed)
    count = chooser.randint(5, 8)
    nodes = [f"n{i:02d}" for i in range(count)]
    edges, seen = [], set()
    for _ in range(2 * count):
        src, dst = chooser.sample(nodes[:-1], 2)
        pair = (src, dst) if directed else frozenset((src, dst))
        if pair not in seen:
            seen.add(pair)
            edges.append((src, dst, chooser.choice([0.5, 1.0, 2.0, 3.0])))
    oracle = nx.DiGraph() if directed else nx.Graph()
    oracle.add_nodes_from(nodes)
    oracle.add_weighted_edges_from(edges)
    return nodes, edges, oracle


def _per_node(values):
    return {(node, node): value for node, value in values.items()}


def _same_partition(found, oracle):
    parts = {}
    for (node, _), label in found.items():
        parts.setdefault(label, set()).add(node)
    components = nx.weakly_connected_components(oracle) if oracle.is_directed() else nx.connected_components(oracle)
    return {frozenset(part) for part in parts.values()} == {frozenset(part) for part in components}


def _distances(found, oracle):
    lengths = dict(nx.shortest_path_length(oracle, weight="weight"))
    return found == {(u, v): float(d) for u, targets in lengths.items() for v, d in targets.items()}


def _jaccard(found, oracle):
    return all(value == pytest.approx(next(nx.jaccard_coefficient(oracle, [(u, v)]))[2]) for (u, v), value in found.items())


def _close(expected):
    return lambda found, oracle: found.keys() == expected(oracle).keys() and all(
        found[key] == pytest.approx(value, abs=1e-4) for key, value in expected(oracle).items())


def _louvain_parts_are_connected(found, oracle):
    parts = {}
    for (node, _), label in found.items():
        parts.setdefault(label, set()).add(node)
    return {n for part in parts.values() for n in part} == set(oracle) and all(
        nx.is_connected(oracle.subgraph(part)) for part in parts.values())


def _equal(expected):
    return lambda found, oracle: found == expected(oracle)


# name, directed, value type, whether the call takes two nodes, how the algorithm's rows are checked against networkx.
ALGORITHMS = [
    ("degree", False, vd.Integer, False, _equal(lambda o: _per_node(dict(o.degree())))),
    ("indegree", True, vd.Integer, False, _equal(lambda o: _per_node(dict(o.in_degree())))),
    ("outdegree", True, vd.Integer, False, _equal(lambda o: _per_node(dict(o.out_degree())))),
    ("weighted_degree", False, vd.Float, False, _close(lambda o: _per_node(dict(o.degree(weight="weight"))))),
    ("degree_centrality", False, vd.Float, False, _close(lambda o: _per_node(nx.degree_centrality(o)))),
    ("pagerank", True, vd.Float, False, _close(lambda o: _per_node(nx.pagerank(o, alpha=0.85, tol=1e-6)))),
    ("betweenness_centrality", False, vd.Float, False,
     _close(lambda o: _per_node(nx.betweenness_centrality(o, weight="weight")))),
    ("triangle_count", False, vd.Integer, False, _equal(lambda o: _per_node(nx.triangles(o)))),
    ("local_clustering_coefficient", False, vd.Float, False, _close(lambda o: _per_node(nx.clustering(o)))),
    ("weakly_connected_component", True, vd.Integer, False, _same_partition),
    ("louvain", False, vd.Integer, False, _louvain_parts_are_connected),
    ("distance", True, vd.Float, True, _distances),
    ("jaccard_similarity", False, vd.Float, True, _jaccard),
]


def _rows_of(query):
    return sorted(tuple(row) for row in query.to_df().itertuples(index=False))


class _Setting:
    """One model holding a random graph, the algorithm's call and a node member `mark` of the value's type."""

    def __init__(self, model, name, directed, value_type, pairs, seed):
        nodes, edges, self.oracle = _simple_graph(seed, directed)
        self.model, self.value_type, self.pairs = model, value_type, pairs
        self.graph = Graph(model, directed=directed, weighted=True)
        load_graph(model, self.graph, nodes, edges)
        self.algorithm = getattr(self.graph, name)
        self.found = {(row[0], row[1] if pairs else row[0]): row[-1] for row in rows(self.algorithm())}
        node = self.graph._node_concept
        node.mark = model.Property(f"{node} has mark {value_type:mark}")
        # Even nodes are marked with the value of their first row, odd ones with a value none of theirs equals.
        marks = {}
        for (src, _), value in sorted(self.found.items()):
            marks.setdefault(src, value if int(src[1:]) % 2 == 0 else self.absent())
        self.marks = marks
        model.define(*[node.lookup(id=src).mark(value) for src, value in marks.items()])
        self.count = 0

    def absent(self):
        return max([0, *self.found.values()]) + 7

    def query(self, condition=None):
        """The call's rows (source, target, value), kept by ``condition(value, source)`` when it is given."""
        a, b = self.graph.Node.ref(), self.graph.Node.ref()
        value = self.value_type.ref(f"v{self.count}")
        self.count += 1
        call = self.algorithm()(a, b, value) if self.pairs else self.algorithm()(a, value)
        filters = [call] if condition is None else [call, condition(value, a)]
        target = b if self.pairs else a
        return vd.where(*filters).select(a.id.alias("src"), target.id.alias("dst"), value.alias("v"))

    def written_by_rule(self, condition):
        a, b = self.graph.Node.ref(), self.graph.Node.ref()
        value = self.value_type.ref(f"v{self.count}")
        hit = self.model.Concept(f"Hit{self.count}", identify_by={"src": vd.String, "dst": vd.String, "v": self.value_type})
        self.count += 1
        call = self.algorithm()(a, b, value) if self.pairs else self.algorithm()(a, value)
        target = b if self.pairs else a
        vd.where(call, condition(value, a)).define(hit.new(src=a.id, dst=target.id, v=value))
        h = hit.ref()
        return _rows_of(vd.where(h.v == h.v).select(h.src, h.dst, h.v))

    def viewed(self, condition):
        view = self.model.Concept(f"Seen{self.count}", identify_by={"src": vd.String, "dst": vd.String,
                                                                     "v": self.value_type})
        self.model.define(view, self.query(condition))
        seen = view.ref()
        return _rows_of(vd.where(seen.v == seen.v).select(seen.src, seen.dst, seen.v))


ROADS = {
    "plain": lambda s, c: _rows_of(s.query(c)),
    "union": lambda s, c: _rows_of(vd.union(s.query(c), s.query(c))),
    "intersect": lambda s, c: _rows_of(vd.intersect(s.query(), s.query(c))),
    "concat": lambda s, c: _rows_of(vd.concat(s.query(c), s.query(c))),
    "rule body": lambda s, c: s.written_by_rule(c),
    "view concept": lambda s, c: s.viewed(c),
}


def _conditions(setting):
    values = sorted(set(setting.found.values()))
    present = values[len(values) // 2]
    return {
        "a value it takes": (lambda v, a: v == present, lambda src, value: value == present),
        "a value it never takes": (lambda v, a: v == setting.absent(), lambda src, value: False),
        "the node's member": (lambda v, a: v == a.mark, lambda src, value: value == setting.marks[src]),
    }


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize(("name", "directed", "value_type", "pairs", "agrees"), ALGORITHMS,
                         ids=[entry[0] for entry in ALGORITHMS])
def test_value_equality_tests_the_algorithm_value_on_every_road(model, name, directed, value_type, pairs, agrees,
                                                                  seed):
    setting = _Setting(model, name, directed, value_type, pairs, seed)
    assert len(setting.found) > 0 and agrees(setting.found, setting.oracle)
    all_rows = sorted((src, dst, value) for (src, dst), value in setting.found.items())
    wrong = []
    for label, (condition, keeps) in _conditions(setting).items():
        expected = [row for row in all_rows if keeps(row[0], row[2])]
        for road, run in ROADS.items():
            want = sorted(expected * 2) if road == "concat" else expected
            got = run(setting, condition)
            if got != want:
                wrong.append(f"{road}, {label}: got {got}, want {want}")
        rest = _rows_of(vd.except_(setting.query(), setting.query(condition)))
        if rest != [row for row in all_rows if row not in expected]:
            wrong.append(f"except_, {label}: got {rest}")
    assert wrong == []


@pytest.mark.parametrize(("call", "given"), [
    (lambda g, a, b: g.degree()(a, 3), "3"),
    (lambda g, a, b: g.pagerank()(a, a.id), "id"),
    (lambda g, a, b: g.distance()(a, b, 1.0), "1.0"),
    (lambda g, a, b: g.num_nodes()(4), "4"),
], ids=["degree-constant", "pagerank-member", "distance-constant", "num_nodes-constant"])
def test_a_value_in_place_of_the_value_variable_is_refused(model, call, given):
    graph = Graph(model, directed=False, weighted=False)
    load_graph(model, graph, ["a", "b", "c"], [("a", "b"), ("b", "c")])
    a, b = graph.Node.ref(), graph.Node.ref()
    with pytest.raises(TypeError, match=r"takes a value variable at position \d, not .*" + given + ".*k == "):
        vd.where(call(graph, a, b)).select(a.id).to_df()
    with pytest.raises(TypeError, match=r"takes a value variable at position \d, not .*" + given + ".*k == "):
        vd.union(vd.where(call(graph, a, b)).select(a.id)).to_df()
    assert sorted(rows(graph.degree())) == [("a", 1), ("b", 2), ("c", 1)]
