"""Rows of a benchmark query's answer compared with DuckDB's: as multisets, numbers to 1e-6, dates as days."""

import decimal
import math


def _value(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, decimal.Decimal):
        return float(value)
    if hasattr(value, "isoformat"):
        return value.isoformat()[:10]
    return value


def _rows(rows):
    rows = [tuple(_value(v) for v in row) for row in rows]
    return sorted(rows, key=lambda row: tuple((v is None, type(v).__name__, v if v is not None else 0) for v in row))


def _same(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6)
    return a == b


def assert_same_answer(got, want):
    """`got` and `want` (iterables of row tuples) hold the same rows."""
    got, want = _rows(got), _rows(want)
    assert len(got) == len(want)
    mismatched = [(g, w) for g, w in zip(got, want) if len(g) != len(w) or not all(map(_same, g, w))]
    assert mismatched == []
