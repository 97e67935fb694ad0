"""The query a view concept compiles when its query reads aggregates over paths.

A query alone reads `count(e.works_on.budget).per(e)` over a left join of its own, so an employee that reaches
nothing through the path is still a row, its count 0 (see `query_path_aggregate_split`); the view registers the
statement of that rewritten query, so its rows are the query's. A query the rewrite answers only as separate
one-row statements side by side is refused in words.
"""

from __future__ import annotations

from typing import Any


_VIEW_SIDE_BY_SIDE_MESSAGE = (
    "vesk: the query of a view concept selects several aggregates over the whole query, one of them over a path; a "
    "query alone answers that as one statement per aggregate, which a view cannot hold. Run the query on its own "
    "(q.to_df()), or group its aggregates per an entity with .per(e)."
)


def view_query(query: Any) -> Any:
    """The query a view concept of ``query`` compiles: ``query`` with each aggregate over a path read as a query
    alone reads it (see `query_path_aggregate_split`); the caller holds the statement lock."""
    from .query import Query
    from .query_path_aggregate_split import paths_read_per_aggregate

    if not isinstance(query, Query):
        return query
    rewritten = paths_read_per_aggregate(query)
    if rewritten is None:
        return query
    if not isinstance(rewritten, Query):
        raise ValueError(_VIEW_SIDE_BY_SIDE_MESSAGE)
    return rewritten
