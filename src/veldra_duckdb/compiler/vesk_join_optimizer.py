"""Process-wide switch for the engine's join optimiser, applied when the extension is loaded."""

from __future__ import annotations

from typing import Any

_is_vesk_join_enabled: Any = True


def enable_vesk_join(val: Any = True) -> None:
    """Set the switch read by connections that load the engine afterwards; the value is stored as given."""
    global _is_vesk_join_enabled
    _is_vesk_join_enabled = val


def is_vesk_join_enabled() -> Any:
    return _is_vesk_join_enabled
