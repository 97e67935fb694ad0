"""The run road of a `Query`: from its filters and projections to a data frame or to SQL text.

`to_df_locked` runs under the connection's statement lock and the database's catalog lock (taken by `Query.to_df`):
a query with bind parameters is compiled by `compile_query` and run with them; one without is split where its shape
needs it, held to the model's requirements, evaluated after rule settling, and run as one engine table scan
(`SELECT * FROM "vesk_query_<text AST>"`); the plan cache keeps the SQL the engine compiled, which later runs execute
directly. `to_sql_locked` gives the SQL text.
"""

from __future__ import annotations

import json
from typing import Any

import duckdb

from .model_requirements import check_requirements_for_query, settle_for_query
from .node_dispatch import is_exactly
from .node_search import is_parameter, tree_contains
from .query import _augment_group_by_error, _build_union_filter_recombination
from .query import _plan_cache_entry
from .proxy import CompiledRead
from .query_aggregate_split import multi_ref_aggregate_sql, split_multi_ref_aggregate_query
from .query_independent_aggregate_split import split_independent_scalar_aggregates
from .query_kept_rows_aggregate_split import row_comparisons, split_kept_rows_aggregate_query
from .query_path_aggregate_split import paths_read_per_aggregate
from .query_postprocess import _needs_local_postprocess, frame_needs_records, post_process_frame
from .query_postprocess import post_process_results, processed_columns, with_temporal_columns
from .query_top_groups_rows_split import split_top_groups_rows_query
from .query_topk_aggregate_split import split_topk_aggregate_query
from .query_topk_distinct_limit_split import raise_if_unrewritten_topk_distinct_limit
from .query_topk_distinct_limit_split import split_topk_distinct_limit_query
from .query_topk_distinct_split import split_topk_distinct_query
from .result_frames import exact_json, frame_of, frame_of_records
from .result_names import with_user_column_names

_UNBOUND_PARAMETERS_MESSAGE = "Query has parameters, but no 'params' dict was passed to to_df()."
_UNION_FILTER_AGGREGATE_MESSAGE = (
    "union()/intersect()/except_() as a .where() filter combined with an aggregate projection is only supported for "
    "a single count()/sum() over a raw primitive column (optionally with .per()) -- per-branch aggregates of any "
    "other shape cannot be soundly recombined across a set operation. Select raw primitive columns instead, or "
    "aggregate after materializing each branch separately."
)
_SCAN_PREFIX = 'SELECT * FROM "vesk_query_'


def to_df_locked(query: Any, params: Any) -> Any:
    """The data frame of ``query``; the caller holds the statement lock and then the catalog lock, within
    `answering_query`."""
    if params is not None:
        return _run_with_params(query, params)
    if _holds_parameter(query):
        raise ValueError(_UNBOUND_PARAMETERS_MESSAGE)
    return _run(query)


def _holds_parameter(query: Any) -> bool:
    for node in query.filters:
        if tree_contains(node, is_parameter):
            return True
    return any(tree_contains(node, is_parameter) for node in query.projections)


def _without_internal_columns(df: Any) -> Any:
    """The frame as the user sees it: without the hidden columns ("__..."), and no column named after a relation of
    the engine's own."""
    drop_cols = [column for column in df.columns if isinstance(column, str) and column.startswith("__")]
    if len(drop_cols) > 0:
        df = df.drop(columns=drop_cols)
    return with_user_column_names(df)


def _fetch_frame(query: Any, sql: str, *params: Any) -> Any:
    """Run ``sql`` and read its frame; a GROUP BY binder failure comes back with the window-form advice."""
    try:
        return frame_of(query.model.con, sql, *params)
    except Exception as exc:
        raise _augment_group_by_error(query, exc) from None


def run_split_statement(query: Any, sql: str, params: Any) -> Any:
    """The frame of ``sql``, one statement a split built to answer ``query``.

    Without a parameter mapping the query is first held to the model's requirements and its rules are settled, as
    on the ordinary road; with one (narrowed to the statement's placeholders) it runs as the parameter road runs.
    """
    if params is None:
        check_requirements_for_query(query.model, query)
        _settle_rules(query)
        _refuse_ambiguous_union_links(query)
        return _without_internal_columns(_fetch_frame(query, sql))
    _refuse_ambiguous_union_links(query)
    if len(params) == 0:
        return _without_internal_columns(_fetch_frame(query, sql))
    return _without_internal_columns(_fetch_frame(query, sql, params))


