"""Explanation of one GNN prediction: weighted nodes and edges stored as tables, exposed as views and concepts."""

from __future__ import annotations

from ...concept import Concept
from ...loader_helpers import quote_identifier
from ...property import Property
from .predictive_flatten_columns import _sql_string_literal

_FALLBACK_WEIGHT = 0.8


def _source_concept(gnn):
    train_cname = getattr(gnn, "train_cname", None)
    return train_cname if train_cname is not None and train_cname != "" else next(iter(gnn.node_to_idx))


def _direct_neighbours(gnn, target_id, src_cname):
    """One hop around the target over every edge type, each weighing 0.8: for a model no explainer serves."""
    target_idx = gnn.node_to_idx.get(src_cname, {}).get(target_id)
    if target_idx is None:
        return [], []
    node_weights, edge_weights = [], []
    for edge_type, pairs in gnn.edge_index_dict.items():
        source, target = edge_type[0], edge_type[-1]
        for u, v in pairs:
            if (source == src_cname and u == target_idx) or (target == src_cname and v == target_idx):
                src_id, dst_id = gnn.idx_to_node[source][u], gnn.idx_to_node[target][v]
                edge_weights.append((src_id, dst_id, _FALLBACK_WEIGHT))
                node_weights += [(src_id, _FALLBACK_WEIGHT), (dst_id, _FALLBACK_WEIGHT)]
    return node_weights, edge_weights


def _weights(gnn, target_id, top_k, method, noise_std, src_cname):
    from .predictive_backend import ARRAY_ROAD, TENSOR_ROAD, trained_road

    road = trained_road(gnn)
    if road == TENSOR_ROAD and gnn.pyg_data is not None:
        from .predictive_nn import explain_gnn_local

        return explain_gnn_local(gnn.torch_model, gnn.pyg_data, target_id, gnn.node_to_idx, gnn.idx_to_node,
                                 src_cname, gnn.task_type, top_k, method, noise_std)
    if road == ARRAY_ROAD:
        from .predictive_numpy import explain_gnn_numpy

        return explain_gnn_numpy(gnn.numpy_model, gnn.numpy_state, target_id, gnn.node_to_idx, gnn.idx_to_node,
                                 src_cname, gnn.task_type, top_k, noise_std, seed=getattr(gnn, "seed", 42))
    return _direct_neighbours(gnn, target_id, src_cname)


def _first_of_each(entries, key):
    """The first entry of each key, in order: a later entry never replaces an earlier weight."""
    seen, kept = set(), []
    for entry in entries:
        if key(entry) not in seen:
            seen.add(key(entry))
            kept.append(entry)
    return kept


def _explanation_concept(model, name, view, members):
    concept = Concept(model, name, table_name=view)
    for member, role in members:
        setattr(concept, member, Property(model, f"{{Concept:{name}}} has {{Primitive:{role}:{member}}}"))
    return concept


def explain(gnn, target_id, top_k=5, method="ood_robust", noise_std=0.1):
    """Weigh the nodes and edges behind the prediction for `target_id`; returns (node concept, edge concept)."""
    src_cname = _source_concept(gnn)
    found_nodes, found_edges = _weights(gnn, target_id, top_k, method, noise_std, src_cname)
    nodes = _first_of_each([(target_id, 1.0), *found_nodes], key=lambda entry: entry[0])
    edges = _first_of_each(found_edges, key=lambda entry: (entry[0], entry[1]))
    name = gnn.gnn_name
    node_table, edge_table = quote_identifier(f"vesk_explain_nodes_{name}"), quote_identifier(f"vesk_explain_edges_{name}")
    node_view, edge_view = f"explain_nodes_{name}", f"explain_edges_{name}"
    target = str(target_id)
    literal = _sql_string_literal(target)
    con = gnn.model.con
    con.execute(f"DROP TABLE IF EXISTS {node_table};")
    con.execute(f"DROP TABLE IF EXISTS {edge_table};")
    con.execute(f"CREATE TABLE {node_table} (target_id VARCHAR, node_id VARCHAR, weight DOUBLE);")
    con.execute(f"CREATE TABLE {edge_table} (target_id VARCHAR, src_id VARCHAR, dst_id VARCHAR, weight DOUBLE);")
    if len(nodes) > 0:
        con.executemany(f"INSERT INTO {node_table} VALUES (?, ?, ?);",
                        [(target, str(node), float(weight)) for node, weight in nodes])
    if len(edges) > 0:
        con.executemany(f"INSERT INTO {edge_table} VALUES (?, ?, ?, ?);",
                        [(target, str(src), str(dst), float(weight)) for src, dst, weight in edges])
    con.execute(f"DROP VIEW IF EXISTS {quote_identifier(node_view)};")
    con.execute(f"DROP VIEW IF EXISTS {quote_identifier(edge_view)};")
    con.execute(f"CREATE VIEW {quote_identifier(node_view)} AS SELECT node_id AS node, weight FROM {node_table} "
                f"WHERE target_id = {literal};")
    con.execute(f"CREATE VIEW {quote_identifier(edge_view)} AS SELECT src_id AS src, dst_id AS dst, weight FROM "
                f"{edge_table} WHERE target_id = {literal};")
    node_concept = _explanation_concept(gnn.model, f"ExplainNode_{name}", node_view,
                                        [("node", "String"), ("weight", "Float")])
    edge_concept = _explanation_concept(gnn.model, f"ExplainEdge_{name}", edge_view,
                                        [("src", "String"), ("dst", "String"), ("weight", "Float")])
    return node_concept, edge_concept
