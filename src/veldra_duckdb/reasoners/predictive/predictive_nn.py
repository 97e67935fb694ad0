"""Graph network on torch and torch_geometric, the flag that says whether they load, and device selection.

`HAS_TORCH_PYG` is decided once, when this module loads. Without the libraries the module still loads: the network
classes are not defined, `resolve_torch_device` returns None and the training, evaluation and explanation entries
return empty results at once, so callers fall back to the array back end. `assign_node_labels` needs neither library.
"""

from __future__ import annotations

import math

import numpy as np

# The shared pieces, also reachable under this module's name as before.
from .predictive_backend import (  # noqa: F401
    assign_node_labels,
    build_numpy_gnn,
    check_trainable_edges,
    check_training_classes,
    heaviest_edges,
    pair_array,
    prediction_triple,
    write_frame_labels,
)

try:
    import torch
    import torch.nn.functional as F
    from torch_geometric.data import HeteroData
    from torch_geometric.nn import HeteroConv, MessagePassing, SAGEConv, to_hetero
    from torch_geometric.explain import Explainer, GNNExplainer

    HAS_TORCH_PYG = True
except (ImportError, OSError):
    # OSError: a torch whose native libraries fail to load is as unavailable as one that is not installed.
    HAS_TORCH_PYG = False


def resolve_torch_device(device):
    """The torch device for a `GNN(device=...)` option, or None when the tensor back end is unavailable.

    None means the CPU. A device object is taken as it is; anything else goes through `torch.device`. Raises
    ValueError when torch cannot parse the option or its kind is not usable here; a device index is never checked.
    """
    if not HAS_TORCH_PYG:
        return None
    if device is None:
        return torch.device("cpu")
    if isinstance(device, torch.device):
        requested = device
    else:
        try:
            requested = torch.device(device)
        except (RuntimeError, TypeError, ValueError) as err:
            raise ValueError(
                f"GNN(device={device!r}) is not a device string PyTorch understands "
                f'(expected e.g. "cpu", "cuda", "cuda:0", "mps"): {err}'
            ) from None
    available = _available_device_kinds()
    if requested.type not in available:
        raise ValueError(
            f"GNN(device={device!r}) was requested but {requested.type!r} is not available in this PyTorch "
            f"install. Available: {', '.join(available)}. Training will NOT silently fall back to CPU -- "
            f"pass device='cpu' if that is what you want."
        )
    return requested


def _available_device_kinds():
    available = ["cpu"]
    if torch.cuda.is_available():
        available.append("cuda")
    mps = getattr(torch.backends, "mps", None)
    if mps is not None and mps.is_available():
        available.append("mps")
    return available


