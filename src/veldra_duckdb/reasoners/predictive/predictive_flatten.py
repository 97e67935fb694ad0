"""Flatten a root concept's neighbourhood (own columns, parents, child rollups) into one SELECT with a row per entity.

The column choice (edges, typing, candidate pools, budget, category shares) lives in `predictive_flatten_columns`;
this module checks that a root can be flattened and writes the rollup SQL, the flat SELECT and its view.
"""

from __future__ import annotations

from typing import Any

from ...compiler.utils import get_pk_column
from ...loader_helpers import quote_identifier
from .predictive_flatten_columns import (  # noqa: F401  (the module's tables are read through this module too)
    _BOOLEAN_STRING_PAIRS,
    _DATETIME_TYPES,
    _MAX_MULTI_CATEGORICAL_VALUES,
    _NEAR_CONSTANT_SHARE_THRESHOLD,
    _NUMERIC_LIST_ELEMENT_PREFIXES,
    _NUMERIC_TYPES,
    _PREDICTION_COMPANION_PREFIXES,
    _boolean_true_value_for_string_column,
    _budgeted_child_agg_properties,
    _categorical_agg_properties,
    _category_share_expr_sql,
    _child_edges,
    _column_sql_types,
    _column_variability_and_coverage,
    _dedupe_edges,
    _emit_column_sql,
    _fk_column_name,
    _fk_lives_on_declaring_concept,
    _has_many_to_many,
    _is_embedding_sql_type,
    _is_multi_categorical_sql_type,
    _is_plain_fk,
    _is_prediction_companion_concept,
    _is_role,
    _multi_categorical_top_values,
    _numeric_agg_properties,
    _own_scalar_properties,
    _parent_edges,
    _rate_agg_properties,
    _rate_bool_expr_sql,
    _sql_string_literal,
    _targeted_by_many_to_many,
    _top_category_shares,
    fetch_rows,
    rows_table,
)

__all__ = ["FlattenError", "check_flatten_supported", "build_flatten_sql", "create_flatten_view"]

_DEPTH_MESSAGE = (
    "predictive_flatten only supports max_depth=1 (direct parents + direct children) or max_depth=2 (also "
    "grandchildren, numeric rollup only) today; deeper multi-hop rollups are future work, not yet implemented."
)
_DEPTH_CUTOFF_MESSAGE = (
    "predictive_flatten does not yet support max_depth=2 together with cutoff_col -- cutoff-aware grandchild "
    "rollup is future work, not yet implemented."
)
_M2M_TAIL = "has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas."
_DATE_PARTS = ("year", "month", "dow")
_NUMERIC_STATS = ("MIN", "MAX", "AVG", "SUM")


class FlattenError(Exception):
    """The root concept's schema cannot be flattened into one feature table; the message lists every reason."""


def _quoted(value: Any) -> str:
    if not isinstance(value, str):
        return str(value)
    if "'" in value and '"' not in value:
        return f'"{value}"'
    return f"'{value}'"


def _quoted_list(names: Any) -> str:
    return "[" + ", ".join(_quoted(name) for name in names) + "]"


# --- support check ---------------------------------------------------------------------------------------------


