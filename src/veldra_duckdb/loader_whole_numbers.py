"""The loaders' refusal of a number with a fraction for an integer member or key: DuckDB's cast would round it
(2.5 to 3), differently from the rules and the solver, which refuse it too. Checked before anything is written."""

from __future__ import annotations

import decimal
import math
from typing import Any

import pandas as pd

from .loader_helpers import as_host_scalar, is_column_reference, quote_identifier, source_of

INTEGER_TYPES = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                            "UINTEGER", "UBIGINT", "UHUGEINT"})


def integer_type(concept: Any, field: str, member: Any) -> Any:
    """The integer SQL type a field of ``concept`` stores (a member's value, else an identity field), or None."""
    role = getattr(member, "target_type", None) if member is not None else None
    if role is None:
        role = (getattr(concept, "identify_by", None) or {}).get(field)
    sql_type = getattr(role, "sql_type", None)
    return sql_type if isinstance(sql_type, str) and sql_type.upper() in INTEGER_TYPES else None


def _has_fraction(value: Any) -> bool:
    value = as_host_scalar(value)
    if isinstance(value, str):
        # DuckDB's cast reads a text as the number it spells and rounds it ('2.5' to 3), as it would the number.
        try:
            value = decimal.Decimal(value.strip())
        except (decimal.InvalidOperation, ValueError):
            return False  # not a number: the cast refuses it by itself
        if not value.is_finite():
            return False
    if isinstance(value, bool) or not isinstance(value, (float, decimal.Decimal)):
        return False
    if isinstance(value, float) and not math.isfinite(value):
        return False  # the cast refuses infinities and NaN by itself
    return value != int(value)


def refuse_fractions(model: Any, value: Any, concept_name: str, field: str, sql_type: Any) -> None:
    """Raise ValueError when ``value`` (a literal, a series, or a column of a frame or table) holds a number with a
    fraction for the integer field ``field`` of ``concept_name``; nothing when ``sql_type`` is None."""
    if sql_type is None:
        return
    found = None
    if is_column_reference(value):
        column = quote_identifier(value.name)
        as_double = f"TRY_CAST({column} AS DOUBLE)"
        rows = model.con.execute(f"SELECT {column} FROM {source_of(model, value.wrapper)} WHERE {as_double} <> "
                                 f"trunc({as_double}) LIMIT 1").fetchall()
        found = rows[0][0] if len(rows) > 0 else None
    elif isinstance(value, pd.Series):
        found = next((item for item in value if _has_fraction(item)), None)
    elif _has_fraction(value):
        found = as_host_scalar(value)
    if found is not None:
        raise ValueError(
            f"{concept_name}.{field} holds whole numbers ({sql_type}), but the load gives it {found!r}, which has a "
            f"fraction; nothing was written. Round the value first, or declare {field} as Float."
        )
