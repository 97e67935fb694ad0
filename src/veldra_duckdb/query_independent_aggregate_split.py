"""Ungrouped scalar aggregates answered one by one and stitched into one row.

Least version: declines every query, which then runs as one query.
"""

from __future__ import annotations

from typing import Any


def split_independent_scalar_aggregates(query: Any) -> Any:
    """A result object with `to_df()`, or None to decline."""
    return None
