"""The names under which the database reads the columns of a data frame.

A frame's column labels need not be text: `read_csv(header=None)` gives integers, a MultiIndex gives tuples. DuckDB
names each column by the text of its label, and a label whose text another one already took (0 and "0", "A" and "a":
names are compared without case) gets a suffix. So a label is found by its place among the frame's columns, and read
under the name the database gave that place.
"""

from __future__ import annotations

from typing import Any


def relation_column_names(connection: Any, relation_sql: str) -> list:
    """The column names of the relation ``relation_sql`` (a quoted name), in order."""
    cursor = connection.execute(f"SELECT * FROM {relation_sql} LIMIT 0")
    return [column[0] for column in cursor.description]


def _labels_read_as_themselves(labels: list) -> bool:
    """Whether every label is a text that names its column as it is: no two of them equal without case."""
    if not all(isinstance(label, str) for label in labels):
        return False
    return len({label.lower() for label in labels}) == len(labels)


def database_names_of_frame(frame: Any) -> list:
    """The names DuckDB gives the columns of ``frame`` when it reads it, in order.

    Read on a connection of its own (not any model's): only the names are asked, of no rows."""
    labels = list(frame.columns)
    if _labels_read_as_themselves(labels):
        return labels
    import duckdb

    with duckdb.connect() as connection:
        connection.register("frame_columns", frame.iloc[0:0])
        return relation_column_names(connection, '"frame_columns"')


def _same_label(first: Any, second: Any) -> bool:
    """Whether two column labels are one: equal values, a truth value never equal to a number."""
    import numpy as np

    if first is second:
        return True
    if isinstance(first, (bool, np.bool_)) != isinstance(second, (bool, np.bool_)):
        return False
    try:
        return bool(first == second)
    except (TypeError, ValueError):
        return False


def column_position(frame: Any, label: Any) -> Any:
    """The place of the column labelled ``label`` among the columns of ``frame``; None when no column has it.

    Two columns of one label are refused in words: a reference to the label would not say which one it means."""
    positions = [place for place, candidate in enumerate(frame.columns) if _same_label(candidate, label)]
    if len(positions) == 0:
        return None
    if len(positions) == 1:
        return positions[0]
    raise KeyError(
        f"The frame has {len(positions)} columns labelled {label!r}, so a reference to {label!r} would not say "
        "which one it reads. Give the columns distinct labels (frame.columns = [...]) before model.data(frame)."
    )
