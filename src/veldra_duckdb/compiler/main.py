"""The compiler driver: a `Query` or `UnionQuery` to the engine's SQL text, kept in the model's plan cache.

Order of one compile: plan-cache lookup, a private copy, the rewriting passes on the copy, the catalog resync,
serialisation, the engine's compile, its contradiction flag, the text post-processing and the store. A compile that
rested on a foreign key the engine merely asserts (or whose count cannot be read) is not stored, and drops the entry
under its key. Collaborators are imported inside the functions: the query, serializer and catalog modules load this
one while they load.
"""

from __future__ import annotations

import re
from typing import Any

_POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"^__(sort|group)_key_\d+$")
_CARRIED_FLAGS = ("is_contradiction", "_graph_ctes", "is_unsolvable")
_SQL_TEXT_TAG = "for_sql_text"


def _model_of(query: Any) -> Any:
    members = query.__dict__.get("queries")
    if members is not None and len(members) > 0:
        return members[0].model
    return query.model


def compile_query(query: Any, for_sql_text: bool = False) -> str:
    """The post-processed SQL text of ``query``; bind parameters appear as ``$<name>`` placeholders.

    With ``for_sql_text`` the hidden sort and group key columns that only local post-processing reads are left out,
    and the text is cached apart from other compiles. Raises ``ValueError`` when the engine returns no SQL.
    """
    from .ast_clone import clone_query
    from .ast_serializer_query import serialize_query
    from .catalog_sync import _SYNC_EPOCH, sync_catalog_to_cpp
    from .distinct_sets import distinct_sets_in_filters
    from .having_per_entity import aggregate_conditions_per_entity
    from .union_key_reduction import reduce_unions_to_reachable_keys
    from .plan_cache import new_plan_cache
    from .query_prepasses import (
        inline_nested_queries,
        rewrite_where_only_per_aggregate_filters_as_semijoin,
        run_unified_prepasses_post_unify,
        unify_primitives,
    )
    from ..std.spatial_extension import load_spatial_for
    from .sql_postprocess import postprocess_sql
    from .path_filters import add_path_filters
    from .plan_key import plan_cache_key

    model = _model_of(query)
    if getattr(model, "_plan_cache", None) is None:
        model._plan_cache = new_plan_cache()
    cache = model._plan_cache
    schema_clean = not getattr(model, "_schema_dirty", True) and getattr(model, "_catalog_synced_epoch", -1) == (
        _SYNC_EPOCH[0]
    )
    if not schema_clean:
        cache.clear()
    cache_key: Any = plan_cache_key(query)
    if for_sql_text:
        cache_key = (_SQL_TEXT_TAG, cache_key)
    cache_entry = cache.get(cache_key) if schema_clean else None
    if cache_entry is not None and "compiled_sql" in cache_entry:
        for name in _CARRIED_FLAGS:
            if name in cache_entry:
                setattr(query, name, cache_entry[name])
        return cache_entry["compiled_sql"]

    count_before = _asserted_key_compile_count(model)
    memo: dict = {}
    copy = clone_query(query, memo)
    add_path_filters(query, copy, memo)
    aggregate_conditions_per_entity(copy)
    reduce_unions_to_reachable_keys(copy)
    distinct_sets_in_filters(copy)
    inline_nested_queries(copy)
    rewrite_where_only_per_aggregate_filters_as_semijoin(copy)
    unify_primitives(copy)
    run_unified_prepasses_post_unify(copy)
    if for_sql_text:
        _strip_postprocess_only_columns(copy)
    model = _model_of(copy)
    sync_catalog_to_cpp(model)
    serialized = serialize_query(copy)
    load_spatial_for(model.con, serialized)
    res = model.con.execute("SELECT vesk_compile_ast(?)", (serialized,)).fetchone()
    if res is None or len(res) == 0 or not res[0]:
        raise ValueError("vesk: the engine's AST compilation failed: vesk_compile_ast returned no SQL for this query.")
    res_sql = res[0]
    contradiction = model.con.execute("SELECT vesk_last_compile_was_contradiction()").fetchone()
    if contradiction is not None and len(contradiction) > 0 and contradiction[0]:
        query.is_contradiction = True
    count_after = _asserted_key_compile_count(model)
    rested_on_asserted_key = count_before is None or count_after is None or count_after != count_before
    for name in _CARRIED_FLAGS:
        if hasattr(copy, name):
            setattr(query, name, getattr(copy, name))
    compiled_sql = postprocess_sql(res_sql)
    if rested_on_asserted_key:
        cache.pop(cache_key, None)
        return compiled_sql
    cache_entry = cache.setdefault(cache_key, {})
    cache_entry["compiled_sql"] = compiled_sql
    for name in _CARRIED_FLAGS:
        if hasattr(query, name):
            cache_entry[name] = getattr(query, name)
    # Stored again so that the cache charges the filled entry and counts it as the most recent.
    cache[cache_key] = cache_entry
    return compiled_sql


def _asserted_key_compile_count(model: Any) -> int | None:
    """How many compiles on the model's connection rested on a merely asserted foreign key; None when unknown.

    Any failure, no row, or a value that is not an integer count means the count cannot be established.
    """
    try:
        row = model.con.execute("SELECT vesk_asserted_key_compile_count()").fetchone()
        if row is None or row[0] is None:
            return None
        return int(row[0])
    except Exception:
        return None


def _strip_postprocess_only_columns(query: Any) -> None:
    """Remove, in place, the hidden sort and group key projections that only local post-processing reads.

    A key whose expression holds an aggregate or window node stays: it is what makes the compiled query grouped.
    """
    from ..expression import AliasedExpression

    members = query.__dict__.get("queries")
    if members is not None:
        for member in members:
            _strip_postprocess_only_columns(member)
        return
    kept = []
    for projection in query.projections:
        if isinstance(projection, AliasedExpression):
            name = projection.alias_name if isinstance(projection.alias_name, str) else ""
            if _POSTPROCESS_ONLY_ALIAS_RE.match(name) and not _contains_aggregate_or_window(projection.expr):
                continue
        kept.append(projection)
    query.projections = kept


def _contains_aggregate_or_window(node: Any) -> bool:
    """Whether an expression tree holds an aggregate-shaped or window-shaped node."""
    from ..node_search import tree_contains
    from .utils import is_aggregate_or_window_shaped

    return tree_contains(node, is_aggregate_or_window_shaped)
