"""Rows whose values look up other entities, written set-based: one SELECT joins a VALUES list of the rows (the
looked-up fields in place of each lookup) to the looked-up tables, instead of one scalar subquery per lookup.

A cell of a row is SQL text (a ``str``: a rendered literal) or a lookup reference (``Target.lookup(field=value, ...)``). A
lookup that matches no row gives NULL and one that matches several rows fails the statement, as the scalar
subquery it replaces did.
"""

from __future__ import annotations

from typing import Any

from .loader_helpers import quote_identifier, sql_literal, sql_string_literal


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


def _joined_select(cell_rows: list, names: list) -> str:
    """The SELECT of rows of one shape, its output columns named ``names``."""
    first = cell_rows[0]
    value_columns: list = []
    outputs: list = []
    joins: list = []
    for position, cell in enumerate(first):
        if isinstance(cell, str):
            column = f"__c{position}"
            value_columns.append(column)
            outputs.append(f"__v.{column}")
            continue
        target = cell.concept
        fields = list(cell.lookup_fields)
        columns = [f"__c{position}_{index}" for index in range(len(fields))]
        value_columns.extend(columns)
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
    return (f"SELECT {selected} FROM ({_values_list(cell_rows)}) AS __v({', '.join(value_columns)})"
            + "".join(joins))


def rows_by_shape(cell_rows: list) -> list:
    """The rows grouped by where their lookups point, in the order each group first appears."""
    groups: dict = {}
    for cells in cell_rows:
        groups.setdefault(_row_shape(cells), []).append(cells)
    return list(groups.values())


def rows_sql(cell_rows: list, names: list) -> str:
    """Rows of one shape as SQL an INSERT can take: a plain VALUES list when no cell looks anything up."""
    if all(shape is None for shape in _row_shape(cell_rows[0])):
        return _values_list(cell_rows)
    return _joined_select(cell_rows, names)


__all__ = ["rows_by_shape", "rows_sql"]
