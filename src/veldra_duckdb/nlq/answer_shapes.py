"""The shapes an answer takes on its way to the command line's output: strict JSON values and table rows.

Generated code may bind any value to `result`: a count, one record, a list of values, a mapping keyed by pairs
(a two-key group sum), a data frame. Missing values (None, pandas' NA and NaT, a float NaN) are one thing to the
reader: JSON writes them as null and the table as None. Infinities, which strict JSON has no word for, are
written as the texts "Infinity" and "-Infinity".
"""

from __future__ import annotations

import math
from typing import Any

_INFINITIES = {math.inf: "Infinity", -math.inf: "-Infinity"}


def is_missing(value: Any) -> bool:
    """Whether `value` is a missing value: None, pandas' NA or NaT, or a float (or numpy float) NaN."""
    if value is None:
        return True
    import pandas

    if value is pandas.NA or value is pandas.NaT:
        return True
    return isinstance(value, float) and math.isnan(value)


def _plain_scalar(value: Any) -> Any:
    import numpy

    if isinstance(value, numpy.generic):
        return value.item()
    return value


def _json_key(key: Any) -> Any:
    """A mapping key JSON can write: texts, numbers, booleans and null stay; anything else (a pair) becomes
    its text form."""
    key = _plain_scalar(key)
    if is_missing(key):
        return None
    if isinstance(key, float) and not math.isfinite(key):
        return _INFINITIES[key]
    if key is None or isinstance(key, (str, int, float, bool)):
        return key
    return str(_cell(key))


def json_ready(value: Any) -> Any:
    """`value` with every missing value as None, infinities as their texts and every mapping key writable, so
    that the JSON encoder, with `allow_nan` off, writes it as strict JSON (other values by their text form)."""
    value = _plain_scalar(value)
    if is_missing(value):
        return None
    if isinstance(value, float) and not math.isfinite(value):
        return _INFINITIES[value]
    if isinstance(value, dict):
        return {_json_key(key): json_ready(item) for key, item in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return [json_ready(item) for item in value]
    return value


def _cell(value: Any) -> Any:
    """`value` as a reader sees it: a missing value as None, numpy scalars as plain ones, also inside a pair
    (whose text would otherwise read np.int64(1) on one road and 1 on the other)."""
    if isinstance(value, tuple):
        return tuple(_cell(item) for item in value)
    value = _plain_scalar(value)
    return None if is_missing(value) else value


def _frame_rows(frame: Any) -> list[dict]:
    import pandas

    if not (isinstance(frame.index, pandas.RangeIndex) and frame.index.start == 0 and frame.index.step == 1):
        frame = frame.reset_index()
    names = [str(name) for name in frame.columns]
    return [dict(zip(names, (_cell(value) for value in row))) for row in frame.itertuples(index=False, name=None)]


def table_rows(result: Any) -> list[dict]:
    """`result` as rows (mappings of column text to value) for a text table: a list of records as it is, one
    record as one row, a mapping of other keys as key and value columns, a list of values or a single value as
    one column, a data frame or series by its rows."""
    import pandas

    if isinstance(result, pandas.Series):
        result = result.to_frame(name="value" if result.name is None else result.name)
    if isinstance(result, pandas.DataFrame):
        return _frame_rows(result)
    if isinstance(result, dict):
        if all(isinstance(key, str) for key in result):
            return [{key: _cell(value) for key, value in result.items()}]
        return [{"key": _cell(key), "value": _cell(value)} for key, value in result.items()]
    if isinstance(result, (list, tuple, set, frozenset)):
        return [
            {str(key): _cell(value) for key, value in item.items()} if isinstance(item, dict)
            else {"value": _cell(item)}
            for item in result
        ]
    return [{"result": _cell(result)}]
