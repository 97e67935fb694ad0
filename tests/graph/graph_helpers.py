"""Loading a graph through its proxies and reading an algorithm's rows."""


def load_graph(model, graph, nodes, edges):
    """Creates the nodes (key texts) and the edges (src, dst[, weight]) through the graph's proxies."""
    node = graph._node_concept
    model.define(*[graph.Node.new(id=key) for key in nodes])
    if edges:
        model.define(*[
            graph.Edge.new(node.lookup(id=edge[0]), node.lookup(id=edge[1]), edge[2] if len(edge) > 2 else None)
            for edge in edges
        ])


def rows(relationship):
    """The rows of an algorithm relationship as tuples, in column order."""
    return [tuple(row) for row in relationship.to_df().itertuples(index=False)]
