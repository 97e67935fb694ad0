"""The model's schema, and the graphs that generated code may use, as the text that prompts carry."""

from __future__ import annotations

from typing import Any

_GRAPH_ALGORITHM_METHODS = (
    "num_nodes", "num_edges", "neighbor", "inneighbor", "outneighbor", "common_neighbor", "degree", "indegree",
    "outdegree", "weighted_degree", "weighted_indegree", "weighted_outdegree", "degree_centrality",
    "eigenvector_centrality", "betweenness_centrality", "pagerank", "triangle", "unique_triangle", "num_triangles",
    "triangle_count", "local_clustering_coefficient", "average_clustering_coefficient", "reachable", "distance",
    "weakly_connected_component", "diameter_range", "is_connected", "is_acyclic", "jaccard_similarity",
    "cosine_similarity", "adamic_adar", "preferential_attachment", "infomap", "louvain", "label_propagation",
)  # fmt: skip


def _concept_lines(concept: Any) -> list[str]:
    from ..concept_helpers import declared_members

    name = concept._concept_name
    identity = list(concept.identify_by.keys())
    header = f"Concept {name}"
    if identity:
        header += "  (identity: " + ", ".join(identity) + ")"
    lines = [header]
    members = declared_members(concept)
    if len(members) == 0:
        lines.append("    (no properties declared)")
    for member_name, member in members:
        line = f"    {name}.{member_name} -> {member.target}"
        if member.is_concept_to_concept:
            line += "   (relationship)"
        lines.append(line)
    lines.append("")
    return lines


def _graph_lines(graph_name: str, graph: Any) -> list[str]:
    direction = "directed" if graph.directed else "undirected"
    weighting = "weighted" if graph.weighted else "unweighted"
    return [
        f"Graph {graph_name}  ({direction}, {weighting}; nodes: {graph._node_concept._concept_name}, "
        f"edges: {graph._edge_concept._concept_name})",
        f"    {graph_name}.Node.ref(...) / {graph_name}.Edge.ref(...) -- reference the concepts above",
        "    Call an algorithm like a relationship inside where(...), e.g. "
        f"{graph_name}.pagerank()(node_ref, score_ref). Available: " + ", ".join(_GRAPH_ALGORITHM_METHODS),
        "",
    ]


def serialize_model_schema(model: Any, graphs: Any = None) -> str:
    """Concepts with their identities and members in declaration order (each member once, under the name it was
    declared by), then each graph, one block each."""
    lines: list[str] = []
    for concept in model.concepts:
        lines += _concept_lines(concept)
    for graph_name, graph in (graphs or {}).items():
        lines += _graph_lines(graph_name, graph)
    if not lines:
        return "(this model declares no concepts)\n"
    return "\n".join(lines).rstrip() + "\n"
