"""Query-unique, rebuild-stable variable names for the path traversals and path-query results of a query.

A traversal's variable names the table expression the engine builds for its walk, so two traversals of one query
must never share one, while different queries may reuse the same names. Names come from a small index space per
prefix ("path_var_q0", "path_var_q1", ...), so their stub concepts are registered once and reused. The renaming is
permanent: it happens on the caller's own query, before its plan-cache key is computed.
"""

from __future__ import annotations

from typing import Any


def canonicalize_traversal_vars(query: Any) -> None:
    """Give every traversal of ``query`` a name no earlier traversal of it holds, then reset the model's index map.

    The first holder of a name in walk order keeps it; later holders and traversals without a name take the smallest
    free index of their prefix whose stub can be claimed. A query without traversals is left alone, index map included.
    """
    from .alias_canon import _walk

    traversals: list = []
    _walk(query, set(), [], [], traversals)
    if len(traversals) == 0:
        return
    taken: set[str] = set()
    to_rename: list = []
    for traversal in traversals:
        name = traversal.__dict__.get("_var_name")
        if isinstance(name, str) and name not in taken:
            taken.add(name)
        else:
            to_rename.append(traversal)
    for traversal in to_rename:
        _rename(traversal, taken)
    model = traversals[0].__dict__.get("model")
    if model is not None:
        # Straight into the instance: the model's attribute hooks must not see this reset.
        model.__dict__["_traversal_var_gen"] = {}


def _rename(traversal: Any, taken: set[str]) -> None:
    """Rebind ``traversal`` to the smallest free name of its prefix; a declined candidate moves on to the next."""
    prefix = traversal._var_prefix
    index = 0
    while True:
        candidate = f"{prefix}_q{index}"
        index += 1
        if candidate in taken:
            continue
        traversal._rebind_traversal_var(candidate)
        if traversal.__dict__.get("_var_name") == candidate:
            taken.add(candidate)
            return