def check_flatten_supported(model, root_concept, max_depth=1, cutoff_col=None, child_time_cols=None, windows=None):
    """List every reason `root_concept` cannot be flattened with these options (empty: it can).

    Raises NotImplementedError for a depth other than 1 or 2, and for depth 2 together with a cutoff.
    """
    if max_depth not in (1, 2) or isinstance(max_depth, bool):
        raise NotImplementedError(_DEPTH_MESSAGE)
    if max_depth == 2 and cutoff_col is not None:
        raise NotImplementedError(_DEPTH_CUTOFF_MESSAGE)
    root = root_concept._concept_name
    reasons = []
    keys = list(getattr(root_concept, "identify_by", None) or {})
    if len(keys) > 1:
        reasons.append(f"{root} has a composite primary key ({_quoted_list(keys)}) -- flattening only supports a "
                       "single-column PK.")
    if _has_many_to_many(root_concept):
        reasons.append(f"{root} itself {_M2M_TAIL}")
    if _targeted_by_many_to_many(model, root_concept):
        reasons.append(f"{root} is the target of a many-to-many (JoinTable) relationship declared on another "
                       "concept -- flattening only supports 1:N/N:1 schemas.")
    for parent, _, via in _parent_edges(model, root_concept):
        if parent is root_concept:
            reasons.append(f"{root}.{via} is a self-referential FK (parent side).")
    for child, _, via in _child_edges(model, root_concept):
        if child is root_concept:
            reasons.append(f"{root}.{via} is a self-referential FK (child side).")
        elif _has_many_to_many(child):
            reasons.append(f"{child._concept_name} (a child of {root} via {via}) {_M2M_TAIL}")
    if max_depth == 2:
        reasons.extend(_depth_two_reasons(model, root_concept))
    if cutoff_col is not None:
        cutoff = root_concept.properties.get(cutoff_col)
        if cutoff is None or not _is_role(getattr(cutoff, "target_type", None), _DATETIME_TYPES):
            reasons.append(f"cutoff_col={_quoted(cutoff_col)} is not a Date/DateTime property on {root}.")
        for child, _, via in _child_edges(model, root_concept):
            reason = _child_time_column_reason(child, via, child_time_cols)
            if reason is not None:
                reasons.append(reason)
    if windows:
        if cutoff_col is None:
            reasons.append("windows requires cutoff_col to also be set -- a lookback window is measured from the "
                           "cutoff, and has no effect without one.")
        for window in windows:
            reason = _window_duration_reason(model, window)
            if reason is not None:
                reasons.append(reason)
    return reasons


def _depth_two_reasons(model: Any, root_concept: Any) -> list:
    root = root_concept._concept_name
    reasons = []
    for child, _, child_via in _child_edges(model, root_concept):
        grandchild_edges = _child_edges(model, child)
        if len(grandchild_edges) == 0:
            continue
        name = child._concept_name
        if len(getattr(child, "identify_by", None) or {}) > 1:
            reasons.append(f"{name} (a child of {root} via {child_via}) has a composite primary key -- depth-2 "
                           "rollup requires a single-column PK on the child.")
            continue
        for grandchild, _, gc_via in grandchild_edges:
            if grandchild is child:
                reasons.append(f"{name}.{gc_via} is a self-referential FK (grandchild side, via {root}.{child_via}).")
            elif grandchild is root_concept:
                reasons.append(f"{name}.{gc_via} (a grandchild edge of {root} via {child_via}) points back to "
                               f"{root} itself -- a depth-2 rollup cycle back to root is not supported.")
            elif _has_many_to_many(grandchild):
                reasons.append(f"{grandchild._concept_name} (a grandchild of {root} via {child_via}.{gc_via}) "
                               f"{_M2M_TAIL}")
    return reasons


def _window_duration_reason(model: Any, window: Any):
    try:
        value = fetch_rows(model, f"SELECT CAST({_sql_string_literal(window)} AS INTERVAL) > INTERVAL '0 seconds';")
        positive = value[0][0]
    except Exception:
        return f"windows entry {_quoted(window)} could not be parsed as a duration (e.g. '30 days')."
    if positive is not True:
        return (f"windows entry {_quoted(window)} must be a positive duration (e.g. '30 days') -- zero or negative "
                "durations are not supported.")
    return None


def _datetime_member_names(concept: Any) -> list:
    return [name for name, member in _own_scalar_properties(concept)
            if _is_role(getattr(member, "target_type", None), _DATETIME_TYPES)]


