"""The conditions given to a path pattern's `where(...)`: every query that holds a traversal of the pattern applies them.

They live on the pattern, not on the query, so the compile adds them to its private copy of the query and the plan
cache key names them.
"""

from __future__ import annotations

from typing import Any


def _traversal_filters(query: Any) -> list:
    from .alias_canon import _walk

    traversals: list = []
    _walk(query, set(), [], [], traversals)
    filters: list = []
    for traversal in traversals:
        pattern = traversal.__dict__.get("pattern")
        for condition in getattr(pattern, "_where_filters", None) or ():
            if all(condition is not known for known in filters):
                filters.append(condition)
    return filters


def path_filter_key(query: Any) -> tuple:
    """The text of the pattern conditions ``query`` must apply, for its plan cache key (empty without any)."""
    from .ast_serializer import serialize_node

    return tuple(serialize_node(condition) for condition in _traversal_filters(query))


def add_path_filters(source: Any, copy: Any, memo: dict) -> None:
    """Append to the private ``copy`` of ``source`` (made with ``memo``) the conditions of its traversals' patterns."""
    from .ast_clone import clone_expression

    members = source.__dict__.get("queries")
    if members is not None:
        for member, member_copy in zip(members, copy.queries):
            add_path_filters(member, member_copy, memo)
        return
    for condition in _traversal_filters(source):
        if all(condition is not present for present in source.filters):
            copy.filters.append(clone_expression(condition, memo))
