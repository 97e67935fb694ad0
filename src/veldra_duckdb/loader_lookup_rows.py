"""Rows whose values look up other entities, written set-based: one SELECT joins a VALUES list of the rows (the
looked-up fields in place of each lookup) to the looked-up tables, instead of one scalar subquery per lookup.

A cell of a row is SQL text (a ``str``: a rendered literal) or a lookup reference (``Target.lookup(field=value, ...)``). A
lookup that matches no row gives NULL and one that matches several rows fails the statement, as the scalar
subquery it replaces did.

DuckDB types a VALUES column from its literals alone, and literals of different kinds either do not combine (a text
beside a number) or combine into a type that changes a value (the text '007' beside the number 5 becomes the integer
7), though each fits the declared column. A column whose literals are of more than one kind is therefore cast, cell
by cell, to the type of the column it is written to; a column of one kind is left to the insert's own casts.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Callable, Iterator

from .inherited_rows import field_storage, lookup_rows_sql
from .loader_helpers import (
    RenderedValue,
    as_host_scalar,
    quote_identifier,
    sql_literal,
    sql_string_literal,
    validate_sql_type_name,
)

_COLUMN_TYPES_SQL = (
    "SELECT column_name, data_type FROM duckdb_columns() WHERE lower(table_name) = lower(?) "
    "AND database_name = current_database() AND schema_name = current_schema()"
)


def column_types(model: Any, table_name: str) -> dict:
    """The SQL type of each column of ``table_name`` that a cast can name, keyed by the lower-cased column name.

    Types that are not plain names (lists, structs, enums with their labels) are left out: their literals stay
    uncast, as DuckDB reads them.
    """
    typed = {}
    for column, data_type in model.con.execute(_COLUMN_TYPES_SQL, [table_name]).fetchall():
        try:
            typed[column.lower()] = validate_sql_type_name(data_type)
        except ValueError:
            continue
    return typed


def _typed(literal: str, sql_type: Any) -> str:
    return literal if sql_type is None else f"CAST({literal} AS {sql_type})"


def _literal_kind(value: Any) -> Any:
    """The kind of literal DuckDB reads for a host value as ``sql_literal`` renders it; None for NULL."""
    import datetime
    import decimal
    import math

    if value is None:
        return None
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "int"
    if isinstance(value, float):
        return "double" if math.isfinite(value) else "text"  # an infinity is written as the quoted text 'inf'

    if isinstance(value, (bytes, bytearray)):
        return "blob"
    if isinstance(value, (str, datetime.date, datetime.time, datetime.timedelta, decimal.Decimal)):
        return "text"
    return type(value)


def _cell_kind(cell: Any) -> Any:
    # SQL text that is no rendered value (a generated key such as uuid()) counts as a kind of its own.
    return _literal_kind(cell.value) if isinstance(cell, RenderedValue) else "sql"


def _mixes_kinds(kinds: Any) -> bool:
    return len(set(kinds) - {None}) > 1


def _cast_plan(model: Any, cell_rows: list, cell_types: Callable[[], list]) -> dict:
    """The SQL type to cast to at each VALUES column that mixes kinds of literal: (cell position, field index or
    None) -> type. Column types are read only when some column mixes kinds."""
    literal_positions, lookup_fields = [], []
    for position, cell in enumerate(cell_rows[0]):
        if isinstance(cell, str):
            if _mixes_kinds(_cell_kind(cells[position]) for cells in cell_rows):
                literal_positions.append(position)
            continue
        for index, field in enumerate(cell.lookup_fields):
            values = (as_host_scalar(cells[position].lookup_fields[field]) for cells in cell_rows)
            if _mixes_kinds(_literal_kind(value) for value in values):
                lookup_fields.append((position, index, cell.concept, field))
    plan: dict = {}
    if len(literal_positions) > 0:
        types = cell_types()
        plan.update({(position, None): types[position] for position in literal_positions})
    for position, index, concept, field in lookup_fields:
        holder, column = field_storage(concept, str(field))
        plan[(position, index)] = column_types(model, holder.table_name).get(column.lower())
    return plan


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


def _values_list(model: Any, cell_rows: list, cell_types: Callable[[], list]) -> str:
    """The VALUES list of the rows: a literal cell as it is, a lookup as its field values in order; in a column that
    mixes kinds of literal, each cell cast to the type of the column it is written to (or compared with)."""
    plan = _cast_plan(model, cell_rows, cell_types)
    tuples = []
    for cells in cell_rows:
        items = []
        for position, cell in enumerate(cells):
            if isinstance(cell, str):
                items.append(_typed(cell, plan.get((position, None))))
            else:
                items.extend(_typed(sql_literal(value), plan.get((position, index)))
                             for index, value in enumerate(cell.lookup_fields.values()))
        tuples.append(f"({', '.join(items)})")
    return "VALUES " + ", ".join(tuples)


# Fewer rows than this go as a VALUES list: a frame costs more than the short statement it saves.
_FRAME_FROM_ROWS = 256


# A text longer than this goes in a frame too: every statement a load runs is scanned, text and all, by the
# connection's proxy, which a literal of megabytes makes the bulk of the load's time.
_FRAME_FROM_TEXT_LENGTH = 4096


def _holds_long_text(cell_rows: list) -> bool:
    return any(isinstance(cell, RenderedValue) and isinstance(cell.value, str)
               and len(cell.value) > _FRAME_FROM_TEXT_LENGTH for cells in cell_rows for cell in cells)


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


def _source(cell_rows: list, rows_from: str) -> str:
    """The rows read from ``rows_from`` (their VALUES list or frame) as the FROM item ``__v``."""
    return f"{rows_from} AS __v({', '.join(_value_columns(cell_rows[0]))})"


def _joined_select(cell_rows: list, names: list, source: str) -> str:
    """The SELECT of rows of one shape read from ``source`` (the FROM item ``__v``), its columns ``names``."""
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
            f"count(*) AS __n FROM {lookup_rows_sql(target, fields)} GROUP BY {group_by}) AS {alias} ON "
            + " AND ".join(f"{alias}.__f{index} IS NOT DISTINCT FROM __v.{column}"
                           for index, column in enumerate(columns)))
        several = sql_string_literal(
            f"A lookup of {target._concept_name} by {', '.join(fields)} matches more than one row; a lookup must "
            "name one entity.")
        outputs.append(f"CASE WHEN {alias}.__n > 1 THEN error({several}) ELSE {alias}.__k END")
    selected = ", ".join(f"{expr} AS {quote_identifier(name)}" for expr, name in zip(outputs, names))
    return f"SELECT {selected} FROM {source}" + "".join(joins)


def refuse_unmatched_cells(model: Any, cell_rows: list, source: str, subject: str, names: list) -> None:
    """Refuse, before the rows of one shape are written, a lookup among them that finds no entity.

    ``source`` is the rows' FROM item (as `rows_sql` gives it) and ``names[i]`` names the member of cell ``i``.
    """
    from .loader_unmatched import refuse_unmatched, unmatched_rows

    for position, cell in enumerate(cell_rows[0]):
        if isinstance(cell, str):
            continue
        pairs = [(field, f"__v.__c{position}_{index}", "IS NOT DISTINCT FROM")
                 for index, field in enumerate(cell.lookup_fields)]
        count, shown = unmatched_rows(model, source, cell.concept, pairs)
        if count > 0:
            refuse_unmatched(subject, names[position], cell.concept, list(cell.lookup_fields), count,
                             len(cell_rows), shown, "facts")


def rows_by_shape(cell_rows: list) -> list:
    """The rows grouped by where their lookups point, in the order each group first appears."""
    groups: dict = {}
    for cells in cell_rows:
        groups.setdefault(_row_shape(cells), []).append(cells)
    return list(groups.values())


@contextmanager
def rows_sql(model: Any, cell_rows: list, names: list, cell_types: Callable[[], list]) -> Iterator[tuple]:
    """Rows of one shape as (a SELECT an INSERT can take, its columns ``names``; the rows as the FROM item ``__v``),
    for the life of the block.

    ``cell_types`` gives, per cell position, the SQL type of the column a literal cell is written to (None where
    no cast applies); it is called only when a column of the rows mixes kinds of literal. The rows of a large load travel as a frame registered on the model's connection when their
    values allow it (so the load is not a statement of megabytes), else as a VALUES list. The block runs under the
    connection's statement lock while a frame is registered.
    """
    frame = _frame_of(cell_rows) if len(cell_rows) >= _FRAME_FROM_ROWS or _holds_long_text(cell_rows) else None
    if frame is None:
        source = _source(cell_rows, f"({_values_list(model, cell_rows, cell_types)})")
        yield _joined_select(cell_rows, names, source), source
        return
    from .query import _connection_lock

    view = f"vesk_load_rows_{id(frame)}"
    # Registering is no statement of the proxy's: hold its lock so no other thread's statement runs in between.
    with _connection_lock(model):
        model.con.register(view, frame)
        try:
            source = _source(cell_rows, quote_identifier(view))
            yield _joined_select(cell_rows, names, source), source
        finally:
            model.con.unregister(view)


__all__ = ["column_types", "refuse_unmatched_cells", "rows_by_shape", "rows_sql"]
