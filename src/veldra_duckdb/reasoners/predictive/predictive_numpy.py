"""Graph network on plain 32-bit float arrays with hand-written backward passes, used when torch is not installed.

The layers compute the same functions as the tensor back end's (a SAGE-style convolution per edge type, low-pass or
high-pass, summed per destination type), start from the same initial distribution and train with the same Adam
update, so a graph learns the same way on either road. Every random draw comes from a generator seeded by the caller.
"""

from __future__ import annotations

import math
import warnings

import numpy as np

# The shared pieces, also reachable under this module's name as before.
from .predictive_backend import (  # noqa: F401
    PairList,
    _DTYPE,
    _NO_EDGES,
    build_numpy_gnn,
    check_trainable_edges,
    heaviest_edges,
    output_triple,
    pair_array,
    prediction_triple,
)
_ADAM_BETAS = (0.9, 0.999)
_ADAM_EPS = 1e-08

_COSINE_FLOOR = 1e-08
_LOG_FLOOR = 1e-12


def classify_relationship_homophily_numpy(features_dict, edge_index_dict):
    """Mean cosine similarity of the features at the two ends of every relation's edges.

    Returns a map from edge-type key to a score, in the order of `edge_index_dict`; a relation without pairs gets
    no entry. A relation that cannot be measured (an end without features, without feature columns or without rows,
    or a mean that is not finite) scores 1.0. Indices are clamped into the rows of their matrix.
    """
    scores = {}
    for edge_type, pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        source, destination = edge_type[0], edge_type[2]
        if source not in features_dict or destination not in features_dict:
            scores[edge_type] = 1.0
            continue
        scores[edge_type] = _relation_homophily(
            np.asarray(features_dict[source], dtype=_DTYPE),
            np.asarray(features_dict[destination], dtype=_DTYPE),
            pair_array(pairs),
        )
    return scores


def _relation_homophily(x_src, x_dst, pairs):
    width = min(x_src.shape[1], x_dst.shape[1])
    if width == 0 or x_src.shape[0] == 0 or x_dst.shape[0] == 0:
        return 1.0
    u = np.clip(pairs[:, 0], 0, x_src.shape[0] - 1)
    v = np.clip(pairs[:, 1], 0, x_dst.shape[0] - 1)
    a = x_src[u, :width]
    b = x_dst[v, :width]
    with np.errstate(invalid="ignore", over="ignore"):
        norms = np.linalg.norm(a, axis=1) * np.linalg.norm(b, axis=1)
        similarity = np.einsum("ij,ij->i", a, b) / np.maximum(norms, _DTYPE(_COSINE_FLOOR))
        score = float(similarity.mean(dtype=_DTYPE))
    return score if math.isfinite(score) else 1.0


def _kaiming_uniform_bound(fan_in):
    """Half-width of torch's default linear initialisation (Kaiming uniform, a = sqrt(5)): 1 / sqrt(fan_in)."""
    return 1.0 / math.sqrt(fan_in) if fan_in > 0 else 0.0


def _scatter_rows(index, rows, count):
    """Sum of `rows` per target row: row e is added into row index[e] of a `count`-row zero matrix."""
    width = rows.shape[1]
    flat = (index[:, None] * width + np.arange(width)).ravel()
    summed = np.bincount(flat, weights=rows.ravel(), minlength=count * width)
    return summed.reshape(count, width).astype(_DTYPE)


class _Linear:
    """Affine map y = x·Wᵀ + b whose parameter and gradient arrays are allocated once and only changed in place."""

    def __init__(self, in_features, out_features, bias, rng):
        bound = _kaiming_uniform_bound(in_features)
        self.W = rng.uniform(-bound, bound, size=(out_features, in_features)).astype(_DTYPE)
        self.b = rng.uniform(-bound, bound, size=out_features).astype(_DTYPE) if bias else None
        self.dW = np.zeros_like(self.W)
        self.db = None if self.b is None else np.zeros_like(self.b)
        self._x = None

    def forward(self, x):
        self._x = x
        y = x @ self.W.T
        if self.b is not None:
            y += self.b
        return y

    def backward(self, dy):
        self.dW += dy.T @ self._x
        if self.db is not None:
            self.db += dy.sum(axis=0)
        return dy @ self.W

    def zero_grad(self):
        self.dW.fill(0.0)
        if self.db is not None:
            self.db.fill(0.0)

    def params_and_grads(self):
        yield self.W, self.dW
        if self.b is not None:
            yield self.b, self.db


