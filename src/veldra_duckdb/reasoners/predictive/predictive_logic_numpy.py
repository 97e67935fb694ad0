"""Soft-logic constraint losses of the array back end: a condition's truth tree and its loss with its gradient.

The truth nodes carry their own derivatives; they and the walk that builds a tree are shared with the tensor back end
in `predictive_backend`, and stay reachable under this module's name.
"""

from __future__ import annotations

import numpy as np

from .predictive_backend import (  # noqa: F401
    _DTYPE,
    _Binary,
    _Const,
    _Node,
    _Not,
    _Ones,
    _Probs,
    _as_array,
    build_truth_tree,
)


def compile_expr_numpy(expr, target_prop_name, node_values, var_to_indices):
    """The truth node of a condition over the target property's predictions."""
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
