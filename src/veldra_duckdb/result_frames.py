"""A statement's result as a data frame or as records, every number as exact as the database holds it.

DuckDB's frame conversion reads HUGEINT and DECIMAL columns as float64, which rounds an integer beyond 2**53 and a
decimal of more than 15 significant digits, and it cannot convert UHUGEINT or TIME WITH TIME ZONE at all. A column
whose values float64 holds exactly stays float64, as DuckDB gives it; a column holding a value float64 would round
comes back as an object column of exact values (Python ints for integers, Decimals for decimals, None where the
value is missing). JSON records read the same way: a number is a float only where the float is exact.
"""

from __future__ import annotations

import decimal
import json
import re
from typing import Any

# Results DuckDB cannot turn into a frame: their rows are read as Python values.
_PYTHON_ONLY_TYPES = frozenset(("TIME WITH TIME ZONE", "UHUGEINT"))
_DECIMAL_TYPE = re.compile(r"DECIMAL\((\d+),\s*(\d+)\)")
_WHOLE = "whole"
# float64 holds every integer below 2**53 in magnitude, and every decimal of at most 15 significant digits.
_FLOAT_WHOLE_LIMIT = 2.0 ** 53
_FLOAT_DIGITS = 15


def frame_of(con: Any, sql: str, *params: Any) -> Any:
    """The data frame of the statement ``sql`` run on ``con`` with ``params``.

    When a HUGEINT or wide DECIMAL column holds a value that float64 would round, the statement runs a second time
    with those columns read as text, and they come back as object columns of exact values.
    """
    result = con.execute(sql, *params)
    description = result.description or []
    names = [column[0] for column in description]
    if any(str(column[1]) in _PYTHON_ONLY_TYPES for column in description):
        return frame_of_rows(result.fetchall(), names)
    frame = result.df()
    widths = _rounding_columns(description)
    if not any(_may_have_rounded(frame.iloc[:, position], width) for position, width in widths):
        return frame
    exact = con.execute(_exact_statement(sql, names, widths), *params).df()
    for position, width in widths:
        number = int if width == _WHOLE else decimal.Decimal
        texts = exact.iloc[:, position].to_numpy(dtype=object, na_value=None)
        values = [None if text is None else number(text) for text in texts]
        exact.isetitem(position, _column_of(values, exact.index))
    return exact


def _rounding_columns(description: list) -> list:
    """(position, width) of each column that DuckDB's frame conversion may round: ``_WHOLE`` for HUGEINT, the scale
    for a DECIMAL of more than 15 digits."""
    widths = []
    for position, column in enumerate(description):
        type_text = str(column[1])
        if type_text == "HUGEINT":
            widths.append((position, _WHOLE))
        elif type_text.startswith("DECIMAL("):
            match = _DECIMAL_TYPE.fullmatch(type_text)  # a list of decimals ("DECIMAL(38,0)[]") is no decimal
            if match is not None and int(match.group(1)) > _FLOAT_DIGITS:
                widths.append((position, int(match.group(2))))
    return widths


def _may_have_rounded(column: Any, width: Any) -> bool:
    """Whether a float64 column DuckDB read from a column of ``width`` may hold a rounded value: only values at or
    beyond the size below which float64 is exact can be."""
    import numpy as np

    limit = _FLOAT_WHOLE_LIMIT if width == _WHOLE else 0.999 * 10.0 ** (_FLOAT_DIGITS - width)
    values = column.to_numpy(dtype="float64", na_value=np.nan)
    return bool((np.abs(values) >= limit).any())


