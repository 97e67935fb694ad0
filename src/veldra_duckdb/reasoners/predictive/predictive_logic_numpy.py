"""Soft-logic truth nodes over predicted probabilities that carry their own derivatives (the array back end).

The same node tree serves the tensor back end, whose automatic differentiation then supplies the derivatives: every
node's `forward` takes the array namespace (`np` or torch) it computes with.
"""

from __future__ import annotations

import numpy as np

_DTYPE = np.float32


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


class PredictionNode:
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


class ConstantNode:
    """A static property's values (taken at the groundings' nodes when indexed), or a literal without dimensions."""

    def __init__(self, values, indices=None):
        self.values = _as_array(values)
        self.indices = None if indices is None else np.asarray(indices, dtype=np.int64)

    def forward(self, probs, ops=NUMPY_OPS):
        values = ops.constant(self.values, probs)
        return values if self.indices is None else ops.take(values, self.indices)

    def backward(self, cot, probs, d_probs):
        pass


class MissingStaticNode:
    """A static property with no loaded values: zeros shaped like the predictions (taken when indexed)."""

    def __init__(self, indices=None):
        self.indices = None if indices is None else np.asarray(indices, dtype=np.int64)

    def forward(self, probs, ops=NUMPY_OPS):
        zeros = probs * 0.0 if ops.is_numpy else probs.detach() * 0.0
        return zeros if self.indices is None else ops.take(zeros, self.indices)

    def backward(self, cot, probs, d_probs):
        pass


class PresenceNode:
    """Presence is always satisfied: ones shaped like the predictions."""

    def forward(self, probs, ops=NUMPY_OPS):
        return probs * 0.0 + 1.0 if ops.is_numpy else probs.detach() * 0.0 + 1.0

    def backward(self, cot, probs, d_probs):
        pass


class NotNode:
    def __init__(self, child):
        self.child = child

    def forward(self, probs, ops=NUMPY_OPS):
        return 1.0 - self.child.forward(probs, ops)

    def backward(self, cot, probs, d_probs):
        self.child.backward(-np.asarray(cot), probs, d_probs)


class BinaryNode:
    """A connective: "&", "|", "implies", "=" / "==", "!=". Each clamp bounds one side only, bound included."""

    def __init__(self, op, left, right):
        self.op = "==" if op == "=" else op
        self.left = left
        self.right = right
        self._a = self._b = None

    def forward(self, probs, ops=NUMPY_OPS):
        a = self.left.forward(probs, ops)
        b = self.right.forward(probs, ops)
        if ops.is_numpy:
            self._a, self._b = np.asarray(a), np.asarray(b)
        if self.op == "&":
            return ops.floor_zero(a + b - 1.0)
        if self.op == "|":
            return ops.cap_one(a + b)
        if self.op == "implies":
            return ops.cap_one(1.0 - a + b)
        if self.op == "==":
            return 1.0 - ops.abs(a - b)
        return ops.abs(a - b)

    def backward(self, cot, probs, d_probs):
        a, b = self._a, self._b
        cot = np.asarray(cot)
        if self.op == "&":
            g_left = g_right = cot * (a + b - 1.0 >= 0.0)
        elif self.op == "|":
            g_left = g_right = cot * (a + b <= 1.0)
        elif self.op == "implies":
            active = cot * (1.0 - a + b <= 1.0)
            g_left, g_right = -active, active
        else:
            sign = np.sign(a - b)  # sign(0) is 0
            g_left, g_right = (-sign * cot, sign * cot) if self.op == "==" else (sign * cot, -sign * cot)
        self.left.backward(_reduce_to(g_left, a.shape), probs, d_probs)
        self.right.backward(_reduce_to(g_right, b.shape), probs, d_probs)


def compile_expr_numpy(expr, target_prop_name, node_values, var_to_indices):
    """The truth node of a condition over the target property's predictions."""
    from .predictive_logic import build_truth_tree

    return build_truth_tree(expr, target_prop_name, node_values, var_to_indices)


def logic_loss_and_grad(nodes, probs):
    """(Σ mean(1 − truth), its gradient with respect to `probs`) over the truth nodes; empty truths add nothing."""
    probs = _as_array(probs)
    total = 0.0
    d_probs = np.zeros_like(probs)
    for node in nodes:
        truth = np.asarray(node.forward(probs), dtype=_DTYPE)
        if truth.size == 0:
            continue
        total += float(np.mean(1.0 - truth))
        node.backward(np.full(truth.shape, -1.0 / truth.size, dtype=_DTYPE), probs, d_probs)
    return total, d_probs