class _AdaptiveConv:
    """One edge type's convolution: own projection plus the mean of the incoming messages.

    A low-pass message is the projected source row; a high-pass one is the projected destination row minus the
    projected source row. `edge_mask`, when set, scales each edge's message; the mean still divides by the full
    in-degree. While a mask is set, `backward` replaces `d_edge_mask` with the gradient per edge.
    """

    def __init__(self, in_src, in_dst, out_features, rng, high_pass=False):
        self.lin_src = _Linear(in_src, out_features, False, rng)
        self.lin_dst = _Linear(in_dst, out_features, False, rng)
        self.lin_self = _Linear(in_dst, out_features, True, rng)
        self.high_pass = bool(high_pass)
        self.edge_mask = None
        self._cache = None

    def forward(self, x_src, x_dst, edge_index, num_dst):
        u, v = edge_index[0], edge_index[1]
        feat_src = self.lin_src.forward(x_src)
        feat_dst = self.lin_dst.forward(x_dst)
        self_out = self.lin_self.forward(x_dst)
        if u.shape[0] == 0:
            self._cache = (u, v, None, None, np.zeros(num_dst, dtype=_DTYPE))
            return self_out
        deg = np.bincount(v, minlength=num_dst).astype(_DTYPE)
        if self.edge_mask is None:
            # Without edge weights the mean of (destination − source) is the destination term where an edge
            # arrives less the mean of the sources: no destination row is gathered per edge.
            aggregate = _scatter_rows(v, feat_src[u], num_dst)
            aggregate /= np.maximum(deg, 1.0)[:, None]
            if self.high_pass:
                aggregate = feat_dst * (deg > 0)[:, None] - aggregate
            self._cache = (u, v, None, feat_src.shape, deg)
            return self_out + aggregate
        pre_mask = feat_dst[v] - feat_src[u] if self.high_pass else feat_src[u]
        aggregate = _scatter_rows(v, pre_mask * self.edge_mask[:, None], num_dst)
        aggregate /= np.maximum(deg, 1.0)[:, None]
        self._cache = (u, v, pre_mask, feat_src.shape, deg)
        return self_out + aggregate

    def backward(self, d_out, x_src_shape, x_dst_shape):
        u, v, pre_mask, feat_src_shape, deg = self._cache
        d_x_src = np.zeros(x_src_shape, dtype=_DTYPE)
        d_x_dst = self.lin_self.backward(d_out)
        if u.shape[0] == 0:
            return d_x_src, d_x_dst
        d_message = d_out[v] / np.maximum(deg, 1.0)[v][:, None]
        if self.edge_mask is not None:
            self.d_edge_mask = np.einsum("ij,ij->i", d_message, pre_mask)
            d_message *= self.edge_mask[:, None]
        d_feat_src = _scatter_rows(u, d_message, feat_src_shape[0])
        if self.high_pass and pre_mask is None:
            # Without edge weights each node's destination term entered once where an edge arrives (see `forward`).
            d_feat_dst = d_out * (deg > 0)[:, None]
            d_feat_src *= -1.0
        elif self.high_pass:
            d_feat_dst = _scatter_rows(v, d_message, x_dst_shape[0])
            d_feat_src *= -1.0
        else:
            d_feat_dst = np.zeros((x_dst_shape[0], d_message.shape[1]), dtype=_DTYPE)
        d_x_dst += self.lin_dst.backward(d_feat_dst)
        d_x_src += self.lin_src.backward(d_feat_src)
        return d_x_src, d_x_dst

    def modules(self):
        return self.lin_src, self.lin_dst, self.lin_self


