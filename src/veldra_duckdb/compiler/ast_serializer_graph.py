"""The text AST node of one call of a graph-algorithm relationship.

The node is a `RELATIONSHIP_CALL` (14) named after the algorithm whose last child is an `OPTIONS` node (16): the
algorithm's result columns, ten fixed graph options, then one `param_<name>` item per keyword option that is set.
"""

from __future__ import annotations

from typing import Any

from .ast_text import escape

__all__ = ["escape", "_serialize_graph_algorithm", "ALGO_COLUMNS"]

ALGO_COLUMNS = {
    "num_nodes": ("count",),
    "num_edges": ("count",),
    "degree": ("node", "node_degree"),
    "indegree": ("node", "node_indegree"),
    "outdegree": ("node", "node_outdegree"),
    "weighted_degree": ("node", "node_weighted_degree"),
    "weighted_indegree": ("node", "node_weighted_indegree"),
    "weighted_outdegree": ("node", "node_weighted_outdegree"),
    "degree_centrality": ("node", "centrality"),
    "pagerank": ("node", "score"),
    "eigenvector_centrality": ("node", "centrality"),
    "betweenness_centrality": ("node", "centrality"),
    "reachable": ("node_u", "node_v"),
    "distance": ("node_u", "node_v", "score"),
    "weakly_connected_component": ("node", "component_id"),
    "min_bound": ("value",),
    "max_bound": ("value",),
    "is_connected": ("connected",),
    "is_acyclic": ("acyclic",),
    "jaccard_similarity": ("node_u", "node_v", "score"),
    "cosine_similarity": ("node_u", "node_v", "score"),
    "adamic_adar": ("node_u", "node_v", "score"),
    "preferential_attachment": ("node_u", "node_v", "score"),
    "infomap": ("node", "community_label"),
    "louvain": ("node", "community_label"),
    "label_propagation": ("node", "community_label"),
    "leiden": ("node", "community_label"),
    "local_clustering_coefficient": ("node", "coefficient"),
    "average_clustering_coefficient": ("coefficient",),
    "neighbor": ("node", "neighbor_node"),
    "inneighbor": ("node", "inneighbor_node"),
    "outneighbor": ("node", "outneighbor_node"),
    "common_neighbor": ("node_u", "node_v", "common_neighbor_node"),
    "triangle": ("node_a", "node_b", "node_c"),
    "unique_triangle": ("node_a", "node_b", "node_c"),
    "num_triangles": ("count",),
    "triangle_count": ("node", "triangle_count"),
}

_NO_ALIAS_MESSAGE = (
    "{algo}({option}=...) was given a {kind}, which resolves to no query alias -- the graph operator would receive "
    "an empty one. This parameter names a node set by its alias, so pass a concept or a concept reference "
    "({option}={node}, or {option}={node}.ref()) and express any predicate on those nodes as an ordinary filter in the "
    "query. Selecting a node set with a relationship is not supported."
)


def _get_alias(value: Any) -> Any:
    from .utils import get_alias

    return get_alias(value)


def _field(obj: Any, name: str) -> Any:
    state = getattr(obj, "__dict__", None)
    if state is not None and name in state:
        return state[name]
    return getattr(type(obj), name, None)


def _concept_name(concept: Any) -> Any:
    name = _field(concept, "_concept_name")
    if name is None or name == "":
        name = getattr(concept, "name", None)
    return name


def _relationship_name(rel: Any) -> Any:
    if rel is None:
        return ""
    for field in ("_name", "name"):
        name = _field(rel, field)
        if name is not None:
            return name
    return ""


def _target_concept_name(rel: Any) -> Any:
    name = _field(rel, "target_concept_name")
    if name is None:
        member = _field(rel, "prop_obj")
        if member is not None:
            name = getattr(member, "target_concept_name", None)
    return name


def _endpoint_concept(graph: Any, rel: Any) -> Any:
    concept = graph._node_concept
    if rel is None:
        return concept
    name = _target_concept_name(rel)
    if isinstance(name, str) and name != "" and name in graph.model._concepts:
        return graph.model._concepts[name]
    return concept