def _run_with_params(query: Any, params: Any) -> Any:
    from .compiler import compile_query

    settle_for_query(query.model, query)
    _refuse_ambiguous_union_links(query)
    union = _build_union_filter_recombination(query)
    if union is not None:
        return to_df_union_filter_recombination(query, union, params)
    over_own_paths = paths_read_per_aggregate(query)
    if over_own_paths is not None:
        return over_own_paths.to_df(params)
    split_frame = split_multi_ref_aggregate_query(query, params)
    if split_frame is not None:
        return split_frame
    topk = split_top_groups_rows_query(query)
    if topk is None:
        topk = split_topk_aggregate_query(query)
    if topk is None:
        topk = split_kept_rows_aggregate_query(query)
    if topk is not None:
        return topk.to_df(params)
    independent = split_independent_scalar_aggregates(query)
    if independent is not None:
        return independent.to_df(params)
    rewritten = split_topk_distinct_query(query)
    if rewritten is None:
        rewritten = split_topk_distinct_limit_query(query)
    if rewritten is not None:
        sql = rewritten.to_sql()
    else:
        raise_if_unrewritten_topk_distinct_limit(query)
        sql = compile_query(query)
    return _without_internal_columns(_fetch_frame(query, sql, params))


# The splits that answer a query through an inner concept; their rewritten query is kept per query shape.
_TOP_K_SPLITS = (split_top_groups_rows_query, split_topk_aggregate_query, split_topk_distinct_query,
                 split_topk_distinct_limit_query, split_kept_rows_aggregate_query)
_SPLIT_TAG = "split"


def _split(query: Any) -> tuple:
    """(the frame of the first query split that takes the query, or None when all decline; the query's plan-cache
    key when it was computed on the way, else None)."""
    over_own_paths = paths_read_per_aggregate(query)
    if over_own_paths is not None:
        return over_own_paths.to_df(), None
    split_frame = split_multi_ref_aggregate_query(query)
    if split_frame is not None:
        return split_frame, None
    if not _split_through_inner_rows(query):
        # Every other split answers a top-k query, or aggregates over the rows a comparison with their own keeps.
        rewritten = split_independent_scalar_aggregates(query)
        return (None, None) if rewritten is None else (rewritten.to_df(), None)
    from .compiler.main import catalog_in_sync, plan_cache_of

    kept_key = _kept_split_key(query)
    plan_key = None if kept_key is None else kept_key[1]
    if kept_key is not None:
        kept = plan_cache_of(query.model).get(kept_key)
        if kept is not None:
            return _run_top_k_rewrite(query, kept["rewritten"]), None
    for split in (
        split_top_groups_rows_query,
        split_topk_aggregate_query,
        split_topk_distinct_query,
        split_independent_scalar_aggregates,
        split_topk_distinct_limit_query,
        split_kept_rows_aggregate_query,
    ):
        rewritten = split(query)
        if rewritten is not None:
            frame = _run_top_k_rewrite(query, rewritten) if split in _TOP_K_SPLITS else rewritten.to_df()
            if kept_key is not None and split in _TOP_K_SPLITS and catalog_in_sync(query.model):
                # A repeat of this shape runs the rewritten query (its inner concept and compiled statements)
                # again; the plan cache forgets it with everything else when the schema changes.
                plan_cache_of(query.model)[kept_key] = {"rewritten": rewritten}
            return frame, None
    raise_if_unrewritten_topk_distinct_limit(query)
    return None, plan_key


def _run_top_k_rewrite(query: Any, rewritten: Any) -> Any:
    """The frame of a top-k split's rewritten query, once ``query`` itself is held to the model's requirements: the
    rewritten query reads only its inner concept, whose rows come from the concepts ``query`` reads."""
    check_requirements_for_query(query.model, query)
    return rewritten.to_df()


def _has_top_filter(query: Any) -> bool:
    filters = getattr(query, "filters", None) or []
    return any(is_exactly(node, "TopExpression") for node in filters)


def _split_through_inner_rows(query: Any) -> bool:
    """Whether a split through an inner concept may take ``query``: a top filter, or aggregates selected beside a
    comparison of its rows with an aggregate over them."""
    return _has_top_filter(query) or row_comparisons(query) is not None


def _kept_split_key(query: Any) -> Any:
    """The plan-cache key of a split through an inner concept, or None for a query no such split takes.

    Its second part is the query's own plan-cache key, so a query that no split takes does not compute it twice.
    """
    from .compiler.main import catalog_in_sync, plan_cache_key, plan_cache_of

    if not _split_through_inner_rows(query):
        return None
    if not catalog_in_sync(query.model):
        plan_cache_of(query.model).clear()
        return None
    try:
        return (_SPLIT_TAG, plan_cache_key(query))
    except Exception:
        return None


def _settle_rules(query: Any) -> None:
    """Evaluate the rules for ``query`` when the settle before it left them due (narrowed to the identities it binds
    when it can); a refused evaluation stops the query only when it reads what the refusal leaves out of date."""
    from .failed_evaluation import current_failure, refuse_query_over_failed_evaluation

    model = query.model
    if current_failure(model) is not None:
        return  # already refused on these rules and data, and the query held to it
    try:
        from .compiler.datalog_compiler import evaluate_datalog_rules

        evaluate_datalog_rules(model, query)
    except duckdb.InterruptException:
        raise
    except Exception as exc:
        refuse_query_over_failed_evaluation(model, query, exc)