class NumpyHeteroSAGE:
    """Two-layer heterogeneous SAGE network on arrays, one `_AdaptiveConv` per edge type and layer.

    Per destination type the outputs of its incoming edge types are summed, each with its own self term and bias,
    as torch_geometric's `to_hetero` does. A ReLU lies between the layers; a type that is only ever a source feeds
    zeros to the second layer. Weights are drawn from one generator seeded with `seed`, in edge-type order.
    """

    def __init__(self, node_feature_dims, edge_types, hidden_channels, out_channels, relation_high_pass, seed=42):
        rng = np.random.default_rng(seed)
        self.edge_types = list(edge_types)
        self.node_feature_dims = dict(node_feature_dims)
        self._hidden = hidden_channels
        self.conv1 = {}
        self.conv2 = {}
        for edge_type in self.edge_types:
            source, _, destination = edge_type
            high = bool(relation_high_pass.get(edge_type, False))
            self.conv1[edge_type] = _AdaptiveConv(
                self.node_feature_dims[source], self.node_feature_dims[destination], hidden_channels, rng, high
            )
            self.conv2[edge_type] = _AdaptiveConv(hidden_channels, hidden_channels, out_channels, rng, high)
        self.output_node_types = {edge_type[2] for edge_type in self.edge_types}
        self._relu_mask = None
        self._h_relu = None
        self._x_dict = None

    def _layer_forward(self, convs, x_dict, edge_index_dict, node_counts):
        out = {}
        for edge_type in self.edge_types:
            source, _, destination = edge_type
            contribution = convs[edge_type].forward(
                x_dict[source], x_dict[destination], edge_index_dict[edge_type], node_counts[destination]
            )
            out[destination] = out[destination] + contribution if destination in out else contribution
        return out

    def forward(self, x_dict, edge_index_dict, node_counts):
        hidden = self._layer_forward(self.conv1, x_dict, edge_index_dict, node_counts)
        self._relu_mask = {node_type: h > 0 for node_type, h in hidden.items()}
        h_relu = {node_type: h * self._relu_mask[node_type] for node_type, h in hidden.items()}
        for source, _, _ in self.edge_types:
            if source not in h_relu:
                h_relu[source] = np.zeros((node_counts[source], self._hidden), dtype=_DTYPE)
        self._h_relu = h_relu
        self._x_dict = x_dict
        return self._layer_forward(self.conv2, h_relu, edge_index_dict, node_counts)

    def backward(self, d_out_dict):
        d_h_relu = {node_type: np.zeros_like(h) for node_type, h in self._h_relu.items()}
        for edge_type in self.edge_types:
            source, _, destination = edge_type
            if destination not in d_out_dict:
                continue
            d_src, d_dst = self.conv2[edge_type].backward(
                d_out_dict[destination], self._h_relu[source].shape, self._h_relu[destination].shape
            )
            d_h_relu[source] += d_src
            d_h_relu[destination] += d_dst
        d_hidden = {
            node_type: gradient * self._relu_mask[node_type]
            for node_type, gradient in d_h_relu.items()
            if node_type in self._relu_mask
        }
        for edge_type in self.edge_types:
            source, _, destination = edge_type
            if destination in d_hidden:
                self.conv1[edge_type].backward(
                    d_hidden[destination], self._x_dict[source].shape, self._x_dict[destination].shape
                )

    def modules(self):
        for convs in (self.conv1, self.conv2):
            for conv in convs.values():
                yield from conv.modules()

    def zero_grad(self):
        for layer in self.modules():
            layer.zero_grad()


class _Adam:
    """Adam with bias correction, torch's default update; parameters are changed in place."""

    def __init__(self, params_and_grads, lr):
        self.entries = list(params_and_grads)
        self.lr = lr
        self.m = [np.zeros_like(parameter) for parameter, _ in self.entries]
        self.v = [np.zeros_like(parameter) for parameter, _ in self.entries]
        self.t = 0

    def step(self):
        self.t += 1
        beta1, beta2 = _ADAM_BETAS
        correction1 = 1.0 - beta1**self.t
        correction2 = 1.0 - beta2**self.t
        for i, (parameter, gradient) in enumerate(self.entries):
            self.m[i] = beta1 * self.m[i] + (1.0 - beta1) * gradient
            self.v[i] = beta2 * self.v[i] + (1.0 - beta2) * gradient * gradient
            parameter -= self.lr * (self.m[i] / correction1) / (np.sqrt(self.v[i] / correction2) + _ADAM_EPS)


