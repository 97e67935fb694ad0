"""The graph reasoner: a `Graph` over a node concept and an edge concept, and the relationships of its algorithms."""

from .graph import Graph
from .graph_proxies import GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy

__all__ = ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
