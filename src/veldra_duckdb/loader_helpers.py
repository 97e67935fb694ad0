"""SQL text and value functions through which generated SQL receives names, values and type names."""

from __future__ import annotations

import datetime
import decimal
from typing import Any

import pandas as pd


class RenderedSQL(str):
    """SQL text already rendered by ``sql_literal``; never to be read as a column name."""

    __slots__ = ()


# Value types a loader may write, tested after ``as_host_scalar``.
_WRITABLE_SCALARS: tuple[type, ...] = (
    str,
    bool,
    int,
    float,
    datetime.date,
    datetime.time,
    datetime.timedelta,
    decimal.Decimal,
    bytes,
)

# Characters a type name may hold besides letters and digits.
_TYPE_NAME_EXTRA_CHARS = frozenset(" (),_")
_TYPE_ARGUMENT_EXTRA_CHARS = frozenset(" ,")


def quote_identifier(name: Any) -> str:
    """Double-quote ``name`` as one identifier, doubling embedded double quotes.

    Always quotes, so callers pass raw names: quoting an already quoted name quotes it again.
    """
    return '"' + str(name).replace('"', '""') + '"'


def sql_string_literal(value: Any) -> str:
    """Single-quote the text form of ``value``, doubling embedded single quotes (None gives 'None')."""
    return "'" + str(value).replace("'", "''") + "'"


def as_host_scalar(value: Any) -> Any:
    """Bring a value read out of a frame to a plain host scalar; missing values become None.

    NumPy datetime64/timedelta64 values stay unconverted: ``item()`` would turn a value finer than
    microseconds into a bare nanosecond count.
    """
    if value is not None and not hasattr(value, "__len__"):
        try:
            if pd.isna(value):
                return None
        except (TypeError, ValueError):
            pass
    item = getattr(value, "item", None)
    dtype = getattr(value, "dtype", None)
    if dtype is None:
        return value
    if getattr(dtype, "kind", None) in ("M", "m"):
        return value
    if item is None:
        return value
    if getattr(value, "ndim", None) != 0:
        return value
    try:
        return item()
    except Exception:
        return value


def _bytes_literal(value: bytes) -> str:
    # Every byte as a \xHH escape, so DuckDB stores exactly the given bytes.
    return "'" + "".join(f"\\x{byte:02X}" for byte in value) + "'::BLOB"


def sql_literal(value: Any) -> str:
    """Render a loader value as SQL literal text: NULL, TRUE/FALSE, a bare number, or a quoted text."""
    value = as_host_scalar(value)
    if value is None:
        return "NULL"
    if isinstance(value, bool):
        return "TRUE" if value else "FALSE"
    if isinstance(value, int):
        return str(int(value))
    if isinstance(value, float):
        if value == float("inf"):
            return "'inf'"
        if value == float("-inf"):
            return "'-inf'"
        return str(value)
    if isinstance(value, datetime.datetime) and value.tzinfo is not None:
        value = value.astimezone(datetime.timezone.utc).replace(tzinfo=None)
    if isinstance(value, (bytes, bytearray)):
        return _bytes_literal(bytes(value))
    return sql_string_literal(value)


def lookup_condition(lhs_sql: str, value: Any) -> str:
    """One equality test of a lookup; a missing value compares with IS NULL. ``lhs_sql`` is inserted as given."""
    if as_host_scalar(value) is None:
        return f"{lhs_sql} IS NULL"
    return f"{lhs_sql} = {sql_literal(value)}"


def validate_sql_type_name(sql_type: Any, context: str = "type") -> str:
    """Return ``sql_type`` when it is shaped like a plain DuckDB type name; raise ``ValueError`` otherwise.

    The part before the first parenthesis may hold letters, digits, blanks, underscores and commas; a
    parenthesised part must close the name and hold only digits, blanks and commas.
    """
    if not isinstance(sql_type, str) or not sql_type:
        raise ValueError(f"invalid {context}: sql_type must be a non-empty string, got {sql_type!r}")
    for char in sql_type:
        if not (char.isalnum() or char in _TYPE_NAME_EXTRA_CHARS):
            raise ValueError(f'invalid {context} "{sql_type}": disallowed character {char!r}')
    open_at = sql_type.find("(")
    if open_at >= 0:
        well_formed = (
            sql_type.endswith(")")
            and ")" not in sql_type[:open_at]
            and all(c.isdigit() or c in _TYPE_ARGUMENT_EXTRA_CHARS for c in sql_type[open_at + 1:-1])
        )
        if not well_formed:
            raise ValueError(f'invalid {context} "{sql_type}"')
    return sql_type
