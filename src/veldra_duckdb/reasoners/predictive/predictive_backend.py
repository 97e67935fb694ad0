"""What the two graph-network back ends share, and the one choice of which of them answers for a fitted estimator.

The tensor back end (`predictive_nn`, torch and torch_geometric) and the array back end (`predictive_numpy`, plain
arrays) train the same network on the same inputs and read its output the same way, so the graph's inputs, the
trainability check, the labels, the prediction triple, the explanation lists and the soft-logic truth trees of logic
constraints are built here once; neither back end imports the other. `trained_road` is the single place that decides
which road a fitted estimator predicts and explains by: the tensor network when torch loaded and trained it, else the
array network, else the nearest-neighbour model.
"""

from __future__ import annotations

import numpy as np
import pandas as pd

_DTYPE = np.float32

TENSOR_ROAD = "tensor"
ARRAY_ROAD = "array"
NEAREST_NEIGHBOUR_ROAD = "nearest-neighbour"


def trained_road(gnn):
    """The road that answers for the fitted estimator `gnn`: `TENSOR_ROAD`, `ARRAY_ROAD` or
    `NEAREST_NEIGHBOUR_ROAD`."""
    # Imported here: loading the tensor back end's module probes for torch, which takes seconds when present.
    from . import predictive_nn

    if predictive_nn.HAS_TORCH_PYG and getattr(gnn, "torch_model", None) is not None:
        return TENSOR_ROAD
    if getattr(gnn, "numpy_model", None) is not None:
        return ARRAY_ROAD
    return NEAREST_NEIGHBOUR_ROAD


