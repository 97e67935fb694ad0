"""Node embeddings of a GNN: one forward pass of the pretrained encoder (else the trained network), stored on demand
in a DOUBLE[] column of the concept's table."""

from __future__ import annotations

import pandas as pd

from ...loader_helpers import quote_identifier
from ...query import _connection_lock
from .predictive_data import get_gnn_pk_column

_STAGING_NAME = "temp_emb_df"


def _hetero_graph(gnn):
    import torch
    from torch_geometric.data import HeteroData

    node_types = list(gnn.features_dict)
    counts = {name: len(features) for name, features in gnn.features_dict.items()}
    for source, *_, target in gnn.edge_index_dict:
        for name in (source, target):
            if name not in node_types:
                node_types.append(name)
    for (source, *_, target), pairs in gnn.edge_index_dict.items():
        if len(pairs) > 0:
            counts[source] = max(counts.get(source, 0), max(u for u, _ in pairs) + 1)
            counts[target] = max(counts.get(target, 0), max(v for _, v in pairs) + 1)
    for name, index in gnn.node_to_idx.items():
        counts[name] = max(counts.get(name, 0), len(index))
        if name not in node_types:
            node_types.append(name)
    data = HeteroData()
    for name in node_types:
        if name in gnn.features_dict:
            data[name].x = torch.as_tensor(gnn.features_dict[name], dtype=torch.float32)
        else:
            data[name].x = torch.ones((counts.get(name, 1), 1), dtype=torch.float32)
    for edge_type, pairs in gnn.edge_index_dict.items():
        data[edge_type].edge_index = torch.as_tensor(pairs, dtype=torch.int64).reshape(-1, 2).t().contiguous()
    return data


def network_embeddings(gnn, concept_name):
    from .predictive_nn import HAS_TORCH_PYG

    if not HAS_TORCH_PYG:
        raise RuntimeError("PyTorch/PyG is required to extract GNN embeddings.")
    if gnn.pretrained_model is None and gnn.torch_model is None:
        raise RuntimeError("Cannot extract embeddings: GNN has not been trained or pretrained yet.")
    import torch

    data = _hetero_graph(gnn)
    network = gnn.pretrained_model if gnn.pretrained_model is not None else gnn.torch_model
    with torch.no_grad():
        output = network(data.x_dict, data.edge_index_dict)
    if concept_name not in output:
        raise ValueError(f"Concept '{concept_name}' not found in GNN graph.")
    rows = output[concept_name].detach().cpu().tolist()
    return {entity: rows[index] for entity, index in gnn.node_to_idx.get(concept_name, {}).items()
            if index < len(rows)}


def store_embeddings(gnn, concept_name, column_name):
    model = gnn.model
    concept = model._concepts.get(concept_name)
    if concept is None:
        raise ValueError(f"Concept '{concept_name}' not found in model.")
    pk_col = get_gnn_pk_column(concept)
    embeddings = network_embeddings(gnn, concept_name)
    # The node index holds each id twice (as read and as text): one staged row per text form.
    staged = {str(entity): row for entity, row in embeddings.items()}
    frame = pd.DataFrame({"id": list(staged), column_name: list(staged.values())})
    q_table, q_column, q_pk = quote_identifier(concept.table_name), quote_identifier(column_name), quote_identifier(pk_col)
    con = model.con
    with _connection_lock(model):
        names = [row[1] for row in con.execute(f"PRAGMA table_info({q_table});").fetchall()]
        if column_name not in names:
            con.execute(f"ALTER TABLE {q_table} ADD COLUMN {q_column} DOUBLE[];")
        con.register(_STAGING_NAME, frame)
        try:
            con.execute(
                f"\n                UPDATE {q_table}\n                SET {q_column} = {_STAGING_NAME}.{q_column}"
                f"\n                FROM {_STAGING_NAME}\n                WHERE CAST({q_table}.{q_pk} AS VARCHAR) = "
                f"{_STAGING_NAME}.id;\n                ")
        finally:
            con.unregister(_STAGING_NAME)