if HAS_TORCH_PYG:
    from torch_geometric.nn import Linear as _LazyLinear

    class AdaptiveConv(MessagePassing):
        """SAGE-style mean convolution whose message is low-pass (source) or high-pass (destination − source).

        `_edge_mask`, when set, weighs each edge's message before the mean; the mean still divides by the edge count.
        """

        def __init__(self, in_channels, out_channels):
            super().__init__(aggr="mean")
            self.lin_src = _LazyLinear(-1, out_channels, bias=False)
            self.lin_dst = _LazyLinear(-1, out_channels, bias=False)
            self.lin_self = _LazyLinear(-1, out_channels, bias=True)
            self.high_pass = False
            self._edge_mask = None

        def forward(self, x, edge_index):
            if isinstance(x, torch.Tensor):
                x = (x, x)
            size = (x[0].shape[0], x[1].shape[0])
            if self.high_pass or isinstance(self.lin_dst.weight, torch.nn.parameter.UninitializedParameter):
                feat_dst = self.lin_dst(x[1])
            if self.high_pass and (self._edge_mask is not None or self.explain is True):
                # A weight per edge needs every edge's own message.
                out = self.propagate(edge_index, x=(self.lin_src(x[0]), feat_dst), size=size)
            elif self.high_pass:
                # The mean of (destination − source) over a node's edges is its destination term, where an edge
                # arrives, less the mean of its sources: no destination row is gathered per edge.
                source_mean, reached = self._source_mean(x[0], edge_index, size, with_reached=True)
                out = feat_dst * reached - source_mean
            else:
                out = self._source_mean(x[0], edge_index, size)
            return self.lin_self(x[1]) + out

        def _source_mean(self, x_src, edge_index, size, with_reached=False):
            """`lin_src` of the mean source row per destination node (zero where no edge arrives).

            The mean is linear and `lin_src` has no bias, so the narrower side is averaged: the raw rows, projected
            after, or the projected rows. `with_reached` also returns a column that is 1 where an edge arrives and
            0 elsewhere, averaged in the same pass as a column of ones.
            """
            project_first = x_src.shape[-1] >= self.lin_src.out_channels
            rows = self.lin_src(x_src) if project_first else x_src
            if with_reached:
                rows = torch.cat([rows, rows.new_ones((rows.shape[0], 1))], dim=-1)
            mean = self.propagate(edge_index, x=(rows, None), size=size)
            reached = None
            if with_reached:
                mean, reached = mean[:, :-1], mean[:, -1:]
            if not project_first:
                mean = self.lin_src(mean)
            return mean if reached is None else (mean, reached)

        def message(self, x_i, x_j):
            # A propagation that carries no destination rows asks for the source rows alone, gathering nothing else.
            message = x_i - x_j if self.high_pass and x_i is not None else x_j
            # While torch_geometric's own explainer runs, it applies the mask it installed itself.
            if self._edge_mask is not None and self.explain is not True:
                message = message * self._edge_mask.view(-1, 1)
            return message

    class LocalHeteroSAGE(torch.nn.Module):
        """Two adaptive convolutions with a ReLU between them; made heterogeneous with `to_hetero`."""

        def __init__(self, hidden_channels, out_channels):
            super().__init__()
            self.conv1 = AdaptiveConv((-1, -1), hidden_channels)
            self.conv2 = AdaptiveConv((-1, -1), out_channels)

        def forward(self, x, edge_index):
            return self.conv2(self.conv1(x, edge_index).relu(), edge_index)

    def get_hetero_conv_module(hetero_conv, etype):
        """The convolution that serves edge type `etype` inside one heterogeneous layer, or None."""
        source, relation, destination = etype
        convs = getattr(hetero_conv, "convs", None)
        if convs is not None:
            for key in (etype, "___".join(etype)):
                if key in convs:
                    return convs[key]
        if not hasattr(hetero_conv, "__contains__"):
            return None
        if etype in hetero_conv:
            return hetero_conv[etype]
        forms = ("___".join(etype), "__".join(etype), ", ".join(etype), _printed_edge_type(etype))
        for key in forms:
            if key in hetero_conv:
                return hetero_conv[key]
        for key in hetero_conv:
            if isinstance(key, str) and source in key and relation in key and destination in key:
                return hetero_conv[key]
        return None

    def classify_relationship_homophily(features_dict, edge_index_dict):
        """Mean cosine similarity of the features at the two ends of every relation's edges, in edge-map order.

        A relation without pairs, without features or feature columns at an end, or with a NaN mean scores 1.0.
        """
        scores = {}
        for edge_type, pairs in edge_index_dict.items():
            source, _, destination = edge_type
            if len(pairs) == 0 or source not in features_dict or destination not in features_dict:
                scores[edge_type] = 1.0
                continue
            a = np.asarray(features_dict[source], dtype=np.float32)
            b = np.asarray(features_dict[destination], dtype=np.float32)
            width = min(a.shape[1], b.shape[1])
            if width == 0:
                scores[edge_type] = 1.0
                continue
            score = _mean_edge_cosine(a[:, :width], b[:, :width], pair_array(pairs))
            scores[edge_type] = 1.0 if math.isnan(score) else score
        return scores


def _mean_edge_cosine(a, b, pairs):
    """The mean over the edges of the cosine similarity of their two ends' rows.

    Summed as the rows of `a`, made unit, against the sum of the unit rows of `b` each one links to (one sparse
    product): no (edges x features) matrix is gathered. A zero row has similarity 0, as in torch's cosine.
    """
    from scipy import sparse

    def unit(rows):
        norms = np.linalg.norm(rows.astype(np.float64), axis=1, keepdims=True)
        return rows / np.maximum(norms, 1e-8)

    links = sparse.csr_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(len(a), len(b)))
    return float(np.sum(unit(a) * (links @ unit(b))) / len(pairs))


def _printed_edge_type(etype):
    return "(" + ", ".join(f"'{part}'" for part in etype) + ")"