def predict_ids(gnn, ids, src_cname):
    """The prediction triple (`probs`, `labels`, `values`) of `ids` from the road that answers for `gnn`."""
    road = trained_road(gnn)
    if road == TENSOR_ROAD:
        from .predictive_nn import evaluate_gnn_local

        return evaluate_gnn_local(gnn.torch_model, gnn.pyg_data, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    if road == ARRAY_ROAD:
        from .predictive_numpy import evaluate_gnn_numpy

        return evaluate_gnn_numpy(gnn.numpy_model, gnn.numpy_state, ids, gnn.node_to_idx, src_cname, gnn.task_type)
    from .predictive_predict import predictions_fallback

    return predictions_fallback(gnn, ids, src_cname)


class PairList(list):
    """An edge type's (source index, target index) pairs, also kept as one (n, 2) array so that the graph's
    readers do not convert a million tuples again each time."""

    def __init__(self):
        super().__init__()
        self.array = np.zeros((0, 2), dtype=np.int64)

    def extend_arrays(self, sources, targets):
        block = np.column_stack([np.asarray(sources, dtype=np.int64), np.asarray(targets, dtype=np.int64)])
        self.extend(zip(block[:, 0].tolist(), block[:, 1].tolist()))
        self.array = np.concatenate([self.array, block])


def pair_array(pairs):
    """The pairs as an (n, 2) int64 array: the one kept beside a `PairList` that still matches it, else converted."""
    array = getattr(pairs, "array", None)
    if array is not None and len(array) == len(pairs):
        return array
    return np.asarray(pairs, dtype=np.int64).reshape(-1, 2)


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
        edge_arrays[edge_type] = pair_array(pairs).T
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


_NO_EDGES = (
    "GNN training failed: the graph has no edges, so there is nothing for message passing to propagate along. "
    "Check that the Graph's edge relationships actually matched rows."
)


_NEVER_DESTINATION = (
    "GNN training failed: concept '{concept}' is never the destination of any edge, so message passing produces "
    "no representation for it. Give the graph an edge whose target is this concept (an undirected graph, or the "
    "reverse relationship, is usually what is wanted)."
)


_SOURCE_ONLY = (
    "GNN training failed: concept(s) {concepts} are the source of an edge but never the destination of one, so "
    "message passing produces no layer-1 representation for them and their contribution to the next layer is zero. "
    "Give each an incoming edge (an undirected graph, or the reverse relationship, is usually what is wanted), or "
    "drop the relation. The torch backend rejects this same graph outright rather than training on it."
)


def check_trainable_edges(edge_types, src_cname):
    """Refuse a graph that message passing cannot learn `src_cname` over (ValueError, "GNN training failed: "):
    no edge type, none arriving at `src_cname`, or a concept that sends but never receives. Both roads ask."""
    edge_types = list(edge_types)
    if len(edge_types) == 0:
        raise ValueError(_NO_EDGES)
    destinations = {edge_type[2] for edge_type in edge_types}
    if src_cname not in destinations:
        raise ValueError(_NEVER_DESTINATION.format(concept=src_cname))
    source_only = sorted({s for s, _, _ in edge_types} - destinations)
    if len(source_only) > 0:
        raise ValueError(_SOURCE_ONLY.format(concepts=", ".join(repr(name) for name in source_only)))


def assign_node_labels(node_to_idx, src_cname, ids, labels, mask, y, is_regression):
    """Write labelled rows into `mask` and `y` (arrays or tensors, changed in place) at the nodes of `src_cname`.

    An id that is not a node of `src_cname`, or whose label is missing, is skipped. Classification labels are
    converted with `int` (2.9 becomes 2), regression labels with `float`; a conversion error propagates.
    """
    if src_cname is None or src_cname == "":
        return
    index = node_to_idx.get(src_cname, {})
    for node_id, label in zip(ids, labels):
        if node_id not in index or _is_missing(label):
            continue
        row = index[node_id]
        value = float(label) if is_regression else _class_index(label, node_id, src_cname)
        mask[row] = True
        y[row] = value


def _class_index(label, node_id, src_cname):
    try:
        index = int(label)
    except (TypeError, ValueError):
        index = None
    # A negative label names no output of the network: the tensor road fails on it, the array road would train
    # on a wrapped-around column and predict another class for every entity.
    if index is None or index < 0:
        raise ValueError(
            f"GNN training failed: the label {label!r} of {src_cname} {node_id!r} is not a class index. "
            "Classification labels must be integer class indices (0, 1, 2, ...): map each class to an index "
            "first, for example with a property that holds the index.") from None
    return index


def check_training_classes(frame, node_to_idx, src_cname, is_regression):
    """Refuse a classification whose training rows (those with a label, on a node) hold fewer than two classes:
    every prediction would be that class with probability 1, whatever the input."""
    if is_regression or len(frame.columns) < 2:
        return
    index = node_to_idx.get(src_cname, {})
    labelled = frame[frame.iloc[:, 1].notna()]
    on_nodes = [node_id in index for node_id in labelled.iloc[:, 0]]
    ids, labels = labelled.iloc[:, 0][on_nodes], labelled.iloc[:, 1][on_nodes]
    # Each distinct label once (with an id that carries it, for the refusal of one that is not an index).
    first = ~labels.duplicated()
    classes = {_class_index(label, node_id, src_cname) for node_id, label in zip(ids[first], labels[first])}
    if len(classes) == 1:
        raise ValueError(
            f"GNN training failed: every training label of {src_cname} is the class {classes.pop()}, and a "
            "classifier needs at least two classes to tell apart. Check the training relation's labels.")


def check_regression_targets(frame, src_cname):
    """Refuse a regression whose training targets hold a negative value: its predictions are clipped below at 0.0,
    so it could never predict such a target, and a target negative everywhere would be predicted as 0.0 throughout
    while looking like an answer."""
    if len(frame.columns) < 2:
        return
    targets = pd.to_numeric(frame.iloc[:, 1], errors="coerce")
    negative = targets[targets < 0]
    if len(negative) > 0:
        raise ValueError(
            f"GNN(task_type='regression') cannot be fit to the training targets of {src_cname}: {len(negative)} of "
            f"them are negative (the least is {negative.min():g}), and a regression's predictions are clipped below "
            "at 0.0, so none of them could be predicted. Shift the targets by a constant so that none is negative, "
            "and subtract it from the predictions.")


def write_frame_labels(frame, node_to_idx, src_cname, mask, y, is_regression):
    """`assign_node_labels` with the ids of the frame's first column and the labels of its second."""
    ids, labels = list(frame.iloc[:, 0]), list(frame.iloc[:, 1])
    assign_node_labels(node_to_idx, src_cname, ids, labels, mask, y, is_regression)


def _is_missing(label):
    missing = pd.isna(label)
    return isinstance(missing, bool) and missing


def prediction_triple(output, ids, index, task_type):
    """The prediction triple of `ids` from one output matrix (rows in node-index order) and the concept's index."""
    if len(ids) == 0:
        return [], [], []
    rows = np.fromiter((_row_of(index, node_id) for node_id in ids), dtype=np.int64, count=len(ids))
    output = np.asarray(output)
    probs, labels, values = output_triple(output, rows, task_type)
    labels = labels.tolist()
    if task_type == "regression":
        # A regression's label is its value; a row without a node keeps the integer 0 of every task.
        known = ((rows >= 0) & (rows < output.shape[0])).tolist()
        labels = [label if is_known else 0 for label, is_known in zip(labels, known)]
    return probs.tolist(), labels, values.tolist()


def _row_of(index, node_id):
    row = index.get(node_id)
    return -1 if row is None else row


def output_triple(output, rows, task_type):
    """(probs, labels, values) arrays of the output rows `rows` at once; a row of -1 (no node) or past the output
    gives (0.0, 0, 0.0).

    Classification: the softmax probability of class 1 (of class 0 with one output), the arg-max class and 0.0;
    regression: 1.0, the value clipped below at 0.0 (NaN gives 0.0), and that value again as the label.
    """
    count = len(rows)
    known = (rows >= 0) & (rows < output.shape[0])
    picked = np.zeros((count, output.shape[1] if output.ndim == 2 else 1), dtype=_DTYPE)
    picked[known] = output[rows[known]]
    if task_type == "regression":
        values = np.where(picked[:, 0] > 0.0, picked[:, 0], 0.0).astype(np.float64)
        values[~known] = 0.0
        return np.where(known, 1.0, 0.0), values.copy(), values
    shifted = np.exp(picked - picked.max(axis=1, keepdims=True))
    soft = shifted / shifted.sum(axis=1, keepdims=True)
    probs = (soft[:, 1] if soft.shape[1] > 1 else soft[:, 0]).astype(np.float64)
    labels = soft.argmax(axis=1).astype(np.int64)
    return np.where(known, probs, 0.0), np.where(known, labels, 0), np.zeros(count)


def heaviest_edges(weights_by_type, edge_arrays, idx_to_node, top_k):
    """Per edge type the `top_k` heaviest edges with weight above 0 whose ends have ids, as explanation lists."""
    node_weights, edge_weights = [], []
    for edge_type, weights in weights_by_type.items():
        order = np.argsort(weights, kind="stable")[::-1]
        if top_k is not None:
            order = order[:top_k]
        source_ids = idx_to_node.get(edge_type[0], {})
        destination_ids = idx_to_node.get(edge_type[2], {})
        ends = edge_arrays[edge_type]
        for position in order:
            weight = float(weights[position])
            if weight <= 0.0:
                continue
            a = source_ids.get(int(ends[0, position]))
            b = destination_ids.get(int(ends[1, position]))
            if a is None or b is None:
                continue
            edge_weights.append((a, b, weight))
            node_weights.extend([(a, weight), (b, weight)])
    return node_weights, edge_weights


# --- soft-logic truth trees -------------------------------------------------------------------------------------
# One tree per condition serves both back ends: every node's `forward` computes with the array namespace it is
# given (NumPy or torch, whose automatic differentiation then supplies the tensor back end's derivatives), and
# `backward` carries the array back end's own derivatives.


def _as_array(values):
    return np.asarray(values, dtype=_DTYPE)


def _reduce_to(gradient, shape):
    """Sum a gradient over the positions an operand of `shape` was broadcast to."""
    gradient = np.asarray(gradient)
    if gradient.shape == tuple(shape):
        return gradient
    if len(shape) == 0:
        return gradient.sum()
    if shape[0] == 1 and gradient.ndim == 1 and gradient.shape[0] != 1:
        return gradient.sum(keepdims=True)
    return gradient


class _Ops:
    """The four array operations the truth nodes need, for NumPy or torch."""

    def __init__(self, xp):
        self.xp = xp
        self.is_numpy = xp is np

    def floor_zero(self, x):
        return np.maximum(x, 0.0) if self.is_numpy else self.xp.clamp(x, min=0.0)

    def cap_one(self, x):
        return np.minimum(x, 1.0) if self.is_numpy else self.xp.clamp(x, max=1.0)

    def abs(self, x):
        return np.abs(x) if self.is_numpy else self.xp.abs(x)

    def constant(self, value, like):
        if self.is_numpy:
            return _as_array(value)
        return self.xp.as_tensor(np.asarray(value, dtype=_DTYPE), device=like.device)

    def take(self, values, indices):
        if self.is_numpy:
            return values[indices]
        return values[self.xp.as_tensor(indices, dtype=self.xp.int64, device=values.device)]


NUMPY_OPS = _Ops(np)


class _Node:
    """A truth node: `forward` gives the condition's truth values, `backward` pushes a cotangent into `d_probs`."""

    def forward(self, probs, ops=NUMPY_OPS):
        raise NotImplementedError

    def backward(self, cot, probs, d_probs):
        raise NotImplementedError


class _Probs(_Node):
    """The predicted probability (or value) of each node, or of each grounding's node when indexed."""

    def __init__(self, indices=None):
        self.indices = None if indices is None else np.asarray(indices, dtype=np.int64)

    def forward(self, probs, ops=NUMPY_OPS):
        return probs if self.indices is None else ops.take(probs, self.indices)

    def backward(self, cot, probs, d_probs):
        if self.indices is None:
            d_probs += _reduce_to(cot, d_probs.shape)
        else:
            np.add.at(d_probs, self.indices, np.broadcast_to(cot, self.indices.shape))


class _Const(_Node):
    """A static property's values (taken at the groundings' nodes when indexed), a literal without dimensions, or,
    when no values were loaded (`value` None), zeros shaped like the predictions."""

    def __init__(self, value, indices=None):
        self.value = None if value is None else _as_array(value)
        self.indices = None if indices is None else np.asarray(indices, dtype=np.int64)

    def forward(self, probs, ops=NUMPY_OPS):
        if self.value is None:
            base = probs * 0.0 if ops.is_numpy else probs.detach() * 0.0
        else:
            base = ops.constant(self.value, probs)
        return base if self.indices is None else ops.take(base, self.indices)

    def backward(self, cot, probs, d_probs):
        pass


class _Ones(_Node):
    """Presence is always satisfied: ones shaped like the predictions."""

    def forward(self, probs, ops=NUMPY_OPS):
        return probs * 0.0 + 1.0 if ops.is_numpy else probs.detach() * 0.0 + 1.0

    def backward(self, cot, probs, d_probs):
        pass


class _Not(_Node):
    def __init__(self, sub):
        self.sub = sub

    def forward(self, probs, ops=NUMPY_OPS):
        return 1.0 - self.sub.forward(probs, ops)

    def backward(self, cot, probs, d_probs):
        self.sub.backward(-np.asarray(cot), probs, d_probs)


class _Binary(_Node):
    """A connective: "&", "|", "implies", "=" / "==", "!=". Each clamp bounds one side only, bound included.

    An array forward keeps what its backward needs: where the clamp of "&", "|" or "implies" lets the gradient
    through (`_mask`), or the sign of a - b for "==" and "!=" (`_sign`), and the operands' shapes, over which a
    gradient broadcast in the forward is summed back.
    """

    def __init__(self, op, left, right):
        self.op = "==" if op == "=" else op
        self.left = left
        self.right = right
        self._mask = None
        self._sign = None
        self._shapes = None

    def forward(self, probs, ops=NUMPY_OPS):
        a = self.left.forward(probs, ops)
        b = self.right.forward(probs, ops)
        if self.op == "&":
            raw = a + b - 1.0
            self._keep(ops, a, b, mask=raw >= 0.0)
            return ops.floor_zero(raw)
        if self.op == "|":
            raw = a + b
            self._keep(ops, a, b, mask=raw <= 1.0)
            return ops.cap_one(raw)
        if self.op == "implies":
            raw = 1.0 - a + b
            self._keep(ops, a, b, mask=raw <= 1.0)
            return ops.cap_one(raw)
        difference = a - b
        self._keep(ops, a, b, sign=difference)
        return 1.0 - ops.abs(difference) if self.op == "==" else ops.abs(difference)

    def _keep(self, ops, a, b, mask=None, sign=None):
        """Cache the clamp's mask or the difference's sign of an array forward (torch differentiates its own)."""
        if not ops.is_numpy:
            return
        self._shapes = (np.shape(a), np.shape(b))
        if mask is not None:
            self._mask = np.asarray(mask, dtype=_DTYPE)
        else:
            self._sign = np.sign(np.asarray(sign)).astype(_DTYPE)  # sign(0) is 0

    def backward(self, cot, probs, d_probs):
        cot = np.asarray(cot)
        if self.op in ("&", "|"):
            g_left = g_right = cot * self._mask
        elif self.op == "implies":
            active = cot * self._mask
            g_left, g_right = -active, active
        elif self.op == "==":
            g_left, g_right = -self._sign * cot, self._sign * cot
        else:
            g_left, g_right = self._sign * cot, -self._sign * cot
        left_shape, right_shape = self._shapes
        self.left.backward(_reduce_to(g_left, left_shape), probs, d_probs)
        self.right.backward(_reduce_to(g_right, right_shape), probs, d_probs)


_CONNECTIVES = ("&", "|", "implies", "=", "==", "!=")
TRUTH_CONNECTIVES = _CONNECTIVES


def _variable_key(ref):
    alias = getattr(ref, "alias", None)
    if alias is None or alias == "" or alias is False:
        alias = getattr(ref, "_concept_name", None)
    return None if alias is None else str(alias)


def scoped_truth(in_scope, truth):
    """The truth node of `truth` demanded only of the nodes marked 1.0 in `in_scope`: elsewhere it is true, so it adds
    no loss there."""
    return _Binary("implies", _Const(in_scope), truth)


def build_truth_tree(expr, target_prop_name, node_values, var_to_indices):
    """The truth node of `expr`: predictions for the target property, static values for other members, soft
    connectives, negation and presence; anything else is a constant (its number, else 0.0)."""
    # Imported here: the model's classes are needed only once a condition is compiled.
    from ...expression_nodes import Expression, NegatedExpression, PresenceExpression
    from ...member_call import PropertyReferenceCall
    from ...member_reference import PropertyReference
    from ...property import Property

    if hasattr(expr, "expr") and not isinstance(expr, (NegatedExpression, PresenceExpression)):
        expr = expr.expr
    if isinstance(expr, (PropertyReference, PropertyReferenceCall, Property)):
        name = expr.name if hasattr(expr, "name") else expr.prop_obj.name
        concept_ref = getattr(expr, "concept_ref", None)
        key = _variable_key(concept_ref) if concept_ref is not None else None
        indices = None
        if var_to_indices is not None and len(var_to_indices) > 0 and key in var_to_indices:
            indices = var_to_indices[key]
        if name == target_prop_name:
            return _Probs(indices)
        return _Const(node_values.get(name), indices)
    if isinstance(expr, NegatedExpression):
        return _Not(build_truth_tree(expr.expr, target_prop_name, node_values, var_to_indices))
    if isinstance(expr, PresenceExpression):
        return _Ones()
    if isinstance(expr, Expression):
        left = build_truth_tree(expr.left, target_prop_name, node_values, var_to_indices)
        right = build_truth_tree(expr.right, target_prop_name, node_values, var_to_indices)
        if expr.op in _CONNECTIVES:
            return _Binary(expr.op, left, right)
    value = float(expr) if isinstance(expr, (bool, int, float, np.number)) else 0.0
    return _Const(value)