def _child_time_column_reason(child_concept, via_name, child_time_cols):
    child = child_concept._concept_name
    override = (child_time_cols or {}).get(child)
    if override is not None:
        member = child_concept.properties.get(override)
        if member is not None and _is_role(getattr(member, "target_type", None), _DATETIME_TYPES):
            return None
        return (f"child_time_cols override {_quoted(override)} for {child} is not a Date/DateTime property on that "
                "concept.")
    names = _datetime_member_names(child_concept)
    if len(names) == 1:
        return None
    if len(names) == 0:
        return (f"{child} (a child via {via_name}) has no Date/DateTime column for cutoff-aware rollup -- pass "
                "child_time_cols={...} to name one, or omit cutoff_col.")
    return (f"{child} (a child via {via_name}) has {len(names)} Date/DateTime columns {_quoted_list(names)} -- "
            f"ambiguous for cutoff-aware rollup; pass child_time_cols={{{_quoted(child)}: '<name>'}} to "
            "disambiguate.")


def _resolve_child_time_column(child_concept, child_time_cols):
    override = (child_time_cols or {}).get(child_concept._concept_name)
    if override is not None:
        return child_concept.properties[override].column_name
    names = _datetime_member_names(child_concept)
    return child_concept.properties[names[0]].column_name if len(names) > 0 else None


# --- cutoff-aware running rollups ------------------------------------------------------------------------------


def _child_cumulative_sql(model, child_concept, fk_column_name, time_column_name, prefix, numeric_props,
                          rate_props=None, categorical_props=None):
    q_fk_col = quote_identifier(fk_column_name)
    q_time_col = quote_identifier(time_column_name)
    win = f"(PARTITION BY {q_fk_col} ORDER BY {q_time_col})"

    def running(expr: str, name: str) -> str:
        return f"{expr} OVER {win} AS {quote_identifier(name)}"

    items = [f'{q_fk_col} AS "join_key"', f'{q_time_col} AS "__cutoff_time"', running("COUNT(*)", f"{prefix}_count")]
    for _, prop in numeric_props:
        col = prop.column_name
        q_col = quote_identifier(col)
        items += [running(f"SUM({q_col})", f"{prefix}_{col}_sum"), running(f"COUNT({q_col})", f"{prefix}_{col}_navg"),
                  running(f"MIN({q_col})", f"{prefix}_{col}_min"), running(f"MAX({q_col})", f"{prefix}_{col}_max")]
    for _, prop, true_value in rate_props or []:
        col = prop.column_name
        expr = _rate_bool_expr_sql(quote_identifier(col), true_value)
        items.append(running(f"SUM({expr})", f"{prefix}_{col}_rate_sum"))
    for _, prop, shares in categorical_props or []:
        col = prop.column_name
        for value, _ in shares:
            expr = _category_share_expr_sql(quote_identifier(col), value)
            items.append(running(f"SUM({expr})", f"{prefix}_{col}_share_{value}_sum"))
    return "SELECT " + ", ".join(items) + " FROM " + quote_identifier(rows_table(model, child_concept))


def _asof_rollup_join_sql(q_root_alias, q_root_join_col, root_time_expr_sql, cum_sql, q_agg_alias):
    # DuckDB's ASOF join can pair a NULL probe time with the last running row of its key once the build side is
    # large enough, so a root row without a cutoff would see every event (and every label) of its key. Its key is
    # taken away instead: a NULL key never matches, and the row gets the no-match values.
    probe_key = f"(CASE WHEN {root_time_expr_sql} IS NOT NULL THEN {q_root_alias}.{q_root_join_col} END)"
    return (f'ASOF LEFT JOIN ({cum_sql}) AS {q_agg_alias} ON {probe_key} = '
            f'{q_agg_alias}."join_key" AND {root_time_expr_sql} >= {q_agg_alias}."__cutoff_time"')


def _window_label(window):
    return "".join(ch for ch in str(window) if ch.isalnum())


def _ratio_sql(numerator: str, denominator: str) -> str:
    return f"CASE WHEN {denominator} > 0 THEN {numerator} / {denominator} ELSE NULL END"


