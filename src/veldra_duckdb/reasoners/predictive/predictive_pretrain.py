"""Self-supervised pretraining of a heterogeneous SAGE encoder: link prediction or attribute masking.

The trained encoder warm-starts graph training on torch. Without torch and torch_geometric the module still loads;
`pretrain_gnn_local` then returns None and the network classes are not defined.
"""

from __future__ import annotations

import numpy as np

from .predictive_nn import HAS_TORCH_PYG, hetero_graph
from .predictive_backend import build_numpy_gnn

_VALID_METHODS = ("link_prediction", "attribute_masking")

if HAS_TORCH_PYG:
    import torch
    import torch.nn.functional as F
    from torch_geometric.nn import SAGEConv, to_hetero

    class BaseSAGEEncoder(torch.nn.Module):
        """Two lazily sized SAGE layers with a ReLU between them."""

        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = SAGEConv((-1, -1), hidden_channels)
            self.conv2 = SAGEConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            return self.conv2(self.conv1(x, edge_index).relu(), edge_index)

    class GNNPretrainModel(torch.nn.Module):
        """A heterogeneous encoder and, for attribute masking, one linear decoder per featured concept."""

        def __init__(self, metadata, hidden_channels, out_channels, features_dict, method="link_prediction"):
            super().__init__()
            self.method = method
            self.encoder = to_hetero(BaseSAGEEncoder(hidden_channels, out_channels), metadata, aggr="sum")
            if method == "attribute_masking":
                self.decoders = torch.nn.ModuleDict(
                    {name: torch.nn.Linear(out_channels, x.shape[1]) for name, x in features_dict.items()}
                )

        def forward(self, x_dict, edge_index_dict):
            return self.encoder(x_dict, edge_index_dict)

        def decode_features(self, z_dict):
            if self.method != "attribute_masking":
                return {}
            return {name: decoder(z_dict[name]) for name, decoder in self.decoders.items()}


def sample_negative_edges(edge_index, num_nodes_src, num_nodes_dst, num_neg_samples=None):
    """Up to `num_neg_samples` (default: one per edge) uniformly drawn pairs that are not edges, as a 2 × k matrix.

    Candidates come in batches of at least 4096 and at most ten per requested pair are drawn; fewer are returned
    when the graph leaves too few non-edges. Duplicates among the returned pairs are possible.
    """
    if num_neg_samples is None:
        num_neg_samples = edge_index.shape[1]
    positives = torch.unique(edge_index[0].cpu() * num_nodes_dst + edge_index[1].cpu())
    sources, destinations = [], []
    found = 0
    batch_size = max(num_neg_samples, 4096)
    attempts, max_attempts = 0, num_neg_samples * 10
    while found < num_neg_samples and attempts < max_attempts:
        src_candidates = torch.randint(0, num_nodes_src, (batch_size,), dtype=torch.int64)
        dst_candidates = torch.randint(0, num_nodes_dst, (batch_size,), dtype=torch.int64)
        valid = ~torch.isin(src_candidates * num_nodes_dst + dst_candidates, positives)
        sources.append(src_candidates[valid])
        destinations.append(dst_candidates[valid])
        found += int(valid.sum())
        attempts += batch_size
    if len(sources) == 0:
        return torch.zeros((2, 0), dtype=torch.int64)
    return torch.stack([torch.cat(sources)[:num_neg_samples], torch.cat(destinations)[:num_neg_samples]])


def pretrain_gnn_local(
    features_dict, edge_index_dict, method="link_prediction", hyperparams=None, node_to_idx=None, seed=None
):
    """Pretrain a `GNNPretrainModel` full-batch with Adam; returns it in evaluation mode, or None without torch.

    `hyperparams` keys: `hidden_channels` (32), `out_channels` (16), `n_epochs` (50), `lr` (0.01), `mask_ratio`
    (0.2). `seed`, when given, makes the run repeat; torch's global generator is left as it was.
    Raises ValueError for a method other than "link_prediction" or "attribute_masking".
    """
    if method not in _VALID_METHODS:
        raise ValueError(f"pretrain_gnn_local: unknown method {method!r}, expected one of {_VALID_METHODS}")
    if not HAS_TORCH_PYG:
        return None
    hyperparams = {} if hyperparams is None else hyperparams
    n_epochs = hyperparams.get("n_epochs", 50)
    x_dict, _, _ = build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, None)
    if len(x_dict) == 0:
        x_dict = {name: np.asarray(x, dtype=np.float32) for name, x in features_dict.items()}
    data = hetero_graph(x_dict, edge_index_dict)
    with torch.random.fork_rng(devices=[]):
        if seed is not None:
            torch.manual_seed(seed)
        model = GNNPretrainModel(data.metadata(), hyperparams.get("hidden_channels", 32),
                                 hyperparams.get("out_channels", 16), features_dict, method)
        if n_epochs > 0:
            with torch.no_grad():
                model(data.x_dict, data.edge_index_dict)
        optimiser = torch.optim.Adam(model.parameters(), lr=hyperparams.get("lr", 0.01))
        epoch_loss = _link_prediction_loss if method == "link_prediction" else _attribute_masking_loss
        mask_ratio = hyperparams.get("mask_ratio", 0.2)
        model.train()
        for _ in range(n_epochs):
            optimiser.zero_grad()
            terms = epoch_loss(model, data, mask_ratio)
            if len(terms) > 0:
                (sum(terms) / len(terms)).backward()
                optimiser.step()
    model.eval()
    return model


def _link_prediction_loss(model, data, mask_ratio):
    z_dict = model(data.x_dict, data.edge_index_dict)
    terms = []
    for edge_type, edge_index in data.edge_index_dict.items():
        if edge_index.shape[1] == 0:
            continue
        z_src, z_dst = z_dict[edge_type[0]], z_dict[edge_type[2]]
        negatives = sample_negative_edges(edge_index, z_src.shape[0], z_dst.shape[0]).to(edge_index.device)
        if negatives.shape[1] == 0:
            continue
        positive_scores = (z_src[edge_index[0]] * z_dst[edge_index[1]]).sum(dim=-1)
        negative_scores = (z_src[negatives[0]] * z_dst[negatives[1]]).sum(dim=-1)
        terms.append(
            F.binary_cross_entropy_with_logits(positive_scores, torch.ones_like(positive_scores))
            + F.binary_cross_entropy_with_logits(negative_scores, torch.zeros_like(negative_scores))
        )
    return terms


def _attribute_masking_loss(model, data, mask_ratio):
    masked_x_dict, masks = {}, {}
    for node_type, x in data.x_dict.items():
        mask = torch.rand(x.shape, device=x.device) < mask_ratio
        masked_x_dict[node_type] = x.masked_fill(mask, 0.0)
        masks[node_type] = mask
    reconstructions = model.decode_features(model(masked_x_dict, data.edge_index_dict))
    terms = []
    for node_type, mask in masks.items():
        # A concept without features has no decoder: nothing of it can be reconstructed.
        if node_type in reconstructions and bool(mask.any()):
            terms.append(F.mse_loss(reconstructions[node_type][mask], data[node_type].x[mask]))
    return terms
