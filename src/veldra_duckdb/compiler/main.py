"""The compiler driver: a `Query` or `UnionQuery` to the engine's SQL text, kept in the model's plan cache, and the
compile bookkeeping the data-frame scan road shares with it.

Order of one compile: plan-cache lookup, a private copy, the rewriting passes on the copy, the catalog resync,
serialisation, the engine's compile, its contradiction flag, the text post-processing and the store. A compile that
rested on a foreign key the engine merely asserts (or whose count cannot be read) is not stored, and drops the entry
under its key. The scan road (`query_materialize`) runs the same steps with its own pass order and its own store
through the helpers here: `catalog_in_sync`, `plan_cache_of`, `plan_cache_key`, `cached_plan`, `carry_flags`,
`prepared_copy`, `engine_ast` and `compile_report`. Collaborators are imported inside the functions: the query,
serializer and catalog modules load this one while they load.
"""

from __future__ import annotations

import contextlib
import re
from typing import Any

_POSTPROCESS_ONLY_ALIAS_RE = re.compile(r"^__(sort|group)_key_\d+$")
_CARRIED_FLAGS = ("is_contradiction", "_graph_ctes", "is_unsolvable")
_SQL_TEXT_TAG = "for_sql_text"

# The rewriting passes each road runs on its private copy, in order, as (module in this package, function).
# The text road inlines nested queries and unifies primitives before the passes that follow unification; the
# scan road lets the engine do both and adds the hidden group keys and union CTEs the scan reads.
_SHARED_PASSES = (
    ("selected_path_keys", "share_selected_path_keys"),
    ("aggregate_rankings", "answer_rankings_of_aggregates"),
    ("link_conditions", "read_links_as_checks"),
    ("own_aggregates_alone", "answer_own_aggregates_alone"),
    ("group_comparisons", "compare_rows_with_their_groups"),
    ("having_per_entity", "aggregate_conditions_per_entity"),
    ("union_key_reduction", "reduce_unions_to_reachable_keys"),
    ("distinct_sets", "distinct_sets_in_filters"),
    ("condition_scopes", "scope_condition_variables"),
)
TEXT_PASSES = _SHARED_PASSES + (
    ("query_prepasses", "inline_nested_queries"),
    ("query_prepasses", "rewrite_where_only_per_aggregate_filters_as_semijoin"),
    ("query_prepasses", "unify_primitives"),
    ("query_prepasses", "materialize_window_sort_key_aggregates"),
    ("query_prepasses", "run_unified_prepasses_post_unify"),
)
SCAN_PASSES = _SHARED_PASSES + (
    ("query_prepasses", "rewrite_where_only_per_aggregate_filters_as_semijoin"),
    ("query_prepasses", "materialize_window_sort_key_aggregates"),
    ("query_prepasses", "auto_inject_group_keys"),
    ("query_prepasses", "materialize_ungrouped_top_sort_key_aggregates"),
    ("query_prepasses", "materialize_grouped_top_sort_key_aggregates"),
    ("query_prepasses", "extract_union_ctes"),
)


def _model_of(query: Any) -> Any:
    members = query.__dict__.get("queries")
    if members is not None and len(members) > 0:
        return members[0].model
    return query.model


def connection_lock(model: Any) -> Any:
    """A context holding the model connection's statement lock, or doing nothing when the connection has none."""
    con = getattr(model, "con", None)
    statement_lock = getattr(con, "statement_lock", None) if con is not None else None
    if statement_lock is None:
        return contextlib.nullcontext()
    return statement_lock()


def catalog_in_sync(model: Any) -> bool:
    """Whether the engine catalog holds ``model`` as it is: no schema change since its last resync, and no resync of
    another model or clear of the catalog since."""
    from .catalog_sync import _SYNC_EPOCH

    if getattr(model, "_schema_dirty", True):
        return False
    return getattr(model, "_catalog_synced_epoch", -1) == _SYNC_EPOCH[0]


def plan_cache_of(model: Any) -> Any:
    """The model's plan cache, made on first use."""
    cache = getattr(model, "_plan_cache", None)
    if cache is None:
        from .plan_cache import new_plan_cache

        cache = model._plan_cache = new_plan_cache()
    return cache


