"""Graph network on torch and torch_geometric, the flag that says whether they load, and device selection.

`HAS_TORCH_PYG` is decided once, when this module loads. Without the libraries the module still loads: the network
classes are not defined, `resolve_torch_device` returns None and the training, evaluation and explanation entries
return empty results at once, so callers fall back to the array back end. `assign_node_labels` needs neither library.
"""

from __future__ import annotations

import pandas as pd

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
        value = float(label) if is_regression else int(label)
        mask[row] = True
        y[row] = value


def _is_missing(label):
    missing = pd.isna(label)
    return isinstance(missing, bool) and missing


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
):
    """Train the heterogeneous network on torch; (None, None) when the tensor back end is unavailable."""
    if not HAS_TORCH_PYG:
        return None, None
    raise NotImplementedError("training on the tensor back end is not built yet")


def evaluate_gnn_local(torch_model, pyg_data, ids, node_to_idx, src_cname, task_type):
    """Predictions of a torch-trained network for `ids`; three empty lists when the tensor back end is unavailable."""
    if not HAS_TORCH_PYG:
        return [], [], []
    raise NotImplementedError("evaluation on the tensor back end is not built yet")


def explain_gnn_local(
    torch_model, pyg_data, target_id, node_to_idx, idx_to_node, src_cname, task_type, top_k,
    method="ood_robust", noise_std=0.1,
):
    """Edge and node weights behind one prediction; two empty lists when the tensor back end is unavailable."""
    if not HAS_TORCH_PYG:
        return [], []
    raise NotImplementedError("explanation on the tensor back end is not built yet")
