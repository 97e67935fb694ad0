"""Rows whose values look up other entities, written set-based: one SELECT joins a VALUES list of the rows (the
looked-up fields in place of each lookup) to the looked-up tables, instead of one scalar subquery per lookup.

A cell of a row is SQL text (a ``str``: a rendered literal) or a lookup reference (``Target.lookup(field=value, ...)``). A
lookup that matches no row gives NULL and one that matches several rows fails the statement, as the scalar
subquery it replaces did.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator

from .loader_helpers import RenderedValue, as_host_scalar, quote_identifier, sql_literal, sql_string_literal


def _key_column(concept: Any) -> str:
    from .compiler.utils import get_pk_column

    return get_pk_column(concept)


def _lookup_shape(cell: Any) -> Any:
    """None for a literal cell; for a lookup, what its join depends on: the target and the fields it names."""
    if isinstance(cell, str):
        return None
    return (id(cell.concept), tuple(cell.lookup_fields))


def _row_shape(cells: list) -> tuple:
    return tuple(_lookup_shape(cell) for cell in cells)


def _values_list(cell_rows: list) -> str:
    """The VALUES list of the rows: a literal cell as it is, a lookup as its field values in order."""
    tuples = []
    for cells in cell_rows:
        items = []
        for cell in cells:
            if isinstance(cell, str):
                items.append(cell)
            else:
                items.extend(sql_literal(value) for value in cell.lookup_fields.values())
        tuples.append(f"({', '.join(items)})")
    return "VALUES " + ", ".join(tuples)


# Fewer rows than this go as a VALUES list: a frame costs more than the short statement it saves.
_FRAME_FROM_ROWS = 256


def _frame_of(cell_rows: list) -> Any:
    """The rows as a frame with the VALUES list's columns, or None when a cell's host value is unknown (SQL text
    such as ``uuid()``) or a column mixes kinds of value, which a frame would read differently than SQL literals."""
    import pandas as pd

    columns: list = []
    for cells in cell_rows:
        values = []
        for cell in cells:
            if isinstance(cell, str):
                if not isinstance(cell, RenderedValue):
                    return None
                values.append(cell.value)
            else:
                values.extend(as_host_scalar(value) for value in cell.lookup_fields.values())
        columns.append(values)
    data = {}
    for position, column in enumerate(zip(*columns)):
        kinds = {type(value) for value in column if value is not None}
        if len(kinds) > 1 or not kinds <= {str, int, float, bool}:
            return None
        if kinds == {int} and any(value is not None and not -(2**63) <= value < 2**63 for value in column):
            return None
        has_missing = any(value is None for value in column)
        data[f"__c{position}"] = pd.Series(column, dtype=object if has_missing or kinds == {str} else None)
    return pd.DataFrame(data)


def _value_columns(first: list) -> list:
    """The column names of the rows' VALUES list or frame: one per literal cell, one per field of a lookup."""
    columns: list = []
    for position, cell in enumerate(first):
        if isinstance(cell, str):
            columns.append(f"__c{position}")
        else:
            columns.extend(f"__c{position}_{index}" for index in range(len(cell.lookup_fields)))
    return columns


def _joined_select(cell_rows: list, names: list, source: str) -> str:
    """The SELECT of rows of one shape read from ``source`` (their VALUES list or frame), its columns ``names``."""
    first = cell_rows[0]
    outputs: list = []
    joins: list = []
    for position, cell in enumerate(first):
        if isinstance(cell, str):
            outputs.append(f"__v.__c{position}")
            continue
        target = cell.concept
        fields = list(cell.lookup_fields)
        columns = [f"__c{position}_{index}" for index in range(len(fields))]
        alias = f"__l{position}"
        grouped_fields = ", ".join(f"{quote_identifier(field)} AS __f{index}" for index, field in enumerate(fields))
        group_by = ", ".join(f"__f{index}" for index in range(len(fields)))
        joins.append(
            f" LEFT JOIN (SELECT {grouped_fields}, any_value({quote_identifier(_key_column(target))}) AS __k, "
            f"count(*) AS __n FROM {quote_identifier(target.table_name)} GROUP BY {group_by}) AS {alias} ON "
            + " AND ".join(f"{alias}.__f{index} IS NOT DISTINCT FROM __v.{column}"
                           for index, column in enumerate(columns)))
        several = sql_string_literal(
            f"A lookup of {target._concept_name} by {', '.join(fields)} matches more than one row; a lookup must "
            "name one entity.")
        outputs.append(f"CASE WHEN {alias}.__n > 1 THEN error({several}) ELSE {alias}.__k END")
    selected = ", ".join(f"{expr} AS {quote_identifier(name)}" for expr, name in zip(outputs, names))
    return f"SELECT {selected} FROM {source} AS __v({', '.join(_value_columns(first))})" + "".join(joins)


def rows_by_shape(cell_rows: list) -> list:
    """The rows grouped by where their lookups point, in the order each group first appears."""
    groups: dict = {}
    for cells in cell_rows:
        groups.setdefault(_row_shape(cells), []).append(cells)
    return list(groups.values())


@contextmanager
def rows_sql(model: Any, cell_rows: list, names: list) -> Iterator[str]:
    """Rows of one shape as a SELECT an INSERT can take, its columns ``names``, for the life of the block.

    The rows of a large load travel as a frame registered on the model's connection when their values allow it (so
    the load is not a statement of megabytes), else as a VALUES list. The block runs under the connection's
    statement lock while a frame is registered.
    """
    frame = _frame_of(cell_rows) if len(cell_rows) >= _FRAME_FROM_ROWS else None
    if frame is None:
        yield _joined_select(cell_rows, names, f"({_values_list(cell_rows)})")
        return
    from .query import _connection_lock

    view = f"vesk_load_rows_{id(frame)}"
    # Registering is no statement of the proxy's: hold its lock so no other thread's statement runs in between.
    with _connection_lock(model):
        model.con.register(view, frame)
        try:
            yield _joined_select(cell_rows, names, quote_identifier(view))
        finally:
            model.con.unregister(view)


__all__ = ["rows_by_shape", "rows_sql"]
