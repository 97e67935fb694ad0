"""View and rule recommendations for the join cycles of a query.

Least version: the join-cycle analysis is not available yet and says so, rather than reporting that nothing
needs a view.
"""

from __future__ import annotations

from typing import Any


def recommend(query: Any) -> str:
    """The recommendation report of ``query``; refuses with ``NotImplementedError`` in this build."""
    raise NotImplementedError(
        "recommend_views() is not available in this build of the library: the join-cycle analysis behind it is not "
        "implemented yet."
    )