_ZERO_TRAINING_NODES = (
    "GNN training failed: the training relationship for concept '{concept}' matched zero nodes (train_mask is "
    "entirely False). This happens when the training relationship/query matches zero rows (e.g. an "
    "over-restrictive .where() filter) or when every matched training id failed to resolve against the graph's "
    "node index for this concept. Check that the training relationship returns at least one row whose id exists "
    "among the graph nodes for '{concept}'."
)


def train_gnn_local(
    features_dict,
    edge_index_dict,
    train_df,
    val_df,
    train_cname,
    task_type,
    node_to_idx,
    hyperparams,
    id_to_concept=None,
    pretrained_model=None,
    logic_losses=None,
    logic_weight=0.1,
    device="cpu",
    seed=None,
):
    """Train the heterogeneous adaptive network full-batch with Adam; returns (network, graph data).

    Prints one homophily line per relation (and one warm-start line with a pretrained model). `seed`, when given,
    seeds the initial weights so that a run repeats; torch's global generator is left as it was. Returns
    (None, None) without torch. Raises ValueError for an unusable device or when no training id is a node.
    """
    if not HAS_TORCH_PYG:
        return None, None
    target_device = resolve_torch_device(device)
    data, src_cname = _graph_data(features_dict, edge_index_dict, node_to_idx, train_cname)
    check_trainable_edges([edge_type for edge_type, pairs in edge_index_dict.items() if len(pairs) > 0], src_cname)
    is_regression = task_type == "regression"
    n = data[src_cname].x.shape[0]
    # Labels are written into arrays and handed to torch once: element writes into tensors are slow.
    train_mask, val_mask = np.zeros(n, dtype=bool), np.zeros(n, dtype=bool)
    y = np.zeros(n, dtype=np.float32 if is_regression else np.int64)
    write_frame_labels(train_df, node_to_idx, src_cname, train_mask, y, is_regression)
    if not train_mask.any():
        raise ValueError(_ZERO_TRAINING_NODES.format(concept=src_cname))
    write_frame_labels(val_df, node_to_idx, src_cname, val_mask, y, is_regression)
    data[src_cname].y = torch.from_numpy(y)
    data[src_cname].train_mask = torch.from_numpy(train_mask)
    data[src_cname].val_mask = torch.from_numpy(val_mask)
    data = data.to(target_device)
    hidden_channels = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    out_channels = 1 if is_regression else int(y[train_mask].max()) + 1
    homophily = classify_relationship_homophily(features_dict, edge_index_dict)
    with torch.random.fork_rng(devices=[]):
        if seed is not None:
            torch.manual_seed(seed)
        model = _build_network(data, list(edge_index_dict), homophily, hidden_channels, out_channels, target_device)
    if pretrained_model is not None:
        _warm_start(model, pretrained_model)
    optimiser = torch.optim.Adam(model.parameters(), lr=lr)
    # What every epoch reads is gathered once: the graph's two maps, the training rows and their labels.
    x_dict, graph_edges = data.x_dict, data.edge_index_dict
    train_rows = torch.from_numpy(np.flatnonzero(train_mask)).to(target_device)
    y_train = data[src_cname].y[train_rows]
    model.train()
    for _ in range(n_epochs):
        optimiser.zero_grad()
        pred = model(x_dict, graph_edges)[src_cname]
        if is_regression:
            loss = F.mse_loss(pred[train_rows].squeeze(-1), y_train)
        else:
            loss = F.cross_entropy(pred[train_rows], y_train)
        if logic_losses is not None and len(logic_losses) > 0:
            loss = loss + _logic_term(pred, logic_losses, logic_weight, is_regression)
        loss.backward()
        optimiser.step()
    model.eval()
    return model, data


def _graph_data(features_dict, edge_index_dict, node_to_idx, train_cname):
    """HeteroData of the graph and the target concept's name (`train_cname`, else the index's first concept)."""
    x_dict, _, node_counts = build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname)
    src_cname = train_cname if train_cname is not None and train_cname != "" else next(iter(node_to_idx))
    if src_cname not in node_counts:
        raise KeyError(src_cname)
    return hetero_graph(x_dict, edge_index_dict), src_cname


def hetero_graph(x_dict, edge_index_dict):
    """HeteroData of feature matrices and pair lists; an empty relation stays (2 × 0) when both its ends are nodes."""
    data = HeteroData()
    for node_type, x in x_dict.items():
        data[node_type].x = torch.from_numpy(np.ascontiguousarray(x, dtype=np.float32))
    for edge_type, pairs in edge_index_dict.items():
        if len(pairs) == 0 and (edge_type[0] not in x_dict or edge_type[2] not in x_dict):
            # An empty relation adds no node type; one whose ends are not in the graph has nothing to run on.
            continue
        index = pair_array(pairs).T
        data[edge_type].edge_index = torch.from_numpy(np.ascontiguousarray(index))
    return data


