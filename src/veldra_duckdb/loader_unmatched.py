"""Lookups that name no entity, found before a load writes and refused in words.

A ``Target.lookup(...)`` that matches no row would store its link as NULL (a foreign key), point a bridge row at
nothing, or leave the fact unwritten, each without a word. The loaders ask here first; the refusal says how many
facts are at fault and which values they look up. A lookup whose values are all missing names no entity on
purpose (no link) and is not refused.
"""

from __future__ import annotations

from typing import Any

from .loader_helpers import as_host_scalar, is_column_reference, is_lookup, quote_identifier, sql_literal

_SHOWN = 5
_SAME_VALUE = "IS NOT DISTINCT FROM"


def _value_sql(value: Any) -> tuple:
    """(SQL of a looked-up value over the row alias ``__v``, how it is compared): a frame column, or a literal."""
    import pandas as pd

    if is_column_reference(value) or isinstance(value, pd.Series):
        return (None, "=") if value.name is None else (f"__v.{quote_identifier(value.name)}", "=")
    return sql_literal(value), _SAME_VALUE


def unmatched_rows(model: Any, source_sql: str, target: Any, pairs: list) -> tuple[int, list]:
    """(how many rows of ``source_sql`` look up no row of ``target``, the first five distinct looked-up values).

    ``source_sql`` is a FROM item aliased ``__v``; ``pairs`` holds (target field, SQL of the looked-up value over
    ``__v``, comparison). A row whose looked-up values are all missing is not counted.
    """
    from .inherited_rows import lookup_rows_sql

    rows = lookup_rows_sql(target, [field for field, _, _ in pairs], "__t")
    present = " OR ".join(f"({value}) IS NOT NULL" for _, value, _ in pairs)
    matched = " AND ".join(f"__t.{quote_identifier(field)} {op} ({value})" for field, value, op in pairs)
    looked_up = ", ".join(f"({value}) AS __f{index}" for index, (_, value, _) in enumerate(pairs))
    columns = ", ".join(f"__f{index}" for index in range(len(pairs)))
    rows = model.con.execute(
        f"SELECT sum(__n) OVER () AS __total, {columns} FROM (SELECT {looked_up}, count(*) AS __n FROM {source_sql} "
        f"WHERE ({present}) AND NOT EXISTS (SELECT 1 FROM {rows} WHERE {matched}) GROUP BY ALL) "
        f"ORDER BY {columns} LIMIT {_SHOWN}"
    ).fetchall()
    if len(rows) == 0:
        return 0, []
    return int(rows[0][0]), [tuple(row[1:]) for row in rows]


def refuse_unmatched(subject: str, member_name: Any, target: Any, fields: list, count: int, total: int,
                     shown: list, noun: str) -> None:
    """Raise the refusal of ``count`` of ``total`` facts whose lookup of ``target`` by ``fields`` finds nothing."""
    name = target._concept_name
    values = ", ".join(_shown_values(fields, row) for row in shown)
    more = "" if count <= len(shown) else ", ..."
    how_many = "" if total == 1 else f" for {count} of {total} {noun}"
    raise ValueError(
        f"{subject}: {name}.lookup({', '.join(f'{field}=...' for field in fields)}) for {str(member_name)!r} "
        f"matches no {name}{how_many} ({values}{more}). Nothing was written -- create those {name} "
        "entities first (a lookup finds the entities stored before the define, not those it creates), correct the "
        "values, or give None where no link is meant."
    )


def _shown_values(fields: list, row: tuple) -> str:
    if len(fields) == 1:
        return f"{fields[0]}={as_host_scalar(row[0])!r}"
    return "(" + ", ".join(f"{field}={as_host_scalar(value)!r}" for field, value in zip(fields, row)) + ")"


def refuse_unmatched_frame_lookup(model: Any, end: Any, source_sql: str, subject: str, member_name: Any) -> None:
    """Refuse the rows of a frame or table (``source_sql``, aliased ``__v``) whose lookup ``end`` finds nothing."""
    fields = list(end.lookup_fields)
    pairs = [(field, *_value_sql(value)) for field, value in end.lookup_fields.items()]
    if any(value is None for _, value, _ in pairs):
        return  # an unnamed series has no column of its own to read the values from
    count, shown = unmatched_rows(model, source_sql, end.concept, pairs)
    if count == 0:
        return
    total = model.con.execute(f"SELECT count(*) FROM {source_sql}").fetchone()[0]
    refuse_unmatched(subject, member_name, end.concept, fields, count, total, shown, "rows")


def refuse_unmatched_frame_ends(model: Any, ends: Any, view: str, subject: str, member_name: Any) -> None:
    """Refuse the rows of the frame or table ``view`` whose lookup at any of a fact's ``ends`` finds nothing; ends
    that are no lookup pass."""
    for end in ends:
        if is_lookup(end):
            refuse_unmatched_frame_lookup(model, end, f"{view} AS __v", subject, member_name)


def refuse_unmatched_literal_lookup(model: Any, end: Any, subject: str, member_name: Any) -> None:
    """Refuse a lookup of literal values that finds nothing; one whose values are all missing passes."""
    values = [as_host_scalar(value) for value in end.lookup_fields.values()]
    if all(value is None for value in values):
        return
    pairs = [(field, sql_literal(value), _SAME_VALUE) for field, value in end.lookup_fields.items()]
    count, shown = unmatched_rows(model, "(SELECT 1) AS __v", end.concept, pairs)
    if count > 0:
        refuse_unmatched(subject, member_name, end.concept, list(end.lookup_fields), count, 1, shown, "facts")
