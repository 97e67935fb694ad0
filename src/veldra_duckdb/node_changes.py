"""A count of in-place changes to query nodes, so that a result derived from a query's structure can be reused.

Every attribute set on a query node (expressions, queries, unions, path patterns, sort keys, concepts) and every
builder that grows a node's list in place (`where`, `select`, `per`, ...) moves the count. A value computed from a
query stays valid while the count has not moved: nothing the query reaches can have changed. Building new nodes moves
it too, which only costs a recomputation.
"""

from __future__ import annotations

from typing import Any

# The flags a run copies onto the query it ran: results of a run, not part of what the query asks.
_RUN_FLAGS = frozenset({"is_contradiction", "_graph_ctes", "is_unsolvable"})

_count = [0]


def note_change() -> None:
    """Record that some query node changed in place (or was built)."""
    _count[0] += 1


def change_count() -> int:
    """The number of changes recorded so far."""
    return _count[0]


def noting_setattr(self: Any, name: str, value: Any) -> None:
    """The attribute hook of the node classes: set the attribute, then record the change (after it, so that a key
    computed meanwhile on another thread either saw the change or is stamped with an older count)."""
    object.__setattr__(self, name, value)
    if name not in _RUN_FLAGS:
        _count[0] += 1