def _softmax(z):
    """Softmax along the last axis, shifted by each slice's maximum so large scores cannot overflow."""
    shifted = np.exp(z - z.max(axis=-1, keepdims=True))
    return shifted / shifted.sum(axis=-1, keepdims=True)


def _cross_entropy(logits, targets):
    """Mean cross-entropy of class-index `targets` under `logits`, and its gradient (p − one-hot) / n."""
    probabilities = _softmax(logits)
    rows = np.arange(logits.shape[0])
    loss = -float(np.mean(np.log(np.maximum(probabilities[rows, targets], _LOG_FLOOR))))
    gradient = probabilities.copy()
    gradient[rows, targets] -= 1.0
    return loss, gradient / logits.shape[0]


def _mse(pred, target):
    """Mean squared error and its gradient; `pred` and `target` must have the same shape.

    Raises ValueError on differing shapes: a column against a vector would otherwise broadcast to n × n.
    """
    if np.shape(pred) != np.shape(target):
        raise ValueError(
            f"mean squared error needs predictions and targets of the same shape, "
            f"got {np.shape(pred)} and {np.shape(target)}"
        )
    diff = pred - target
    return float(np.mean(diff * diff)), (2.0 / diff.size) * diff


_ZERO_TRAINING_NODES = (
    "GNN training failed: the training relationship for concept '{concept}' matched zero nodes (train_mask is "
    "entirely False). This happens when the training relationship matches zero rows (e.g. an over-restrictive "
    ".where() filter) or when every matched training id failed to resolve against the graph's node index for "
    "this concept."
)
_SPLIT_OVERLAP = (
    "vesk GNN: {count} id(s) appear in BOTH the training and validation splits for concept '{concept}' (e.g. "
    "{sample}). Their validation label overwrites their training label, and the validation score is computed on "
    "rows the model trained on. Make the splits disjoint."
)
_NO_TRAINING_CONCEPT = "GNN training failed: no training concept was given and the graph's node index names none."


def train_gnn_numpy(
    features_dict,
    edge_index_dict,
    train_df,
    val_df,
    train_cname,
    task_type,
    node_to_idx,
    hyperparams,
    id_to_concept=None,
    relation_high_pass=None,
    seed=42,
    logic_losses=None,
    logic_weight=0.1,
):
    """Train `NumpyHeteroSAGE` full-batch with Adam; returns (network, state record).

    The state record holds `x_dict`, `edge_arrays`, `node_counts`, `src_cname` and `task_type`: the very arrays
    trained on, for evaluation and explanation. Raises ValueError (messages start "GNN training failed: ") for a
    graph without edges, without training nodes, whose training concept receives no edge, or with concepts that
    only send; warns (RuntimeWarning) when the training and validation ids overlap.
    """
    from .predictive_backend import write_frame_labels

    hidden_channels = hyperparams.get("hidden_channels", 32)
    n_epochs = hyperparams.get("n_epochs", 10)
    lr = hyperparams.get("lr", 0.01)
    is_regression = task_type == "regression"
    relation_high_pass = {} if relation_high_pass is None else relation_high_pass
    x_dict, edge_arrays, node_counts = build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname)
    if len(edge_arrays) == 0:
        raise ValueError(_NO_EDGES)
    src_cname = _training_concept(train_cname, node_to_idx)
    n = node_counts[src_cname]
    train_mask, val_mask = np.zeros(n, dtype=bool), np.zeros(n, dtype=bool)
    y = np.zeros(n, dtype=_DTYPE if is_regression else np.int64)
    write_frame_labels(train_df, node_to_idx, src_cname, train_mask, y, is_regression)
    if not train_mask.any():
        raise ValueError(_ZERO_TRAINING_NODES.format(concept=src_cname))
    shared = sorted({str(i) for i in train_df.iloc[:, 0]} & {str(i) for i in val_df.iloc[:, 0]})
    if len(shared) > 0:
        warnings.warn(
            _SPLIT_OVERLAP.format(count=len(shared), concept=src_cname, sample=shared[:5]),
            RuntimeWarning,
            stacklevel=2,
        )
    write_frame_labels(val_df, node_to_idx, src_cname, val_mask, y, is_regression)
    out_channels = 1 if is_regression else int(y[train_mask].max()) + 1
    dims = {node_type: x.shape[1] for node_type, x in x_dict.items()}
    model = NumpyHeteroSAGE(dims, list(edge_arrays), hidden_channels, out_channels, relation_high_pass, seed)
    _check_trainable(model, src_cname)
    optimiser = _Adam([pair for layer in model.modules() for pair in layer.params_and_grads()], lr=lr)
    train_rows = np.flatnonzero(train_mask)
    for _ in range(n_epochs):
        model.zero_grad()
        pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname]
        gradient = np.zeros_like(pred)
        if is_regression:
            _, gradient[train_rows, 0] = _mse(pred[train_rows, 0], y[train_rows])
        else:
            _, gradient[train_rows] = _cross_entropy(pred[train_rows], y[train_rows])
        if logic_losses is not None and len(logic_losses) > 0:
            gradient += _logic_gradient(pred, logic_losses, logic_weight, is_regression)
        model.backward({src_cname: gradient})
        optimiser.step()
    state = {
        "x_dict": x_dict, "edge_arrays": edge_arrays, "node_counts": node_counts,
        "src_cname": src_cname, "task_type": task_type,
    }
    return model, state


