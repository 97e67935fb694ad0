"""The rows `model.data` takes besides a pandas frame: a pyarrow table and a DuckDB relation, both frames in all but
name. Each becomes a pandas frame of its rows; its decimal columns stay Arrow decimals, so that a DECIMAL member
keeps every digit (`frame_decimal_columns`)."""

from __future__ import annotations

from typing import Any

import pandas as pd


def _decimals_as_arrow(arrow_type: Any) -> Any:
    import pyarrow as pa

    return pd.ArrowDtype(arrow_type) if pa.types.is_decimal(arrow_type) else None


def _is_arrow_table(value: Any) -> bool:
    try:
        import pyarrow as pa
    except ImportError:
        return False
    return isinstance(value, pa.Table)


def _is_relation(value: Any) -> bool:
    import duckdb

    from .followed_relation import FollowedRelation

    return isinstance(value, (duckdb.DuckDBPyRelation, FollowedRelation))


def as_pandas_frame(rows: Any) -> Any:
    """``rows`` itself when it is no pyarrow table or DuckDB relation; else a pandas frame of its rows (a relation is
    read here: the caller holds the connection's statement lock)."""
    if _is_relation(rows):
        rows = rows.to_arrow_table()
    if _is_arrow_table(rows):
        return rows.to_pandas(types_mapper=_decimals_as_arrow)
    return rows