def _build_network(data, edge_types, homophily, hidden_channels, out_channels, device):
    model = to_hetero(LocalHeteroSAGE(hidden_channels, out_channels), data.metadata(), aggr="sum").to(device)
    for edge_type in edge_types:
        score = homophily.get(edge_type, 1.0)
        high_pass = score <= 0.3
        kind = "HETEROPHILY (High-Pass Conv)" if high_pass else "HOMOPHILY (Low-Pass SAGE)"
        relation = _printed_edge_type(edge_type)
        print(f"Vesk Dynamic Harmonization - Relation {relation}: homophily = {score:.4f} -> {kind}")
        for layer in (model.conv1, model.conv2):
            conv = get_hetero_conv_module(layer, edge_type)
            if conv is not None:
                conv.high_pass = high_pass
    with torch.no_grad():
        model(data.x_dict, data.edge_index_dict)
    return model.to(device)


# torch_geometric's SAGEConv names its maps differently; the same three maps carry the same roles.
_SAGE_TO_ADAPTIVE = {"lin_l.weight": "lin_src.weight", "lin_l.bias": "lin_self.bias", "lin_r.weight": "lin_self.weight"}


def _warm_start(model, pretrained_model):
    """Copy every encoder weight whose name (SAGE names read as this network's) and shape match.

    A high-pass convolution computes lin_self(x_v) + mean(lin_dst(x_v) - lin_src(x_u)); it computes the encoder's
    lin_r(x_v) + mean(lin_l(x_u)) when its source map is the negated neighbour map and its destination map is zero,
    so that is how a copied neighbour map is written into it.
    """
    own = model.state_dict()
    kept = {}
    for name, value in pretrained_model.encoder.state_dict().items():
        for sage_name, adaptive_name in _SAGE_TO_ADAPTIVE.items():
            if name.endswith(sage_name):
                name = name[: -len(sage_name)] + adaptive_name
                break
        if name in own and tuple(own[name].shape) == tuple(value.shape):
            kept[name] = value
    own.update(kept)
    for name, value in kept.items():
        if not name.endswith(".lin_src.weight"):
            continue
        conv_path = name[: -len(".lin_src.weight")]
        destination_map = conv_path + ".lin_dst.weight"
        if model.get_submodule(conv_path).high_pass and destination_map in own:
            own[name] = -value
            own[destination_map] = torch.zeros_like(own[destination_map])
    model.load_state_dict(own)
    print(f"Successfully loaded {len(kept)} matching parameter weights from pretrained encoder.")


def _logic_term(pred, logic_losses, logic_weight, is_regression):
    if is_regression:
        probs = pred.squeeze(-1)
    elif pred.shape[1] > 1:
        probs = F.softmax(pred, dim=1)[:, 1]
    else:
        probs = torch.sigmoid(pred[:, 0])
    term = pred.new_zeros(())
    for loss_function in logic_losses:
        values = loss_function(probs)
        if values.numel() > 0:
            term = term + logic_weight * values.mean()
    return term


def evaluate_gnn_local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type):
    """Prediction triple (`probs`, `labels`, `values`) of a torch-trained network for `ids`.

    Three empty lists without torch, network or graph data. Same entries as the array back end's evaluation.
    """
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], [], []
    with torch.no_grad():
        output = torch_model(pyg_data.x_dict, pyg_data.edge_index_dict)[src_cname]
    return prediction_triple(output.detach().cpu().numpy(), ids, node_to_idx[src_cname] if len(ids) > 0 else {},
                             task_type)


_EXPLAIN_STEPS = 20
_EXPLAIN_PASSES = 5


