"""Predictive reasoning: graph and tabular learners over a model's data; optional libraries load on first use."""

__all__ = ["GNN", "PropertyTransformer"]


def __getattr__(name):
    # Resolved on first use: loading the estimator probes for torch, which takes seconds when it is installed.
    if name == "GNN":
        from .predictive import GNN

        return GNN
    if name == "PropertyTransformer":
        from .predictive_transformer import PropertyTransformer

        return PropertyTransformer
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