def _training_concept(train_cname, node_to_idx):
    if train_cname is not None and train_cname != "":
        return train_cname
    if node_to_idx is None or len(node_to_idx) == 0:
        raise ValueError(_NO_TRAINING_CONCEPT)
    return next(iter(node_to_idx))


def _check_trainable(model, src_cname):
    check_trainable_edges(model.edge_types, src_cname)


def _logic_gradient(pred, logic_losses, logic_weight, is_regression):
    """Gradient of `logic_weight` × Σ mean(1 − truth) with respect to the output matrix, through the probabilities."""
    from .predictive_logic_numpy import logic_loss_and_grad

    gradient = np.zeros_like(pred)
    if is_regression:
        _, d_probs = logic_loss_and_grad(logic_losses, pred[:, 0])
        gradient[:, 0] = logic_weight * d_probs
    elif pred.shape[1] > 1:
        s = _softmax(pred)
        _, d_probs = logic_loss_and_grad(logic_losses, s[:, 1])
        one_hot = np.zeros(pred.shape[1], dtype=pred.dtype)
        one_hot[1] = 1.0
        gradient += (logic_weight * d_probs * s[:, 1])[:, None] * (one_hot - s)
    else:
        p = 1.0 / (1.0 + np.exp(-pred[:, 0]))
        _, d_probs = logic_loss_and_grad(logic_losses, p)
        gradient[:, 0] = logic_weight * d_probs * p * (1.0 - p)
    return gradient


def evaluate_gnn_numpy(model, state, ids, node_to_idx, src_cname, task_type):
    """Prediction triple (`probs`, `labels`, `values`) for `ids`, one full-graph forward pass per call.

    An id that is not a node of `src_cname` (or lies past the output rows) gets (0.0, 0, 0.0); regression gives
    (1.0, v, v) with v clipped below at 0.0; classification (P(class 1), predicted class, 0.0).
    """
    if model is None or state is None:
        return [], [], []
    output = model.forward(state["x_dict"], state["edge_arrays"], state["node_counts"])[src_cname]
    return prediction_triple(output, ids, node_to_idx[src_cname] if len(ids) > 0 else {}, task_type)


_EXPLAIN_STEPS = 20
_EXPLAIN_PASSES = 5
_EXPLAIN_LR = 0.1
_SPARSITY_WEIGHT = 0.05


def explain_gnn_numpy(
    model, state, target_id, node_to_idx, idx_to_node, src_cname, task_type, top_k, noise_std=0.1, seed=42
):
    """Edges that keep one prediction steady under feature noise: (`node_weights`, `edge_weights`).

    Learns one sigmoid weight per edge (shared by both layers) over 20 Adam steps of five noisy passes each, against
    fidelity to the clean output, sparsity and the variance of the noisy outputs. Per edge type at most `top_k`
    edges, heaviest first, as (source id, destination id, weight), and two (id, weight) node entries per edge.
    The network's weights are unchanged; its masks are removed on return, also when a pass fails.
    """
    if model is None or state is None:
        return [], []
    target_idx = node_to_idx[src_cname].get(target_id)
    if target_idx is None:
        return [], []
    rng = np.random.default_rng(seed)
    x_dict, edge_arrays, node_counts = state["x_dict"], state["edge_arrays"], state["node_counts"]
    try:
        mask_logits = _learn_edge_masks(
            model, x_dict, edge_arrays, node_counts, src_cname, target_idx, task_type == "regression", noise_std, rng
        )
    finally:
        _set_masks(model, None)
    weights = {edge_type: _sigmoid(logits) for edge_type, logits in mask_logits.items()}
    return heaviest_edges(weights, edge_arrays, idx_to_node, top_k)


