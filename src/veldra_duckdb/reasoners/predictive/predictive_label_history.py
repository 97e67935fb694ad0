"""Label-history features: per root row, how many earlier labels of its group were known at its cutoff, and their mean.

A label enters the history at its resolved time (its cutoff plus the resolution horizon), never at its raw cutoff,
so a row never sees a label that was not yet known when it was cut off.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from ...compiler.utils import get_pk_column
from ...loader_helpers import quote_identifier
from .predictive_flatten import _DATETIME_TYPES, _asof_rollup_join_sql
from .predictive_flatten_columns import _is_role

_SUPPORTED_AGGS = frozenset({"count", "mean"})


def _sql_string(text: str) -> str:
    return "'" + str(text).replace("'", "''") + "'"


def _horizon_is_not_negative(horizon: str):
    """Whether DuckDB reads the horizon as a non-negative interval, asked of the library's private database."""
    from ...private_database import private_cursor

    con = private_cursor()
    try:
        return con.execute(f"SELECT INTERVAL {_sql_string(horizon)} >= INTERVAL '0 seconds'").fetchone()[0]
    finally:
        con.close()


@dataclass(frozen=True)
class LabelHistoryConfig:
    """Which root property groups a label history, when a label becomes known, and which statistics to emit."""

    key_col: str
    resolution_horizon: str
    aggs: tuple = ("count", "mean")

    def __post_init__(self):
        horizon = self.resolution_horizon
        if horizon is None or horizon == "":
            raise ValueError("LabelHistoryConfig.resolution_horizon is mandatory -- no default.")
        try:
            not_negative = _horizon_is_not_negative(horizon)
        except Exception as exc:
            raise ValueError(f"LabelHistoryConfig.resolution_horizon {horizon!r} could not be parsed as a duration "
                             "(e.g. '30 days').") from exc
        if not_negative is not True:
            raise ValueError(
                f"LabelHistoryConfig.resolution_horizon {horizon!r} must not be NEGATIVE. A negative horizon moves "
                "the cutoff forward, so the history window would include labels from the row's own future -- the "
                "leak this parameter exists to avoid.")
        unsupported = sorted({agg for agg in self.aggs if agg not in _SUPPORTED_AGGS})
        if len(unsupported) > 0:
            raise ValueError(f"LabelHistoryConfig.aggs supports only {sorted(_SUPPORTED_AGGS)}, got {unsupported}.")


def _resolve_label_history_columns(root_concept: Any, config: LabelHistoryConfig, target_col: str, cutoff_col: str):
    """The stored key, target and cutoff columns of the root concept; ValueError for a missing or mistyped one."""
    name = root_concept._concept_name
    properties = root_concept.properties
    key = properties.get(config.key_col)
    if key is None:
        raise ValueError(f"label_history: {config.key_col!r} is not a property on {name}.")
    cutoff = properties.get(cutoff_col)
    if cutoff is None or not _is_role(getattr(cutoff, "target_type", None), _DATETIME_TYPES):
        raise ValueError(f"label_history: cutoff_col {cutoff_col!r} is not a Date/DateTime property on {name}.")
    target = properties.get(target_col)
    if target is None:
        raise ValueError(
            f"label_history: target property {target_col!r} must be a real, already-materialized column on {name} "
            "-- history features aggregate OTHER rows' own historical values of it, which only makes sense if it's "
            "actually stored there.")
    return key.column_name, target.column_name, cutoff.column_name


def _label_history_cumulative_sql(model: Any, root_concept: Any, key_col_physical: str, target_col_physical: str,
                                  cutoff_col_physical: str, resolution_horizon: str) -> str:
    """One row per labelled root row: its key, resolved time and running count and sum of its group's labels."""
    k, t, c = (quote_identifier(col) for col in (key_col_physical, target_col_physical, cutoff_col_physical))
    resolved = f"({c} + INTERVAL {_sql_string(resolution_horizon)})"
    window = f"(PARTITION BY {k} ORDER BY {resolved})"
    return (f'SELECT {k} AS "join_key", {resolved} AS "__cutoff_time", COUNT(*) OVER {window} AS "__running_count", '
            f'SUM({t}) OVER {window} AS "__running_sum" FROM {quote_identifier(root_concept.table_name)} '
            f"WHERE {t} IS NOT NULL")


def label_history_join_clauses_and_columns(model, root_concept, config, target_col, cutoff_col, flat_alias, prefix):
    """The two join clauses and the count and mean select fragments of a root concept's label history."""
    key, target, cutoff = _resolve_label_history_columns(root_concept, config, target_col, cutoff_col)
    p, f = quote_identifier(get_pk_column(root_concept)), quote_identifier(flat_alias)
    a, h = quote_identifier(f"{prefix}_root"), quote_identifier(f"{prefix}_hist")
    k, c, t = quote_identifier(key), quote_identifier(cutoff), quote_identifier(target)
    q_table = quote_identifier(root_concept.table_name)
    history = _label_history_cumulative_sql(model, root_concept, key, target, cutoff, config.resolution_horizon)
    joins = [f"LEFT JOIN {q_table} AS {a} ON {f}.{p} = {a}.{p}",
             _asof_rollup_join_sql(a, k, f"{a}.{c}", history, h)]
    resolved = f"({a}.{c} + INTERVAL {_sql_string(config.resolution_horizon)})"
    # A row with no key is in no history, its own included: nothing to take out.
    own = f"({a}.{t} IS NOT NULL AND {a}.{k} IS NOT NULL AND {resolved} <= {a}.{c})"
    count = f'(COALESCE({h}."__running_count", 0) - CASE WHEN {own} THEN 1 ELSE 0 END)'
    total = f'(COALESCE({h}."__running_sum", 0) - CASE WHEN {own} THEN {a}.{t} ELSE 0 END)'
    selects = []
    if "count" in config.aggs:
        selects.append(f"{count} AS {quote_identifier(prefix + '_count')}")
    if "mean" in config.aggs:
        selects.append(f"CASE WHEN {count} > 0 THEN {total} / {count} ELSE NULL END AS "
                       f"{quote_identifier(prefix + '_mean')}")
    return joins, selects
