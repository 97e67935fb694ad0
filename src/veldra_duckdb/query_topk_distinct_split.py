"""A distinct projection over a top-k selection, answered by SELECT DISTINCT over the inner top-k query.

Least version: declines every query, which then runs as one query.
"""

from __future__ import annotations

from typing import Any


def split_topk_distinct_query(query: Any) -> Any:
    """The rewritten outer query, or None to decline."""
    return None
