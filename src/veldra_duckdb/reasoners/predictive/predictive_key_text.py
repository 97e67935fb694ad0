"""Node keys as DuckDB writes them as text (`CAST(key AS VARCHAR)`), the form in which every road matches them.

Python's own text differs for some key types: a timestamp with fractional seconds keeps six digits
("10:00:00.500000" where DuckDB writes "10:00:00.5"), a boolean is capitalised. Keys read back from the database
as Python values are written here as DuckDB writes them, so the write-back and the engine find them.
"""

from __future__ import annotations

import datetime
from typing import Any


def _fraction(microseconds: int, nanoseconds: int = 0) -> str:
    if nanoseconds != 0:
        digits = f"{microseconds * 1000 + nanoseconds:09d}"
    elif microseconds != 0:
        digits = f"{microseconds:06d}"
    else:
        return ""
    return "." + digits.rstrip("0")


def _offset(value: datetime.datetime) -> str:
    offset = value.utcoffset()
    if offset is None:
        return ""
    minutes = int(offset.total_seconds()) // 60
    sign = "-" if minutes < 0 else "+"
    hours, rest = divmod(abs(minutes), 60)
    return f"{sign}{hours:02d}" + ("" if rest == 0 else f":{rest:02d}")


def duckdb_key_text(value: Any) -> str:
    """`value` as DuckDB's text of the same key: 7 gives "7", a text stays itself."""
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, datetime.datetime):
        nanoseconds = int(getattr(value, "nanosecond", 0))
        return (f"{value.year:04d}-{value.month:02d}-{value.day:02d} {value.hour:02d}:{value.minute:02d}:"
                f"{value.second:02d}{_fraction(value.microsecond, nanoseconds)}{_offset(value)}")
    if isinstance(value, datetime.date):
        return f"{value.year:04d}-{value.month:02d}-{value.day:02d}"
    if isinstance(value, datetime.time):
        return f"{value.hour:02d}:{value.minute:02d}:{value.second:02d}{_fraction(value.microsecond)}"
    return str(value)


def key_texts(values: Any) -> Any:
    """A pandas Series (or Index) of keys as DuckDB's texts: integers and texts directly, other types one by one."""
    import pandas as pd

    if pd.api.types.is_integer_dtype(values.dtype) or pd.api.types.is_string_dtype(values.dtype) and all(
            isinstance(value, str) for value in values):
        return values.astype(str)
    return values.map(duckdb_key_text)