def plan_cache_key(query: Any, for_sql_text: bool = False) -> Any:
    """The key ``query`` is kept under in the plan cache; the SQL text without the hidden key columns apart."""
    from .plan_key import plan_cache_key as key_of

    key: Any = key_of(query)
    return (_SQL_TEXT_TAG, key) if for_sql_text else key


def cached_plan(query: Any, cache_key: Any, field: str) -> Any:
    """The ``field`` of the plan-cache entry under ``cache_key`` with its flags carried onto ``query``, or None.

    A model out of sync with the engine catalog empties its plan cache first: nothing in it still holds.
    """
    model = _model_of(query)
    cache = plan_cache_of(model)
    if not catalog_in_sync(model):
        cache.clear()
        return None
    entry = cache.get(cache_key)
    if entry is None or field not in entry:
        return None
    carry_flags(entry, query)
    return entry[field]


def carry_flags(source: Any, target: Any) -> None:
    """Copy the compile flags ``source`` holds (an entry dict or a query) onto ``target`` (a query or an entry)."""
    held = source if isinstance(source, dict) else {n: getattr(source, n) for n in _CARRIED_FLAGS if hasattr(source, n)}
    for name in _CARRIED_FLAGS:
        if name in held:
            if isinstance(target, dict):
                target[name] = held[name]
            else:
                setattr(target, name, held[name])


def run_prepasses(copy: Any, passes: tuple) -> None:
    """Run the rewriting ``passes`` (module, function) on ``copy`` in place, in order."""
    import importlib

    for module_name, function_name in passes:
        module = importlib.import_module("." + module_name, __package__)
        getattr(module, function_name)(copy)


def prepared_copy(query: Any, passes: tuple) -> Any:
    """A private copy of ``query`` with its path filters, after the rewriting ``passes``."""
    from .ast_clone import clone_query
    from .path_filters import add_path_filters

    memo: dict = {}
    copy = clone_query(query, memo)
    add_path_filters(query, copy, memo)
    run_prepasses(copy, passes)
    return copy


def engine_ast(copy: Any) -> str:
    """The text AST of a prepared copy, with the engine catalog synced for its model and spatial loaded if it asks."""
    from .aggregate_rankings import writing_for_the_engine
    from .ast_serializer_query import serialize_query
    from .catalog_sync import sync_catalog_to_cpp
    from ..std.spatial_extension import load_spatial_for

    model = _model_of(copy)
    sync_catalog_to_cpp(model)
    with writing_for_the_engine():
        ast = serialize_query(copy)
    load_spatial_for(model.con, ast)
    return ast


def compile_report(query: Any, asserted_before: Any) -> bool:
    """After the engine compiled for ``query``: mark the query when the engine found its filters contradictory, and
    whether the compile rested on a merely asserted foreign key (or the count cannot be read), so must not be kept."""
    model = _model_of(query)
    contradiction = model.con.execute("SELECT vesk_last_compile_was_contradiction()").fetchone()
    if contradiction is not None and len(contradiction) > 0 and contradiction[0]:
        query.is_contradiction = True
    asserted_after = _asserted_key_compile_count(model)
    return asserted_before is None or asserted_after is None or asserted_after != asserted_before