def _cutoff_rollup(ctx: dict, child, fk_col, via_name, numeric_props, rate_props, categorical_props) -> None:
    prefix = str(via_name)
    q = quote_identifier
    time_col = _resolve_child_time_column(child, ctx["child_time_cols"])
    cum_sql = _child_cumulative_sql(ctx["model"], child, fk_col, time_col, prefix, numeric_props,
                                    rate_props=rate_props, categorical_props=categorical_props)
    alias = q(f"agg_{via_name}")
    root_time = f'{ctx["q_root_alias"]}.{ctx["q_cutoff_col"]}'
    ctx["join_clauses"].append(_asof_rollup_join_sql(ctx["q_root_alias"], ctx["q_root_pk"], root_time, cum_sql, alias))
    count = q(f"{prefix}_count")
    select = ctx["select_cols"]
    select.append(f"COALESCE({alias}.{count}, 0) AS {count}")
    for _, prop in numeric_props:
        col = prop.column_name
        total, navg = q(f"{prefix}_{col}_sum"), q(f"{prefix}_{col}_navg")
        for name in (total, q(f"{prefix}_{col}_min"), q(f"{prefix}_{col}_max")):
            select.append(f"{alias}.{name} AS {name}")
        select.append(f"{_ratio_sql(f'{alias}.{total}', f'{alias}.{navg}')} AS {q(f'{prefix}_{col}_avg')}")
    ratio_sums = _ratio_sum_columns(prefix, rate_props, categorical_props)
    for out, rate_sum in ratio_sums:
        select.append(f"{_ratio_sql(f'{alias}.{q(rate_sum)}', f'{alias}.{count}')} AS {q(out)}")
    for window in ctx["windows"] or []:
        label = _window_label(window)
        before = q(f"agg_{via_name}_before_{label}")
        before_time = f"({root_time} - INTERVAL {_sql_string_literal(window)})"
        ctx["join_clauses"].append(
            _asof_rollup_join_sql(ctx["q_root_alias"], ctx["q_root_pk"], before_time, cum_sql, before))

        def diff(name: str) -> str:
            return f"(COALESCE({alias}.{name}, 0) - COALESCE({before}.{name}, 0))"

        w_count = diff(count)
        select.append(f"{w_count} AS {q(f'{prefix}_count_last_{label}')}")
        for _, prop in numeric_props:
            col = prop.column_name
            w_sum = diff(q(f"{prefix}_{col}_sum"))
            select.append(f"{w_sum} AS {q(f'{prefix}_{col}_sum_last_{label}')}")
            select.append(f"{_ratio_sql(w_sum, w_count)} AS {q(f'{prefix}_{col}_avg_last_{label}')}")
        for out, rate_sum in ratio_sums:
            select.append(f"{_ratio_sql(diff(q(rate_sum)), w_count)} AS {q(f'{out}_last_{label}')}")


def _ratio_sum_columns(prefix: str, rate_props: list, categorical_props: list) -> list:
    """(output name, running-sum name) of every rate, then every category share, in list order."""
    pairs = [(f"{prefix}_{prop.column_name}_rate", f"{prefix}_{prop.column_name}_rate_sum")
             for _, prop, _ in rate_props]
    for _, prop, shares in categorical_props:
        for value, _ in shares:
            out = f"{prefix}_{prop.column_name}_share_{value}"
            pairs.append((out, f"{out}_sum"))
    return pairs


# --- grouped child rollups -------------------------------------------------------------------------------------


