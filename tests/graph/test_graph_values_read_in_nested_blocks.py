"""A value a graph call or a member binds in a query is the same value inside the query's `exists(...)`.

`where(g.degree()(a, k), exists(b).where(b.mark == k, b.id != a.id))` keeps the nodes whose degree another node
has as its mark: the `k` inside the exists is the outer node's degree, not a variable of its own. On random small
graphs each form is compared with the same question answered by networkx and the marks kept in Python.
"""

import random

import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_graph


def _random_graph(seed):
    chooser = random.Random(seed)
    nodes = [f"n{i:02d}" for i in range(chooser.randint(4, 8))]
    edges, seen = [], set()
    for _ in range(2 * len(nodes)):
        src, dst = chooser.sample(nodes, 2)
        if frozenset((src, dst)) not in seen:
            seen.add(frozenset((src, dst)))
            edges.append((src, dst))
    oracle = nx.Graph()
    oracle.add_nodes_from(nodes)
    oracle.add_edges_from(edges)
    marks = {node: chooser.choice([0, 1, 2, 3, None]) for node in nodes}
    return nodes, edges, oracle, marks


def _ids(query):
    return sorted(row[0] for row in query.to_df().itertuples(index=False))


def _forms(g, node):
    """name -> (query builder, whether node u is kept given the degrees and marks)."""
    def by_degree_and_mark(kept_when_found):
        def build():
            a, b = node.ref(), node.ref()
            k = vd.Integer.ref()
            inner = vd.exists(b).where(b.mark == k, b.id != a.id)
            return vd.where(g.degree()(a, k), inner if kept_when_found else vd.not_(inner)).select(a.id)

        def keeps(u, degrees, marks):
            found = any(marks[w] == degrees[u] for w in marks if w != u)
            return found == kept_when_found
        return build, keeps

    def by_two_degrees():
        a, b = node.ref(), node.ref()
        k = vd.Integer.ref()
        return vd.where(g.degree()(a, k), vd.exists(b).where(g.degree()(b, k), b.id != a.id)).select(a.id)

    def by_member_call():
        a, b = node.ref(), node.ref()
        k = vd.Integer.ref()
        return vd.where(a.mark(k), vd.exists(b).where(b.mark == k, b.id != a.id)).select(a.id)

    return {
        "degree read in exists": by_degree_and_mark(True),
        "degree read in not_ exists": by_degree_and_mark(False),
        "degree bound again in exists": (by_two_degrees, lambda u, degrees, marks: any(
            degrees[w] == degrees[u] for w in degrees if w != u)),
        "member value read in exists": (by_member_call, lambda u, degrees, marks: marks[u] is not None and any(
            marks[w] == marks[u] for w in marks if w != u)),
    }


@pytest.mark.parametrize("seed", [1, 5, 9, 14])
def test_a_bound_value_is_the_outer_one_inside_exists(model, seed):
    nodes, edges, oracle, marks = _random_graph(seed)
    g = Graph(model, directed=False, weighted=False)
    load_graph(model, g, nodes, edges)
    node = g._node_concept
    node.mark = model.Property(f"{node} has mark {vd.Integer:mark}")
    model.define(*[node.lookup(id=u).mark(value) for u, value in marks.items() if value is not None])
    degrees = dict(oracle.degree())
    wrong = []
    for name, (build, keeps) in _forms(g, node).items():
        want = sorted(u for u in nodes if keeps(u, degrees, marks))
        got = _ids(build())
        if got != want:
            wrong.append(f"{name}: got {got}, want {want}")
    assert wrong == []
