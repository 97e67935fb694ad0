"""A query's rows against DuckDB's rows for the same question: as multisets, missing values alike, numbers to 1e-9."""

import math


def plain_value(value):
    """A cell as a plain value: every missing marker None, numbers as floats to 9 places."""
    import pandas as pd

    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return round(float(value), 9)
    return value


def bag(rows):
    """The rows as a sorted list of tuples of plain values."""
    return sorted((tuple(plain_value(v) for v in row) for row in rows), key=repr)


def assert_answers_as_duckdb(model, query, sql):
    """``query``'s frame, and the rows of its `to_sql()` text, are the rows DuckDB gives for ``sql``."""
    want = bag(model.con.execute(sql).fetchall())
    frame = query.to_df()
    assert bag(frame.itertuples(index=False)) == want, sql
    text_rows = model.con.execute(query.to_sql()).fetchall()
    assert bag(row[: frame.shape[1]] for row in text_rows) == want, sql
