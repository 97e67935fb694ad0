"""The graph-algorithm node: result columns, the ten graph options and the keyword options of one call.

The graph reasoner is stood in for by plain objects with the fields the writer reads; the relationship class is
named like the reasoner's, which is how the expression serializer recognises it."""

import types

import pytest

from veldra_duckdb.compiler.ast_serializer import serialize_node
from veldra_duckdb.member_call import RelationshipCall


class GraphAlgorithmRelationship:
    is_concept_to_concept = False

    def __init__(self, graph, name, kwargs):
        self.graph, self.name, self.algo_name, self.kwargs = graph, name, name, kwargs


def _graph(shop, **fields):
    node = shop.model.Concept("Node", sync=False)
    edge = shop.model.Concept("Edge", sync=False)
    src = types.SimpleNamespace(name="src", target_concept_name="Node")
    dst = types.SimpleNamespace(name="dst", target_concept_name="Node")
    base = dict(
        model=shop.model, directed=True, weighted=False, aggregator=None, _node_concept=node, _edge_concept=edge,
        _edge_src_relationship=src, _edge_dst_relationship=dst, _edge_weight_relationship=None,
    )
    base.update(fields)
    return types.SimpleNamespace(**base), node


_GRAPH_OPTIONS = (
    "[5,node_concept,Node][5,edge_concept,Edge][5,src_concept,Node][5,dst_concept,Node][5,src_rel,src][5,dst_rel,dst]"
    "[5,weight_rel,][5,directed,1][5,weighted,0][5,aggregator,]"
)


def test_neighbor_with_a_node_set_option(shop):
    graph, node = _graph(shop)
    rel = GraphAlgorithmRelationship(graph, "neighbor", {"of": node.ref("Node_3")})
    call = RelationshipCall(rel, (node.ref("Node_1"), node.ref("Node_2")))
    assert serialize_node(call) == (
        "[14,neighbor,Node_1,[5,,Node_2][16,neighbor,,[5,,node][5,,neighbor_node]" + _GRAPH_OPTIONS
        + "[5,param_of,Node_3]]]"
    )


def test_pagerank_options_in_order_and_none_left_out(shop):
    graph, node = _graph(shop, aggregator="SUM", directed=False)
    kwargs = {"damping_factor": 0.85, "tolerance": 1e-06, "seed": None, "max_iter": 200, "diagnostic_info": False}
    call = RelationshipCall(GraphAlgorithmRelationship(graph, "pagerank", kwargs), (node.ref("Node_1"),))
    text = serialize_node(call)
    assert text.startswith("[14,pagerank,Node_1,[16,pagerank,,[5,,node][5,,score][5,node_concept,Node]")
    assert "[5,directed,0]" in text and "[5,aggregator,SUM]" in text
    assert text.endswith(
        "[5,param_damping_factor,0.85][5,param_tolerance,1e-06][5,param_max_iter,200][5,param_diagnostic_info,0]]]"
    )


def test_endpoint_relationship_to_an_unknown_concept_falls_back_to_the_node_concept(shop):
    other = types.SimpleNamespace(_name="from", target_concept_name="Nowhere")
    graph, node = _graph(shop, _edge_src_relationship=other, _edge_dst_relationship=None)
    text = serialize_node(RelationshipCall(GraphAlgorithmRelationship(graph, "num_nodes", {}), (node.ref("N 1"),)))
    assert text == (
        "[14,num_nodes,N%201,[16,num_nodes,,[5,,count][5,node_concept,Node][5,edge_concept,Edge]"
        "[5,src_concept,Node][5,dst_concept,Node][5,src_rel,from][5,dst_rel,][5,weight_rel,][5,directed,1]"
        "[5,weighted,0][5,aggregator,]]]"
    )


@pytest.mark.parametrize(
    ("name", "kwargs", "message"),
    [
        pytest.param(
            "neighbor", {"of": types.SimpleNamespace(table_name=None)},
            r"^neighbor\(of=\.\.\.\) was given a SimpleNamespace, which resolves to no query alias",
            id="option-without-alias",
        ),
        pytest.param("shortest_walk", {}, r"^no result-column schema registered for graph algorithm 'shortest_walk'$",
                     id="unknown-algorithm"),
    ],
)
def test_refusals(shop, name, kwargs, message):
    graph, node = _graph(shop)
    with pytest.raises(ValueError, match=message):
        serialize_node(RelationshipCall(GraphAlgorithmRelationship(graph, name, kwargs), (node.ref("Node_1"),)))


@pytest.mark.parametrize("concept", ["Node", "Person"])
def test_an_option_without_alias_is_told_to_name_the_graphs_own_node_concept(shop, concept):
    graph, _ = _graph(shop, _node_concept=shop.model.Concept(concept, sync=False))
    call = RelationshipCall(GraphAlgorithmRelationship(graph, "degree", {"of": types.SimpleNamespace(table_name="")}),
                            (graph._node_concept.ref("n"),))
    with pytest.raises(ValueError, match=rf"so pass a concept or a concept reference \(of={concept}, or "
                                         rf"of={concept}\.ref\(\)\) and express any predicate"):
        serialize_node(call)