def _child_own_stat_items(model, child_concept, prefix, qualifier, max_columns, categorical_topk, min_category_share):
    """Select items of a child's own rollup: numeric MIN/MAX/AVG/SUM, rates and category shares."""
    numeric_props, rate_props = _budgeted_child_agg_properties(model, child_concept, max_columns)
    items = []
    for _, prop in numeric_props:
        col = prop.column_name
        q_col = qualifier + quote_identifier(col)
        items += [f"{stat}({q_col}) AS {quote_identifier(f'{prefix}_{col}_{stat.lower()}')}" for stat in _NUMERIC_STATS]
    for _, prop, true_value in rate_props:
        col = prop.column_name
        expr = _rate_bool_expr_sql(qualifier + quote_identifier(col), true_value)
        items.append(f"AVG({expr}) AS {quote_identifier(f'{prefix}_{col}_rate')}")
    for _, prop, shares in _categorical_agg_properties(model, child_concept, categorical_topk, min_category_share):
        col = prop.column_name
        for value, _ in shares:
            expr = _category_share_expr_sql(qualifier + quote_identifier(col), value)
            items.append(f"AVG({expr}) AS {quote_identifier(f'{prefix}_{col}_share_{value}')}")
    return items


def _child_aggregate_sql(model, child_concept, fk_column_name, prefix, max_columns=None, categorical_topk=None,
                         min_category_share=0.01):
    q_fk_col = quote_identifier(fk_column_name)
    items = [f'{q_fk_col} AS "join_key"', f"COUNT(*) AS {quote_identifier(f'{prefix}_count')}"]
    items += _child_own_stat_items(model, child_concept, prefix, "", max_columns, categorical_topk, min_category_share)
    return f"SELECT {', '.join(items)} FROM {quote_identifier(rows_table(model, child_concept))} GROUP BY {q_fk_col}"


def _grandchild_rollup_metadata(model, child_concept, max_columns=None):
    meta = []
    for grandchild, fk_col, via in _child_edges(model, child_concept):
        numeric_props, _ = _budgeted_child_agg_properties(model, grandchild, max_columns)
        meta.append((via, fk_col, grandchild, numeric_props))
    return meta


def _child_aggregate_sql_with_grandchildren(model, child_concept, fk_column_name, prefix, grandchild_meta,
                                            max_columns=None, categorical_topk=None, min_category_share=0.01):
    q_fk_col = quote_identifier(fk_column_name)
    q_child_pk = quote_identifier(get_pk_column(child_concept))
    from_clause = f"{quote_identifier(rows_table(model, child_concept))} AS __depth2_child"
    nested_cols = []
    for i, (gc_via, gc_fk_col, grandchild, gc_numeric_props) in enumerate(grandchild_meta):
        gc_prefix = f"{prefix}_{gc_via}"
        gc_agg_sql = _grandchild_numeric_aggregate_sql(model, grandchild, gc_fk_col, gc_prefix, gc_numeric_props)
        q_gc_alias = quote_identifier(f"__depth2_gc_{i}")
        from_clause += (f" LEFT JOIN ({gc_agg_sql}) AS {q_gc_alias} ON __depth2_child.{q_child_pk} = "
                        f'{q_gc_alias}."join_key"')
        nested_cols.append((f"{gc_prefix}_count", "SUM", q_gc_alias))
        for _, prop in gc_numeric_props:
            for stat, combiner in (("min", "MIN"), ("max", "MAX"), ("sum", "SUM"), ("navg", "SUM")):
                nested_cols.append((f"{gc_prefix}_{prop.column_name}_{stat}", combiner, q_gc_alias))
    selects = [f'__depth2_child.{q_fk_col} AS "join_key"', f"COUNT(*) AS {quote_identifier(f'{prefix}_count')}"]
    selects += _child_own_stat_items(model, child_concept, prefix, "__depth2_child.", max_columns, categorical_topk,
                                     min_category_share)
    for out_col, combiner, q_gc_alias in nested_cols:
        q_out = quote_identifier(out_col)
        source_expr = f"{q_gc_alias}.{q_out}"
        if combiner == "SUM":
            selects.append(f"SUM(COALESCE({source_expr}, 0)) AS {q_out}")
        else:
            selects.append(f"{combiner}({source_expr}) AS {q_out}")
    return f"SELECT {', '.join(selects)} FROM {from_clause} GROUP BY __depth2_child.{q_fk_col}"