def _exact_statement(sql: str, names: list, widths: list) -> Any:
    """``sql`` again, its HUGEINT and wide DECIMAL columns read as text; columns keep their places and names."""
    from .loader_helpers import quote_identifier
    from .proxy import CompiledRead

    text_columns = {position for position, _ in widths}
    inner = [quote_identifier(f"c{position}") for position in range(len(names))]
    outputs = []
    for position, name in enumerate(names):
        value = f"CAST({inner[position]} AS VARCHAR)" if position in text_columns else inner[position]
        outputs.append(f"{value} AS {quote_identifier(name)}")
    body = str(sql).rstrip().rstrip(";")
    # The statement stands on lines of its own, so that a trailing comment in it ends before the bracket.
    return CompiledRead(
        "SELECT " + ", ".join(outputs) + " FROM (\n" + body + "\n) AS " + quote_identifier("__exact")
        + "(" + ", ".join(inner) + ")"
    )


def _float_holds(value: Any) -> bool:
    """Whether float64 gives ``value`` back: an int exactly, a Decimal as the shortest text of the float."""
    if isinstance(value, bool) or not isinstance(value, (int, decimal.Decimal)):
        return True
    if isinstance(value, int):
        return float(value) == value
    return value.is_finite() and decimal.Decimal(repr(float(value))) == value


def _column_of(values: list, index: Any) -> Any:
    """A float64 column when float64 holds every value, else an object column of the exact values."""
    import numpy as np
    import pandas as pd

    if all(value is None or _float_holds(value) for value in values):
        return pd.Series([np.nan if value is None else float(value) for value in values], index=index, dtype="float64")
    return pd.Series(values, index=index, dtype=object)


def frame_of_rows(rows: list, columns: list) -> Any:
    """A frame of Python rows; an integer or decimal column with a value float64 would round stays exact."""
    import pandas as pd

    frame = pd.DataFrame(rows, columns=columns)
    for position in range(len(columns)):
        _keep_exact(frame, position, [row[position] for row in rows])
    return frame


def frame_of_records(records: list) -> Any:
    """A frame of JSON records (dicts); a column with a number float64 would round stays exact."""
    import pandas as pd

    frame = pd.DataFrame(records)
    for position, name in enumerate(frame.columns):
        _keep_exact(frame, position, [record.get(name) for record in records])
    return frame


def _keep_exact(frame: Any, position: int, values: list) -> None:
    """Replace the column at ``position`` by its exact ``values`` when pandas rounded one of them, or mixed exact
    decimals with floats."""
    import pandas as pd

    if frame.iloc[:, position].dtype.kind not in "fO":
        return
    exact = [value for value in values if isinstance(value, (int, decimal.Decimal)) and not isinstance(value, bool)]
    if all(_float_holds(value) for value in exact):
        return
    if any(isinstance(value, decimal.Decimal) for value in exact):
        values = [decimal.Decimal(repr(value)) if isinstance(value, float) else value for value in values]
    frame.isetitem(position, pd.Series([None if _is_missing(value) else value for value in values],
                                       index=frame.index, dtype=object))


def _is_missing(value: Any) -> bool:
    return value is None or isinstance(value, float) and value != value


def exact_json(text: str) -> Any:
    """``text`` read as JSON, a number with a fraction or exponent a float only where the float is exact."""
    return json.loads(text, parse_float=_json_number)


def _json_number(text: str) -> Any:
    value = float(text)
    digits = sum(1 for character in text if character.isdigit())
    if digits <= _FLOAT_DIGITS and "e" not in text and "E" not in text:
        return value
    exact = decimal.Decimal(text)
    return value if not exact.is_finite() or decimal.Decimal(repr(value)) == exact else exact


def records_of(frame: Any) -> list:
    """The rows of ``frame`` as records, after `convert_dtypes`; a missing value is the library's marker `pd.NA`.

    The frame library's own record conversion gives None for a missing value of a nullable column; a missing
    date stays `NaT`, the marker of its type. A column of exact Python ints or Decimals keeps its values: the
    conversion would read integers with a missing value through float64.
    """
    import pandas as pd

    converted = frame.convert_dtypes()
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if column.dtype == object and pd.api.types.infer_dtype(column, skipna=True) in ("integer", "decimal"):
            converted.isetitem(position, column)
    records = converted.to_dict(orient="records")
    for record in records:
        for name, value in record.items():
            if value is None:
                record[name] = pd.NA
    return records
