"""The loaders' refusal of a whole number too large (or too small) for the integer type of a member or key: the
database would only say that its cast failed. Checked before anything is written, after the refusal of fractions."""

from __future__ import annotations

import decimal
import math
from typing import Any

import pandas as pd

from .loader_helpers import as_host_scalar, is_column_reference, quote_identifier, source_of

_BITS = {"TINYINT": 8, "SMALLINT": 16, "INTEGER": 32, "BIGINT": 64, "HUGEINT": 128}


def integer_range(sql_type: str) -> tuple:
    """The least and the greatest value of the integer SQL type ``sql_type``."""
    name = sql_type.upper()
    if name.startswith("U"):
        return 0, 2 ** _BITS[name[1:]] - 1
    bits = _BITS[name]
    return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1


def _outside(value: Any, low: int, high: int) -> bool:
    value = as_host_scalar(value)
    if isinstance(value, bool) or not isinstance(value, (int, float, decimal.Decimal)):
        return False
    if isinstance(value, float) and math.isnan(value):
        return False
    if isinstance(value, decimal.Decimal) and value.is_nan():
        return False
    if isinstance(value, (float, decimal.Decimal)) and not (math.isfinite(value) if isinstance(value, float)
                                                           else value.is_finite()):
        return True
    return not low <= value <= high


def refuse_out_of_range(model: Any, value: Any, concept_name: str, field: str, sql_type: Any) -> None:
    """Raise ValueError when ``value`` (a literal, a series, or a column of a frame or table) holds a number outside
    the range of the integer type ``sql_type`` of the field ``field`` of ``concept_name``; nothing when ``sql_type``
    is None."""
    if sql_type is None or sql_type.upper() not in {*_BITS, *(f"U{name}" for name in _BITS)}:
        return
    low, high = integer_range(sql_type)
    found = None
    if is_column_reference(value):
        column = quote_identifier(value.name)
        rows = model.con.execute(
            f"SELECT {column} FROM {source_of(model, value.wrapper)} WHERE {column} IS NOT NULL AND "
            f"TRY_CAST({column} AS {sql_type}) IS NULL AND TRY_CAST({column} AS DOUBLE) IS NOT NULL LIMIT 1"
        ).fetchall()
        found = rows[0][0] if len(rows) > 0 else None
    elif isinstance(value, pd.Series):
        found = next((as_host_scalar(item) for item in value if _outside(item, low, high)), None)
    elif _outside(value, low, high):
        found = as_host_scalar(value)
    if found is not None:
        raise ValueError(
            f"{concept_name}.{field} holds whole numbers ({sql_type}) from {low} to {high}, but the load gives it "
            f"{found!r}, which lies outside them; nothing was written. Declare {field} as Float to hold it."
        )
