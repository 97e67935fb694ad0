"""Multi-aggregate queries over unrelated concepts, answered by one sub-query per concept cluster.

Least version: declines every query, which then runs as one query.
"""

from __future__ import annotations

from typing import Any


def split_multi_ref_aggregate_query(query: Any, params: Any = None) -> Any:
    """The merged frame of the split, or None to decline."""
    return None
