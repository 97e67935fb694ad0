"""Aggregates over paths in the member queries of a set operation, each read over its own left join.

A member query of `union(...)`/`concat(...)`/`intersect(...)`/`except_(...)` compiles as part of one statement, so
the rewrite a query alone gets (an entity that reaches nothing through the path still a row, its count 0) is
applied to each member before the set operation compiles. A member the rewrite answers only as separate one-row
statements side by side is refused in words.
"""

from __future__ import annotations

from typing import Any

_SIDE_BY_SIDE_MESSAGE = (
    "vesk: a member query of a union()/concat()/intersect()/except_() selects several aggregates over the whole "
    "query, one of them over a path; a query alone answers that as one statement per aggregate, which a set "
    "operation cannot hold. Run that query on its own (q.to_df()), or group its aggregates per an entity with "
    ".per(e)."
)


def with_paths_read_per_aggregate(union: Any) -> Any:
    """``union`` with each member query that reads an aggregate over a path in place answered as that query alone
    answers it, or ``union`` itself when no member needs it. ``union`` is never changed."""
    from .compiler.ast_clone import _new
    from .query import Query
    from .query_path_aggregate_split import paths_read_per_aggregate
    from .union_query import UnionQuery

    members = []
    changed = False
    for member in union.queries:
        replaced = member
        if isinstance(member, UnionQuery):
            replaced = with_paths_read_per_aggregate(member)
        elif isinstance(member, Query):
            rewritten = paths_read_per_aggregate(member)
            if rewritten is not None and not isinstance(rewritten, Query):
                raise ValueError(_SIDE_BY_SIDE_MESSAGE)
            replaced = member if rewritten is None else rewritten
        changed = changed or replaced is not member
        members.append(replaced)
    if not changed:
        return union
    copy = _new(union)
    copy.__dict__.update(union.__dict__)
    copy.__dict__["queries"] = members
    return copy