def _option_value(algo_name: Any, option: Any, value: Any, node_concept_name: Any) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    try:
        alias = _get_alias(value)
    except Exception:
        # A value without an alias travels as its text (numbers, texts).
        alias = str(value)
    if alias is None or alias == "":
        raise ValueError(
            _NO_ALIAS_MESSAGE.format(algo=algo_name, option=option, kind=type(value).__name__, node=node_concept_name)
        )
    return escape(alias)


# The options that name a node set by a query alias.
_NODE_SET_OPTIONS = ("of", "from_", "to", "between")


def _reference_concept(option: Any, value: Any) -> Any:
    """The concept a node-set option names (a concept itself, or a reference's), None for anything else.

    It travels beside the option's alias when it is not the graph's node concept: a reference that no other part
    of the query reads is scanned by none, and then stands for every entity of its concept, which for the node
    concept is every node.
    """
    if option not in _NODE_SET_OPTIONS:
        return None
    from .utils import _nodes

    nodes = _nodes()
    if isinstance(value, nodes.ConceptReference):
        return _field(value, "concept")
    if isinstance(value, nodes.Concept):
        return value
    return None


def _serialize_graph_algorithm(node: Any) -> str:
    """The node of one graph-algorithm call; raises ValueError for an option naming no alias or an unknown algorithm,
    TypeError for a value given where the call binds the algorithm's value to a variable."""
    args = node.args
    rel = node.rel
    # The graph's own algorithm relationships refuse a value where the call binds one; a stand-in that only
    # names an algorithm has nothing to check.
    refuse_values = getattr(rel, "refuse_values_in_place_of_variables", None)
    if refuse_values is not None:
        refuse_values(args)
    name = rel.name
    source_alias = _get_alias(args[0])
    graph = rel.graph
    node_concept_name = _concept_name(graph._node_concept)
    edge_concept_name = _concept_name(graph._edge_concept)
    src_concept_name = _concept_name(_endpoint_concept(graph, graph._edge_src_relationship))
    dst_concept_name = _concept_name(_endpoint_concept(graph, graph._edge_dst_relationship))
    options = (
        "[5,node_concept," + escape(node_concept_name) + "]"
        + "[5,edge_concept," + escape(edge_concept_name) + "]"
        + "[5,src_concept," + escape(src_concept_name) + "]"
        + "[5,dst_concept," + escape(dst_concept_name) + "]"
        + "[5,src_rel," + escape(_relationship_name(graph._edge_src_relationship)) + "]"
        + "[5,dst_rel," + escape(_relationship_name(graph._edge_dst_relationship)) + "]"
        + "[5,weight_rel," + escape(_relationship_name(graph._edge_weight_relationship)) + "]"
        + "[5,directed," + ("1" if graph.directed else "0") + "]"
        + "[5,weighted," + ("1" if graph.weighted else "0") + "]"
        + "[5,aggregator," + escape(graph.aggregator) + "]"
    )
    for option, value in (rel.kwargs or {}).items():
        if value is None:
            continue
        options += "[5,param_" + escape(option) + "," + _option_value(rel.algo_name, option, value, node_concept_name) + "]"
        concept = _reference_concept(option, value)
        if concept is not None and _concept_name(concept) != node_concept_name:
            options += "[5,param_" + escape(option) + "_concept," + escape(_concept_name(concept)) + "]"
    columns = ALGO_COLUMNS.get(name)
    if columns is None:
        raise ValueError("no result-column schema registered for graph algorithm '" + str(name) + "'")
    cols_str = "".join("[5,," + escape(column) + "]" for column in columns)
    args_str = "".join("[5,," + escape(_get_alias(arg)) + "]" for arg in args[1:])
    options_node = "[16," + escape(name) + ",," + cols_str + options + "]"
    return "[14," + escape(name) + "," + escape(source_alias) + "," + args_str + options_node + "]"