def _grandchild_numeric_aggregate_sql(model, grandchild_concept, fk_column_name, prefix, numeric_props):
    q_fk_col = quote_identifier(fk_column_name)
    items = [f'{q_fk_col} AS "join_key"', f"COUNT(*) AS {quote_identifier(f'{prefix}_count')}"]
    for _, prop in numeric_props:
        col = prop.column_name
        q_col = quote_identifier(col)
        items += [f"{stat}({q_col}) AS {quote_identifier(f'{prefix}_{col}_{stat.lower()}')}"
                  for stat in ("MIN", "MAX", "SUM")]
        items.append(f"COUNT({q_col}) AS {quote_identifier(f'{prefix}_{col}_navg')}")
    return f"SELECT {', '.join(items)} FROM {quote_identifier(rows_table(model, grandchild_concept))} GROUP BY {q_fk_col}"


def _grouped_rollup(ctx: dict, child, fk_col, via_name, numeric_props, rate_props, categorical_props) -> None:
    prefix = str(via_name)
    q = quote_identifier
    options = {"max_columns": ctx["max_columns"], "categorical_topk": ctx["categorical_topk"],
               "min_category_share": ctx["min_category_share"]}
    model = ctx["model"]
    grandchild_meta = (
        _grandchild_rollup_metadata(model, child, ctx["max_columns"]) if ctx["max_depth"] == 2 else [])
    if len(grandchild_meta) > 0:
        agg_sql = _child_aggregate_sql_with_grandchildren(model, child, fk_col, prefix, grandchild_meta, **options)
    else:
        agg_sql = _child_aggregate_sql(model, child, fk_col, prefix, **options)
    alias = q(f"agg_{via_name}")
    ctx["join_clauses"].append(
        f'LEFT JOIN ({agg_sql}) AS {alias} ON {ctx["q_root_alias"]}.{ctx["q_root_pk"]} = {alias}."join_key"')
    select = ctx["select_cols"]
    count = q(f"{prefix}_count")
    select.append(f"COALESCE({alias}.{count}, 0) AS {count}")
    names = [f"{prefix}_{prop.column_name}_{suffix}" for _, prop in numeric_props
             for suffix in ("min", "max", "avg", "sum")]
    names += [out for out, _ in _ratio_sum_columns(prefix, rate_props, categorical_props)]
    select.extend(f"{alias}.{q(name)} AS {q(name)}" for name in names)
    for gc_via, _, _, gc_numeric_props in grandchild_meta:
        gc_prefix = f"{prefix}_{gc_via}"
        gc_count = q(f"{gc_prefix}_count")
        select.append(f"COALESCE({alias}.{gc_count}, 0) AS {gc_count}")
        for _, prop in gc_numeric_props:
            base = f"{gc_prefix}_{prop.column_name}"
            for suffix in ("min", "max", "sum"):
                select.append(f"{alias}.{q(f'{base}_{suffix}')} AS {q(f'{base}_{suffix}')}")
            ratio = _ratio_sql(f"{alias}.{q(f'{base}_sum')}", f"{alias}.{q(f'{base}_navg')}")
            select.append(f"{ratio} AS {q(f'{base}_avg')}")


# --- the flat SELECT and its view ------------------------------------------------------------------------------


def _own_column_items(model, concept, sql_alias, out_prefix, skip_col) -> list:
    """Select items of a root's or parent's own columns: date parts, multi-hot list elements, plain values."""
    q_alias = quote_identifier(sql_alias)
    table = rows_table(model, concept)
    sql_types = _column_sql_types(model, table)
    items = []
    for _, prop in _own_scalar_properties(concept):
        col = prop.column_name
        if col == skip_col:
            continue
        if _is_role(getattr(prop, "target_type", None), _DATETIME_TYPES):
            q_col = quote_identifier(col)
            items += [f"EXTRACT({part} FROM {q_alias}.{q_col}) AS {quote_identifier(f'{out_prefix}{col}_{part}')}"
                      for part in _DATE_PARTS]
        else:
            items += _emit_column_sql(model, table, sql_alias, col, out_prefix, sql_types.get(col, ""))
    return items


