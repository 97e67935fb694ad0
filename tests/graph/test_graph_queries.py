"""Graph calls inside ordinary queries: node filters, value filters, node-set options, and refusals."""

import duckdb
import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_graph


@pytest.fixture
def graph(model):
    graph = Graph(model, directed=True, weighted=False)
    load_graph(model, graph, ["a", "b", "c", "d"], [("a", "b"), ("b", "c"), ("c", "a"), ("c", "d")])
    return graph


def _rows(query):
    return sorted(tuple(row) for row in query.to_df().itertuples(index=False))


def test_node_and_value_filters_apply_to_the_result(model, graph):
    u, v = graph.Node.ref("u"), graph.Node.ref("v")
    hops = vd.Float.ref("hops")
    far = model.select(u.id, v.id, hops).where(graph.distance()(u, v, hops), u.id == "a", hops >= 2)
    assert _rows(far) == [("a", "c", 2.0), ("a", "d", 3.0)]
    degree = vd.Integer.ref("deg")
    busy = model.select(u.id, degree).where(graph.degree()(u, degree), degree > 2)
    assert _rows(busy) == [("c", 3)]


def test_two_calls_in_one_query_join_on_the_shared_node(model, graph):
    n = graph.Node.ref("n")
    score, component = vd.Float.ref("score"), vd.Integer.ref("component")
    query = model.select(n.id, component).where(
        graph.pagerank()(n, score), graph.weakly_connected_component()(n, component), score > 0.2
    )
    assert [row[1] for row in _rows(query)] == [1] * len(_rows(query)) and len(_rows(query)) >= 2


def test_node_set_option_restricts_the_nodes(model, graph):
    n, m = graph.Node.ref("n"), graph.Node.ref("m")
    degree = vd.Integer.ref("deg")
    query = model.select(n.id, degree).where(graph.degree(of=m)(n, degree), vd.not_(m.id == "b"), vd.not_(m.id == "c"))
    assert _rows(query) == [("a", 2), ("d", 1)]
    reach = model.select(n.id, m.id).where(graph.reachable(from_=n)(n, m), n.id == "d")
    assert _rows(reach) == [("d", "d")]


def test_refusals_name_the_call(model, graph):
    n = graph.Node.ref("n")
    score = vd.Float.ref("score")
    with pytest.raises(duckdb.Error, match=r'graph algorithm "pagerank" failed: .*damping_factor must lie between'):
        model.select(n.id, score).where(graph.pagerank(2.0)(n, score)).to_df()
    with pytest.raises(duckdb.Error, match=r'graph algorithm "degree" gives 1 arguments, but the algorithm returns 2'):
        model.select(n.id).where(graph.degree()(n)).to_df()
    before = model.con.execute("SELECT count(*) FROM node").fetchone()
    assert before == (4,)