def _run(query: Any) -> Any:
    union = _build_union_filter_recombination(query)
    if union is not None:
        return to_df_union_filter_recombination(query, union, None)
    split_frame, plan_key = _split(query)
    if split_frame is not None:
        return split_frame
    check_requirements_for_query(query.model, query)
    _settle_rules(query)
    _refuse_ambiguous_union_links(query)
    if getattr(query.model, "use_cpp_compiler", True):
        return _run_engine_scan(query, plan_key)
    from .compiler import compile_query

    sql = compile_query(query)
    return _frame_from_records(query, sql, query.model.exec_sql(sql, raise_on_error=True))


def _refuse_ambiguous_union_links(query: Any) -> None:
    """Refuse a query that reads links to a concept union while one of them stores a key several members hold."""
    from .readable_text import readable
    from .union_links import refuse_ambiguous_union_links

    refuse_ambiguous_union_links(query.model, f"The query {readable(query)}", query)


def _prepared_ast(query: Any) -> str:
    """The text AST of a private copy of ``query`` after the scan road's rewriting passes, the catalog synced for it."""
    from .compiler.main import SCAN_PASSES, engine_ast, prepared_copy

    return engine_ast(prepared_copy(query, SCAN_PASSES))


def _scan_statement(ast: str) -> str:
    """The engine's one-scan statement over ``ast``: the AST as a quoted table name."""
    return _SCAN_PREFIX + ast + '"'


def _record_compile(query: Any, cache_key: Any, ast: str, asserted_before: Any) -> None:
    """After a fresh compile: the contradiction flag, the asserted-key verdict and the plan-cache entry.

    The entry keeps the SQL the engine compiled ``ast`` to on this connection (its compiled-SQL cache serves the
    call), so that a hit runs that statement itself: the scan statement would parse and bind the same SQL a second
    time inside DuckDB's query() on every run.
    """
    from .compiler.main import compile_report

    model = query.model
    rested = compile_report(query, asserted_before)
    sql = _scan_statement(ast)
    if not rested:
        compiled = model.con.execute("SELECT vesk_compile_ast(?)", (ast,)).fetchone()
        if compiled is not None and isinstance(compiled[0], str) and len(compiled[0]) > 0:
            sql = CompiledRead(compiled[0])
    _plan_cache_entry(query, cache_key, sql, rested)


def _run_engine_scan(query: Any, plan_key: Any = None) -> Any:
    """Run ``query`` through the engine's scan, from the plan cache when it can; ``plan_key`` is its key when the
    caller computed it already."""
    from .compiler.main import _asserted_key_compile_count, cached_plan, plan_cache_key

    model = query.model
    cache_key = plan_cache_key(query) if plan_key is None else plan_key
    sql = cached_plan(query, cache_key, "sql")
    cache_hit = sql is not None
    if not cache_hit:
        asserted_before = _asserted_key_compile_count(model)
        ast = _prepared_ast(query)
        sql = _scan_statement(ast)
    from .compiler.link_sets import statement_reading_links_as_sets

    run = statement_reading_links_as_sets(model, sql, _SCAN_PREFIX)
    df = _fetch_frame(query, run)
    if not cache_hit:
        _record_compile(query, cache_key, ast, asserted_before)
    if not _needs_local_postprocess(query):
        return _without_internal_columns(df)
    if frame_needs_records(query, df):
        return _frame_from_records(query, run, model.exec_sql(run, raise_on_error=True), list(df.columns))
    # Read column-wise as any other frame: what is left to do is the cut of an ungrouped limit.
    return _without_internal_columns(post_process_frame(query, df))


def _frame_from_records(query: Any, sql: str, res_str: str, columns: Any = None) -> Any:
    """The frame of the records of ``sql``, ranked and cut as ``query`` asks; ``columns`` are the statement's column
    names (read from it when not given), which name the frame's columns when no record is left."""
    processed_records = post_process_results(query, exact_json(res_str))
    if len(processed_records) == 0:
        return _empty_frame(query, sql, columns)
    return with_user_column_names(with_temporal_columns(query.model, sql, frame_of_records(processed_records)))


def _empty_frame(query: Any, sql: str, columns: Any) -> Any:
    """The frame of a ranked or cut query without rows: the columns its records would carry, named as they are."""
    import pandas as pd

    if columns is None:
        columns = [row[0] for row in query.model.con.execute("DESCRIBE " + sql).fetchall()]
    return with_user_column_names(pd.DataFrame(columns=processed_columns(query, columns)))


# -- a set operation used as a filter --------------------------------------------------------------------------------


