"""Immediate writes of a `define` on a query without filters.

Least version: the immediate-write road of rule definitions is not available yet and says so.
"""

from __future__ import annotations

from typing import Any


def run_raw_define(query: Any, *consequences: Any) -> Any:
    """Write the consequences at once; refuses with ``NotImplementedError`` in this build."""
    raise NotImplementedError(
        "where().define(...) without conditions (an immediate write from a query) is not available in this build of "
        "the library; nothing was written. Load facts with model.define(...) instead."
    )
