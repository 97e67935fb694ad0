"""`top_distinct`/`bottom_distinct` selections: de-duplicate first, limit second.

Least version: declines every query, and refuses a query that still holds such a filter, so that it never runs
with the wrong meaning.
"""

from __future__ import annotations

from typing import Any


def split_topk_distinct_limit_query(query: Any) -> Any:
    """The rewritten outer query, or None to decline."""
    return None


def raise_if_unrewritten_topk_distinct_limit(query: Any) -> None:
    """Raise ``NotImplementedError`` when a `top_distinct`/`bottom_distinct` filter is among the query's filters."""
    for condition in getattr(query, "filters", None) or []:
        kind = getattr(condition, "kind", None) if type(condition).__name__ == "TopExpression" else None
        if isinstance(kind, str) and kind in ("top_distinct", "bottom_distinct"):
            raise NotImplementedError(
                f"where({kind}(...)) is not supported in this build of the library: its de-duplicate-first "
                "rewrite is not available yet. Use top(...)/bottom(...) over a distinct projection instead."
            )