def build_flatten_sql(model, root_concept, max_depth=1, max_columns=None, categorical_topk=None,
                      min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None):
    """Return the flat feature SELECT of `root_concept`: one row per root entity, parents joined, children rolled up.

    Raises FlattenError listing every reason the schema cannot be flattened, NotImplementedError for an unsupported
    depth; runs only metadata probes, never the SELECT itself.
    """
    reasons = check_flatten_supported(model, root_concept, max_depth=max_depth, cutoff_col=cutoff_col,
                                      child_time_cols=child_time_cols, windows=windows)
    if len(reasons) > 0:
        raise FlattenError("; ".join(reasons))
    root_pk = get_pk_column(root_concept)
    q_root_table = quote_identifier(rows_table(model, root_concept))
    q_root_alias = quote_identifier("root")
    q_root_pk = quote_identifier(root_pk)
    select_cols = [f"{q_root_alias}.{q_root_pk} AS {q_root_pk}"]
    join_clauses = []
    select_cols += _own_column_items(model, root_concept, "root", "", root_pk)
    for parent, fk_col, via_name in _parent_edges(model, root_concept):
        parent_alias = f"parent_{via_name}"
        q_parent_alias = quote_identifier(parent_alias)
        parent_pk = get_pk_column(parent)
        join_clauses.append(
            f"LEFT JOIN {quote_identifier(rows_table(model, parent))} AS {q_parent_alias} ON {q_root_alias}."
            f"{quote_identifier(fk_col)} = {q_parent_alias}.{quote_identifier(parent_pk)}")
        select_cols += _own_column_items(model, parent, parent_alias, f"{via_name}_", parent_pk)
    ctx = {
        "model": model, "max_depth": max_depth, "max_columns": max_columns, "categorical_topk": categorical_topk,
        "min_category_share": min_category_share, "child_time_cols": child_time_cols, "windows": windows,
        "q_root_alias": q_root_alias, "q_root_pk": q_root_pk, "select_cols": select_cols,
        "join_clauses": join_clauses,
        "q_cutoff_col": (quote_identifier(root_concept.properties[cutoff_col].column_name)
                         if cutoff_col is not None else None),
    }
    rollup = _cutoff_rollup if cutoff_col is not None else _grouped_rollup
    for child, fk_col, via_name in _child_edges(model, root_concept):
        numeric_props, rate_props = _budgeted_child_agg_properties(model, child, max_columns)
        categorical_props = _categorical_agg_properties(model, child, categorical_topk, min_category_share)
        rollup(ctx, child, fk_col, via_name, numeric_props, rate_props, categorical_props)
    return ("SELECT " + ",\n       ".join(select_cols) + f"\nFROM {q_root_table} AS {q_root_alias}\n"
            + "\n".join(join_clauses))


def create_flatten_view(model, root_concept, view_name, max_depth=1, max_columns=None, categorical_topk=None,
                        min_category_share=0.01, cutoff_col=None, child_time_cols=None, windows=None):
    """Store the flat feature SELECT of `root_concept` as the view `view_name` (created or replaced); return the name.

    Any error of building the SELECT leaves an earlier view of that name as it was.
    """
    sql = build_flatten_sql(model, root_concept, max_depth=max_depth, max_columns=max_columns,
                            categorical_topk=categorical_topk, min_category_share=min_category_share,
                            cutoff_col=cutoff_col, child_time_cols=child_time_cols, windows=windows)
    model.con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(view_name)} AS {sql};")
    return view_name
