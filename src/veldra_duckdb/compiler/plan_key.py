"""The plan-cache key of a query, computed once and reused on later runs while nothing it rests on has changed.

The key is the query's canonical text AST (traversal names canonicalised first) and the text of the pattern
conditions it must apply. Writing it walks and serialises the whole query, which is most of the cost of a run that
hits the plan cache, so the query keeps the key with a stamp of what it was computed from: the count of in-place
node changes, the catalog sync state, the model's requirements (the serialiser reads them) and the lengths of the
query's own lists. A key is reused only when the stamp is unchanged and it belongs to this very object (a copy that
carries the slot over computes its own).
"""

from __future__ import annotations

from typing import Any

from ..node_changes import change_count
from .catalog_sync import _SYNC_EPOCH
from .main import _model_of

_SLOT = "_plan_key_memo"


def _stamp(query: Any, model: Any) -> tuple:
    state = model.__dict__
    requirements = state.get("_requirements")
    return (
        change_count(),
        id(query),
        _SYNC_EPOCH[0],
        state.get("_catalog_synced_epoch"),
        state.get("_schema_dirty", True),
        None if requirements is None else tuple(id(entry) for entry in requirements),
        _list_lengths(query),
    )


def _list_lengths(query: Any) -> tuple:
    """The lengths of the filter, projection and grouping lists of ``query`` and of each member of a union."""
    own = query.__dict__
    members = own.get("queries")
    lengths = (len(own.get("filters") or ()), len(own.get("projections") or ()), len(own.get("grouping") or ()))
    if members is None:
        return lengths
    return lengths + tuple(_list_lengths(member) for member in members)


def plan_cache_key(query: Any) -> Any:
    """The plan-cache key of ``query`` (a `Query` or `UnionQuery`), from its memo when nothing has changed since."""
    from .alias_canon import canonical_plan_cache_key
    from .ast_serializer_query import serialize_query
    from .path_filters import path_filter_key
    from .traversal_canon import canonicalize_traversal_vars

    model = _model_of(query)
    held = query.__dict__.get(_SLOT)
    if held is not None and held[0] == _stamp(query, model):
        return held[1]
    canonicalize_traversal_vars(query)
    key: Any = canonical_plan_cache_key(query, serialize_query)
    path_filters = path_filter_key(query)
    if len(path_filters) > 0:
        key = (key, path_filters)
    # Straight into the instance: keeping the key changes nothing the key is computed from.
    query.__dict__[_SLOT] = (_stamp(query, model), key)
    return key
