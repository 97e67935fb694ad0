"""Frame columns of `decimal.Decimal` objects (or of Arrow decimals), read as the numbers they hold.

DuckDB reads a column of Decimal objects as one DECIMAL(p, s) for all of them, as an Arrow decimal column is: a value
needing more digits than that type has loses them (-1E-30 beside 12345678901234567890.5 becomes 0), and the
DECIMAL-to-DOUBLE cast of a wide scale misses the nearest double (0.1 becomes 0.09999999999999999). Such a column is
handed to the database instead as the numbers a literal of each value gives: whole numbers as BIGINT when every value
is whole and fits, else the nearest double of each value, `float(value)`.

A number's text is lost so (Decimal('1.50') reads back as 1.5), and a String member given the column stores the text
of the value, as a literal of it stores `str(value)`: so each such column comes with a column of that text, named
`text_column_of(name)`, which the loads of text columns read instead (`text_source_column`).
"""

from __future__ import annotations

import decimal
from typing import Any

import numpy as np
import pandas as pd

_BIGINT_RANGE = (-(2**63), 2**63 - 1)


def _is_missing(value: Any) -> bool:
    if value is None or value is pd.NA or value is pd.NaT:
        return True
    if isinstance(value, decimal.Decimal):
        return value.is_nan()
    return isinstance(value, float) and value != value


def _is_arrow_decimal(dtype: Any) -> bool:
    if not isinstance(dtype, pd.ArrowDtype):
        return False
    import pyarrow as pa

    return pa.types.is_decimal(dtype.pyarrow_dtype)


def _decimal_column_values(column: Any) -> Any:
    """The values of a column of Arrow decimals, or of an object column that holds Decimals among plain numbers and
    missing values; None otherwise."""
    if _is_arrow_decimal(column.dtype):
        return list(column)
    if column.dtype != object:
        return None
    values = list(column)
    # A Decimal NaN counts: a column of only NaNs and None is a number column with every value missing.
    if not any(isinstance(value, decimal.Decimal) for value in values):
        return None
    present = [value for value in values if not _is_missing(value)]
    if not all(isinstance(value, (decimal.Decimal, int, float, np.integer, np.floating))
               and not isinstance(value, (bool, np.bool_)) for value in present):
        return None
    return values


def _is_whole_bigint(value: Any) -> bool:
    if isinstance(value, decimal.Decimal):
        if not value.is_finite() or value != value.to_integral_value():
            return False
    elif isinstance(value, (float, np.floating)):
        return False
    return _BIGINT_RANGE[0] <= int(value) <= _BIGINT_RANGE[1]


def _as_numbers(values: list, index: Any) -> Any:
    present = [value for value in values if not _is_missing(value)]
    if all(_is_whole_bigint(value) for value in present):
        return pd.Series([None if _is_missing(value) else int(value) for value in values], index=index, dtype="Int64")
    return pd.Series([np.nan if _is_missing(value) else float(value) for value in values], index=index,
                     dtype="float64")


_TEXT_OF = "vesk text of "


def text_column_of(name: Any) -> str:
    """The name of the column that holds the text of the values of a frame's Decimal column `name` (the name the
    database reads that column under)."""
    return f"{_TEXT_OF}{name}"


def _as_texts(values: list, index: Any) -> Any:
    """The text a literal of each value stores in a String member: `str(value)`, None where missing."""
    return pd.Series([None if _is_missing(value) else str(value) for value in values], index=index, dtype=object)


def with_decimal_columns_as_numbers(frame: Any) -> Any:
    """``frame`` itself when no column holds Decimal objects; else a shallow copy with each such column made numbers,
    and the text of its values in a column added after the frame's own (the caller's frame is left as it is)."""
    replaced, texts = None, []
    for position in range(len(frame.columns)):
        column = frame.iloc[:, position]
        values = _decimal_column_values(column)
        if values is None:
            continue
        if replaced is None:
            replaced = frame.copy(deep=False)
        replaced.isetitem(position, _as_numbers(values, frame.index))
        texts.append((position, _as_texts(values, frame.index)))
    if replaced is None:
        return frame
    if isinstance(frame.columns, pd.MultiIndex):
        return replaced  # no label of one part names a column beside them: those columns load as numbers
    from .frame_column_names import database_names_of_frame

    names = database_names_of_frame(frame)
    for position, text in texts:
        replaced.insert(len(replaced.columns), text_column_of(names[position]), text, allow_duplicates=True)
    return replaced


def reads_value_text(sql_type: Any) -> bool:
    """Whether a column of the SQL type ``sql_type`` reads a frame's Decimal column as the text of its values: a text
    column stores the text, and a DECIMAL column every digit its type holds, which the double would lose."""
    name = str(sql_type).upper()
    return name == "VARCHAR" or name.startswith("DECIMAL")


def text_source_column(model: Any, source_sql: str, name: Any) -> Any:
    """The column of the relation `source_sql` (FROM text) that a String member reads for its column `name`: the
    column of the text of its values when `name` held Decimals, else None (the column itself)."""
    from .frame_column_names import relation_column_names

    wanted = text_column_of(name)
    try:
        present = relation_column_names(model.con, source_sql)
    except Exception:
        return None  # a source that cannot be read here: its own column is read, as before
    return wanted if wanted in present else None
