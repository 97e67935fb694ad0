"""Query objects and the calling thread's active model."""

from __future__ import annotations

import threading
from typing import Any

_active_model_local = threading.local()


def get_active_model() -> Any:
    """Return the calling thread's active model; raise ``ValueError`` when it has none."""
    model = getattr(_active_model_local, "model", None)
    if model is None:
        raise ValueError("No active Model defined. Initialize a Model first.")
    return model


def set_active_model(model: Any) -> None:
    """Make ``model`` the calling thread's active model."""
    _active_model_local.model = model
