"""Graph network on plain 32-bit float arrays with hand-written backward passes, used when torch is not installed.

The layers compute the same functions as the tensor back end's (a SAGE-style convolution per edge type, low-pass or
high-pass, summed per destination type), start from the same initial distribution and train with the same Adam
update, so a graph learns the same way on either road. Every random draw comes from a generator seeded by the caller.
"""

from __future__ import annotations

import math

import numpy as np

_DTYPE = np.float32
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
            np.asarray(pairs, dtype=np.int64).reshape(-1, 2),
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
        pre_mask = feat_dst[v] - feat_src[u] if self.high_pass else feat_src[u]
        message = pre_mask if self.edge_mask is None else pre_mask * self.edge_mask[:, None]
        deg = np.bincount(v, minlength=num_dst).astype(_DTYPE)
        aggregate = _scatter_rows(v, message, num_dst)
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
        if self.high_pass:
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


def build_numpy_gnn(features_dict, edge_index_dict, node_to_idx, train_cname):
    """Turn extracted graph data into the network's inputs: (`x_dict`, `edge_arrays`, `node_counts`).

    An edge type without pairs is left out. Node types are the ends of the remaining edge types plus `train_cname`;
    each gets enough rows for its features, its node index and every index its edges use. A type without features
    gets one column of ones; rows beyond its feature matrix are zeros.
    """
    node_types = {} if train_cname is None or train_cname == "" else {train_cname: None}
    edge_arrays = {}
    for edge_type, pairs in edge_index_dict.items():
        if len(pairs) == 0:
            continue
        node_types[edge_type[0]] = None
        node_types[edge_type[2]] = None
        edge_arrays[edge_type] = np.asarray(pairs, dtype=np.int64).reshape(-1, 2).T
    node_counts = {node_type: _base_count(node_type, features_dict, node_to_idx) for node_type in node_types}
    for (source, _, destination), array in edge_arrays.items():
        node_counts[source] = max(node_counts[source], int(array[0].max()) + 1)
        node_counts[destination] = max(node_counts[destination], int(array[1].max()) + 1)
    x_dict = {
        node_type: _padded_features(features_dict.get(node_type), node_counts[node_type]) for node_type in node_types
    }
    return x_dict, edge_arrays, node_counts


def _base_count(node_type, features_dict, node_to_idx):
    if node_type in features_dict:
        return len(features_dict[node_type])
    if node_to_idx is not None and node_type in node_to_idx:
        # The index holds each node under its identity value and its text form: count nodes, not keys.
        return len(set(node_to_idx[node_type].values()))
    return 1


def _padded_features(features, count):
    if features is None:
        return np.ones((count, 1), dtype=_DTYPE)
    x = np.asarray(features, dtype=_DTYPE)
    if x.shape[0] < count:
        x = np.vstack([x, np.zeros((count - x.shape[0], x.shape[1]), dtype=_DTYPE)])
    return x