def explain_gnn_local(
    torch_model, pyg_data, target_id, node_to_idx, idx_to_node, src_cname, task_type, top_k,
    method="ood_robust", noise_std=0.1,
):
    """Edges behind one prediction of a torch-trained network: (`node_weights`, `edge_weights`).

    "ood_robust" learns a sigmoid weight per edge that keeps the prediction under feature noise; any other method
    asks torch_geometric's GNNExplainer. Per edge type at most `top_k` edges, heaviest first, as (source id,
    destination id, weight), and two (id, weight) node entries per edge. Two empty lists without torch, network,
    graph data, or when `target_id` is not a node of `src_cname`. The network is left in evaluation mode.
    """
    if not HAS_TORCH_PYG or torch_model is None or pyg_data is None:
        return [], []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    if method == "ood_robust":
        weights = _ood_robust_masks(torch_model, pyg_data, target_idx, src_cname, task_type, noise_std)
    else:
        weights = _library_masks(torch_model, pyg_data, target_idx, src_cname, task_type)
    edge_arrays = {edge_type: index.cpu().numpy() for edge_type, index in pyg_data.edge_index_dict.items()}
    return heaviest_edges(weights, edge_arrays, idx_to_node, top_k)


def _remove_masks(model):
    for module in model.modules():
        if isinstance(module, MessagePassing):
            module._edge_mask = None


def _apply_masks(model, edge_masks):
    for name, module in model.named_modules():
        if not isinstance(module, MessagePassing):
            continue
        for edge_type, mask in edge_masks.items():
            if "__".join(edge_type) in name or _printed_edge_type(edge_type) in name:
                module._edge_mask = torch.sigmoid(mask)
                break


def _ood_robust_masks(model, data, target_idx, src_cname, task_type, noise_std):
    edge_masks = {
        edge_type: torch.nn.Parameter(torch.zeros(index.shape[1])) for edge_type, index in data.edge_index_dict.items()
    }
    model.eval()
    try:
        with torch.no_grad():
            _remove_masks(model)
            orig_pred = model(data.x_dict, data.edge_index_dict)[src_cname][target_idx].detach().clone()
        optimiser = torch.optim.Adam(list(edge_masks.values()), lr=0.1)
        for _ in range(_EXPLAIN_STEPS):
            optimiser.zero_grad()
            _apply_masks(model, edge_masks)
            rows = []
            for _ in range(_EXPLAIN_PASSES):
                noisy = {k: x + torch.randn_like(x) * noise_std for k, x in data.x_dict.items()}
                rows.append(model(noisy, data.edge_index_dict)[src_cname][target_idx])
            perturbed = torch.stack(rows)
            loss = (
                _fidelity_loss(perturbed, orig_pred, task_type)
                + 0.05 * sum(torch.sigmoid(mask).mean() for mask in edge_masks.values())
                + 1.0 * perturbed.var(dim=0, unbiased=True).mean()
            )
            loss.backward()
            optimiser.step()
    finally:
        _remove_masks(model)
    return {edge_type: torch.sigmoid(mask).detach().cpu().numpy() for edge_type, mask in edge_masks.items()}


def _fidelity_loss(perturbed, orig_pred, task_type):
    if task_type == "regression":
        return F.mse_loss(perturbed.mean(dim=0), orig_pred)
    if orig_pred.shape[0] > 1:
        target = torch.full((perturbed.shape[0],), int(orig_pred.argmax()), dtype=torch.int64,
                            device=perturbed.device)
        return F.cross_entropy(perturbed, target)
    label = 1.0 if float(orig_pred[0]) > 0.0 else 0.0
    return F.binary_cross_entropy_with_logits(perturbed[:, 0], torch.full_like(perturbed[:, 0], label))


if HAS_TORCH_PYG:

    class HeteroModelWrapper(torch.nn.Module):
        """The heterogeneous network seen as a one-type model: it returns the target type's output only."""

        def __init__(self, model, target_node_type):
            super().__init__()
            self.model = model
            self.target_node_type = target_node_type

        def forward(self, x_dict, edge_index_dict):
            return self.model(x_dict, edge_index_dict)[self.target_node_type]


def _library_masks(model, data, target_idx, src_cname, task_type):
    mode = "regression" if task_type == "regression" else "multiclass_classification"
    explainer = Explainer(
        model=HeteroModelWrapper(model, src_cname),
        algorithm=GNNExplainer(epochs=10),
        explanation_type="model",
        node_mask_type="attributes",
        edge_mask_type="object",
        model_config={"mode": mode, "task_level": "node", "return_type": "raw"},
    )
    explanation = explainer(data.x_dict, data.edge_index_dict, index=target_idx)
    known = data.edge_index_dict
    return {
        edge_type: mask.detach().cpu().numpy()
        for edge_type, mask in explanation.edge_mask_dict.items()
        if edge_type in known
    }
