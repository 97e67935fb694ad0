from veldra_duckdb.reasoners.graph import Graph, GraphNodeProxy, GraphEdgeProxy, GraphAlgorithmRelationship