def _set_masks(model, masks):
    for edge_type in model.edge_types:
        mask = None if masks is None else masks[edge_type]
        model.conv1[edge_type].edge_mask = mask
        model.conv2[edge_type].edge_mask = mask


def _sigmoid(z):
    return (1.0 / (1.0 + np.exp(-z))).astype(_DTYPE)


def _learn_edge_masks(model, x_dict, edge_arrays, node_counts, src_cname, target_idx, is_regression, noise_std, rng):
    _set_masks(model, None)
    orig_pred = model.forward(x_dict, edge_arrays, node_counts)[src_cname][target_idx].copy()
    width = orig_pred.shape[0]
    target_label = None if is_regression or width <= 1 else int(np.argmax(orig_pred))
    mask_logits = {t: np.zeros(edge_arrays[t].shape[1], dtype=_DTYPE) for t in model.edge_types}
    mask_grads = {t: np.zeros_like(logits) for t, logits in mask_logits.items()}
    optimiser = _Adam([(mask_logits[t], mask_grads[t]) for t in model.edge_types], lr=_EXPLAIN_LR)
    variance_scale = 2.0 / (max(_EXPLAIN_PASSES - 1, 1) * max(width, 1))
    for _ in range(_EXPLAIN_STEPS):
        masks = {t: _sigmoid(logits) for t, logits in mask_logits.items()}
        _set_masks(model, masks)
        for t in model.edge_types:
            mask_grads[t].fill(0.0)
            model.conv1[t].d_edge_mask = np.zeros_like(masks[t])
            model.conv2[t].d_edge_mask = np.zeros_like(masks[t])
        noisy_inputs, noisy_preds = [], []
        for _ in range(_EXPLAIN_PASSES):
            noisy = {
                k: x + rng.normal(0.0, noise_std, size=x.shape).astype(_DTYPE) for k, x in x_dict.items()
            }
            noisy_inputs.append(noisy)
            noisy_preds.append(model.forward(noisy, edge_arrays, node_counts)[src_cname][target_idx].copy())
        stacked = np.stack(noisy_preds)
        mean_pred = stacked.mean(axis=0)
        for noisy, pred in zip(noisy_inputs, stacked):
            model.zero_grad()
            output = model.forward(noisy, edge_arrays, node_counts)[src_cname]
            d_pred = np.zeros_like(output)
            d_pred[target_idx] = _fidelity_gradient(output[target_idx], orig_pred, target_label, is_regression)
            d_pred[target_idx] += (variance_scale * (pred - mean_pred)).astype(_DTYPE)
            model.backward({src_cname: d_pred})
            for t in model.edge_types:
                mask_grads[t] += (model.conv1[t].d_edge_mask + model.conv2[t].d_edge_mask) * masks[t] * (1 - masks[t])
        for t in model.edge_types:
            sig = masks[t]
            mask_grads[t] += _SPARSITY_WEIGHT * (sig * (1 - sig)) / max(sig.shape[0], 1)
        optimiser.step()
    return mask_logits


def _fidelity_gradient(o, orig_pred, target_label, is_regression):
    if is_regression:
        return (2.0 / max(o.shape[0], 1)) * (o - orig_pred) / _EXPLAIN_PASSES
    if target_label is not None:
        gradient = _softmax(o).copy()
        gradient[target_label] -= 1.0
        return gradient / _EXPLAIN_PASSES
    label = 1.0 if orig_pred[0] > 0.0 else 0.0
    return np.array([(1.0 / (1.0 + math.exp(-float(o[0]))) - label) / _EXPLAIN_PASSES], dtype=_DTYPE)


