"""The rows `model.data` takes besides a pandas frame: a pyarrow table and a DuckDB relation, both frames in all but
name. Each becomes a pandas frame of its rows; its decimal columns stay Arrow decimals, so that a DECIMAL member
keeps every digit (`frame_decimal_columns`)."""

from __future__ import annotations

from typing import Any

import pandas as pd


def _decimals_as_arrow(arrow_type: Any) -> Any:
    import pyarrow as pa

    return pd.ArrowDtype(arrow_type) if pa.types.is_decimal(arrow_type) else None


def _exact_numbers_as_arrow(arrow_type: Any) -> Any:
    """Decimals and whole numbers stay Arrow columns: pandas' own reading turns a whole-number column holding a
    missing value into doubles, which change every value past 2**53."""
    import pyarrow as pa

    if pa.types.is_integer(arrow_type):
        return pd.ArrowDtype(arrow_type)
    return _decimals_as_arrow(arrow_type)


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
        return rows.to_pandas(types_mapper=_exact_numbers_as_arrow)
    return rows


def table_rows_as_frame(model: Any, from_sql: str) -> Any:
    """The rows of the relation ``from_sql`` (FROM text) as a pandas frame, its DECIMAL columns as Arrow decimals:
    DuckDB's own frame gives them as doubles, which lose digits past the 16th."""
    result = model.con.execute(f"SELECT * FROM {from_sql}")
    types = [str(column[1]).upper() for column in result.description]
    if not any(name.startswith("DECIMAL") for name in types):
        return result.df()
    frame = result.df()
    table = model.con.execute(f"SELECT * FROM {from_sql}").to_arrow_table()
    for position, name in enumerate(types):
        if name.startswith("DECIMAL"):
            frame.isetitem(position, pd.Series(table.column(position).to_pandas(types_mapper=_decimals_as_arrow),
                                               index=frame.index))
    return frame