def compile_query(query: Any, for_sql_text: bool = False) -> str:
    """The post-processed SQL text of ``query``; bind parameters appear as ``$<name>`` placeholders.

    With ``for_sql_text`` the hidden sort and group key columns that only local post-processing reads are left out,
    and the text is cached apart from other compiles. Raises ``ValueError`` when the engine returns no SQL.
    """
    from .link_sets import read_links_as_sets
    from .sql_postprocess import postprocess_sql

    cache_key = plan_cache_key(query, for_sql_text)
    cached = cached_plan(query, cache_key, "compiled_sql")
    if cached is not None:
        return read_links_as_sets(_model_of(query), cached)

    model = _model_of(query)
    count_before = _asserted_key_compile_count(model)
    copy = prepared_copy(query, TEXT_PASSES)
    if for_sql_text:
        _strip_postprocess_only_columns(copy)
    serialized = engine_ast(copy)
    model = _model_of(copy)
    res = model.con.execute("SELECT vesk_compile_ast(?)", (serialized,)).fetchone()
    if res is None or len(res) == 0 or not res[0]:
        raise ValueError("vesk: the engine's AST compilation failed: vesk_compile_ast returned no SQL for this query.")
    rested_on_asserted_key = compile_report(query, count_before)
    carry_flags(copy, query)
    compiled_sql = postprocess_sql(res[0])
    cache = plan_cache_of(model)
    if rested_on_asserted_key:
        cache.pop(cache_key, None)
        return read_links_as_sets(model, compiled_sql)
    cache_entry = cache.setdefault(cache_key, {})
    cache_entry["compiled_sql"] = compiled_sql
    carry_flags(query, cache_entry)
    # Stored again so that the cache charges the filled entry and counts it as the most recent.
    cache[cache_key] = cache_entry
    return read_links_as_sets(model, compiled_sql)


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

    A key whose expression holds an aggregate or window node stays when it is what makes the compiled query grouped;
    one whose aggregates are grouped as a shown column's are (`count(e).per(d)` selected and sorted by) goes too.
    """
    from ..expression import AliasedExpression

    members = query.__dict__.get("queries")
    if members is not None:
        for member in members:
            _strip_postprocess_only_columns(member)
        return

    def hidden(projection: Any) -> bool:
        name = projection.alias_name if isinstance(projection, AliasedExpression) else None
        return isinstance(name, str) and _POSTPROCESS_ONLY_ALIAS_RE.match(name) is not None

    shown = [projection for projection in query.projections if not hidden(projection)]
    keys = _grouping_keys_of_hidden_aggregates(query, shown, [p.expr for p in query.projections if hidden(p)])
    if keys is not None:
        # The shown columns read no aggregate: the query is grouped by the keys the hidden ones are grouped by.
        query.grouping = keys
        query.projections = shown
        return
    query.projections = [projection for projection in query.projections
                         if not hidden(projection) or (_contains_aggregate_or_window(projection.expr)
                                                       and not _grouped_as_shown(projection.expr, shown))]


def _grouping_keys_of_hidden_aggregates(query: Any, shown: list, hidden: list) -> Any:
    """The `.per(...)` keys that every aggregate of the ``hidden`` columns shares, when those columns hold aggregates
    and no window, the ``shown`` ones no aggregate or window, and the query has no grouping of its own; else None."""
    from .ast_serializer_query_grouping import _key_texts, collect_all_aggs

    grouping = query.__dict__.get("grouping")
    if (grouping is not None and len(grouping) > 0) or query.__dict__.get("_is_rollup") is True:
        return None
    if any(_contains_aggregate_or_window(projection) for projection in shown) or len(shown) == 0:
        return None
    aggregates = collect_all_aggs(hidden, [])
    if len(aggregates) == 0 or any(_contains_window(expr) for expr in hidden):
        return None
    keys = list(aggregates[0]._per)
    if len(keys) == 0 or any(_key_texts(aggregate._per) != _key_texts(keys) for aggregate in aggregates):
        return None
    return keys


def _grouped_as_shown(expr: Any, shown: list) -> bool:
    """Whether every node of ``expr`` that aggregates is an aggregate (no window) whose `.per(...)` keys are those of
    an aggregate among the ``shown`` projections: the query stays grouped as it is without ``expr``."""
    from .ast_serializer_query_grouping import _key_texts, collect_all_aggs

    if _contains_window(expr):
        return False
    hidden_aggregates = collect_all_aggs([expr], [])
    shown_keys = {_key_texts(aggregate._per) for aggregate in collect_all_aggs(shown, [])}
    return len(hidden_aggregates) > 0 and all(_key_texts(aggregate._per) in shown_keys
                                              for aggregate in hidden_aggregates)


def _contains_window(node: Any) -> bool:
    """Whether an expression tree holds a window-shaped node that is no aggregate."""
    from ..aggregate_expression import AggregateExpression
    from ..node_search import tree_contains
    from .utils import is_aggregate_or_window_shaped

    return tree_contains(node, lambda n: is_aggregate_or_window_shaped(n) and not isinstance(n, AggregateExpression))


def _contains_aggregate_or_window(node: Any) -> bool:
    """Whether an expression tree holds an aggregate-shaped or window-shaped node."""
    from ..node_search import tree_contains
    from .utils import is_aggregate_or_window_shaped

    return tree_contains(node, is_aggregate_or_window_shaped)
