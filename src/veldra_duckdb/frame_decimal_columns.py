"""Frame columns of `decimal.Decimal` objects (or of Arrow decimals), read as the numbers they hold.

DuckDB reads a column of Decimal objects as one DECIMAL(p, s) for all of them, as an Arrow decimal column is: a value
needing more digits than that type has loses them (-1E-30 beside 12345678901234567890.5 becomes 0), and the
DECIMAL-to-DOUBLE cast of a wide scale misses the nearest double (0.1 becomes 0.09999999999999999). Such a column is
handed to the database instead as the numbers a literal of each value gives: whole numbers as BIGINT when every value
is whole and fits, else the nearest double of each value, `float(value)`.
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


def with_decimal_columns_as_numbers(frame: Any) -> Any:
    """``frame`` itself when no column holds Decimal objects; else a shallow copy with each such column made numbers
    (the caller's frame is left as it is)."""
    replaced = None
    for position in range(len(frame.columns)):
        column = frame.iloc[:, position]
        values = _decimal_column_values(column)
        if values is None:
            continue
        if replaced is None:
            replaced = frame.copy(deep=False)
        replaced.isetitem(position, _as_numbers(values, frame.index))
    return frame if replaced is None else replaced