def _is_primitive_variable(node: Any) -> bool:
    return is_exactly(node, "PrimitiveReference")


def _flat_projection(query: Any) -> Any:
    """The raw primitive variables of a single count or sum projection (grouping first), or None."""
    if len(query.projections) != 1:
        return None
    projection = query.projections[0]
    if not is_exactly(projection, "AggregateExpression"):
        return None
    func = projection.func.lower() if isinstance(projection.func, str) else ""
    if func not in ("count", "sum"):
        return None
    over = getattr(projection, "_over", None)
    flat = list(over) if over is not None and len(over) > 0 else []
    if projection.arg is not None:
        flat.append(projection.arg)
    if len(flat) == 0 or not all(_is_primitive_variable(node) for node in flat):
        return None
    return flat


def _flat_aggregate_sql(projection: Any, sql_flat: str) -> str:
    if projection.func.lower() == "count":
        return "SELECT count(*) AS count_val FROM (" + sql_flat + ") AS sub"
    sum_col = projection.arg.var_name
    over = getattr(projection, "_over", None)
    if over is None or len(over) == 0:
        return "SELECT sum(" + sum_col + ") AS " + sum_col + " FROM (" + sql_flat + ") AS sub"
    over_cols = ", ".join(node.var_name for node in over)
    return (
        "SELECT " + over_cols + ", sum(" + sum_col + ") AS " + sum_col + " FROM (" + sql_flat + ") AS sub GROUP BY "
        + over_cols
    )


def _union_filter_aggregate_sql(query: Any, uq: Any) -> Any:
    """The SQL of a single count or sum over the combined rows of ``uq``, or None for any other projection.

    Any other aggregate or window projection is refused: per-branch aggregates cannot be recombined.
    """
    flat_projections = _flat_projection(query)
    if flat_projections is None:
        from .compiler.main import _contains_aggregate_or_window

        if any(_contains_aggregate_or_window(projection) for projection in query.projections):
            raise NotImplementedError(_UNION_FILTER_AGGREGATE_MESSAGE)
        return None
    from .expression import AliasedExpression

    # Each variable is projected under its own name: unification would otherwise name the column after the member
    # the variable is bound to, and the outer sum reads the column by the variable's name.
    for member in uq.queries:
        member.projections = [AliasedExpression(node, node.var_name) for node in flat_projections]
    return _flat_aggregate_sql(query.projections[0], uq.to_sql())


def to_df_union_filter_recombination(query: Any, uq: Any, params: Any) -> Any:
    """The frame of a query whose filter is a set operation, from ``uq``, its fanned-out union.

    A single count or sum over primitive variables is computed once over the combined raw rows; any other
    aggregate or window projection is refused; row-level projections run the union as it is.
    """
    sql = _union_filter_aggregate_sql(query, uq)
    if sql is None:
        return uq.to_df(params)
    model = query.model
    if params is not None:
        return frame_of(model.con, sql, params)
    return with_temporal_columns(model, sql, frame_of_records(exact_json(model.exec_sql(sql, raise_on_error=True))))


# -- SQL text ---------------------------------------------------------------------------------------------------------


def to_sql_locked(query: Any) -> str:
    """The SQL text of ``query`` as the user wrote it; the caller holds the statement lock."""
    from .compiler import compile_query

    union = _build_union_filter_recombination(query)
    if union is not None:
        # The same statement as the frame road, so the text gives the rows that to_df gives.
        sql = _union_filter_aggregate_sql(query, union)
        return union.to_sql() if sql is None else sql
    over_own_paths = paths_read_per_aggregate(query)
    if over_own_paths is not None:
        return over_own_paths.to_sql()
    sql = multi_ref_aggregate_sql(query)
    if sql is not None:
        return sql
    independent = split_independent_scalar_aggregates(query)
    if independent is not None:
        return independent.to_sql()
    rewritten = _kept_rewrite(query)
    if rewritten is not None:
        return rewritten.to_sql()
    raise_if_unrewritten_topk_distinct_limit(query)
    return compile_query(query, for_sql_text=True)


def _kept_rewrite(query: Any) -> Any:
    """The rewritten query of the first split through an inner concept that takes ``query``, kept per query shape
    as the frame road keeps it (a repeat registers no second inner concept); None when none takes it."""
    from .compiler.main import catalog_in_sync, plan_cache_of

    kept_key = _kept_split_key(query)
    if kept_key is not None:
        kept = plan_cache_of(query.model).get(kept_key)
        if kept is not None:
            return kept["rewritten"]
    for split in _TOP_K_SPLITS:
        rewritten = split(query)
        if rewritten is not None:
            if kept_key is not None and catalog_in_sync(query.model):
                plan_cache_of(query.model)[kept_key] = {"rewritten": rewritten}
            return rewritten
    return None
