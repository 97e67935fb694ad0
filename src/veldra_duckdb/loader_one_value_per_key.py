"""The loaders' refusal of one load that gives one entity two values of a member.

A member holds one value per entity. A frame (or the creations of one define) naming one key twice with two
different values of a member would leave whichever row the database met last, so the load is refused, naming the key,
the member and two of the values, before anything is written. A key repeated with the same values loads once. A
missing value beside a value counts as a second value: the rows disagree on what the entity holds.
"""

from __future__ import annotations

from typing import Any

from .loader_helpers import RenderedValue, quote_identifier


def _two_values_message(subject: str, member: str, key_text: str, first: Any, second: Any) -> str:
    shown = " and ".join("a missing value" if value is None else repr(value) for value in (first, second))
    return (f"{subject}.{member} holds one value per entity, but the load gives {subject} {key_text} two values "
            f"({shown}); nothing was written. Give each key one value, for example by dropping the repeated rows "
            "of the frame (frame.drop_duplicates(...)).")


def _key_text(names: list, values: Any) -> str:
    return ", ".join(f"{name}={value!r}" for name, value in zip(names, values))


def _disagree(column: str) -> str:
    return (f"(count(DISTINCT __new.{column}) > 1 OR "
            f"(count(__new.{column}) > 0 AND count(__new.{column}) < count(*)))")


def refuse_two_values_per_key(model: Any, subject: str, keys: list, columns: list, members: list, rows: str) -> None:
    """Raise ValueError when the rows ``rows`` gives (one value per name of ``columns``) hold one key of ``keys`` with
    two values of another column; ``members`` names the member each column stores."""
    valued = [(column, member) for column, member in zip(columns, members) if str(column) not in keys]
    if len(keys) == 0 or len(valued) == 0 or not set(keys) <= {str(column) for column in columns}:
        return
    listed = ", ".join(quote_identifier(column) for column in columns)
    quoted_keys = [f"__new.{quote_identifier(key)}" for key in keys]
    flags = [_disagree(quote_identifier(column)) for column, _ in valued]
    shown = [f"min(__new.{quote_identifier(c)}), max(__new.{quote_identifier(c)}), "
             f"count(__new.{quote_identifier(c)}) < count(*)" for c, _ in valued]
    found = model.con.execute(
        f"SELECT {', '.join(quoted_keys)}, {', '.join(flags)}, {', '.join(shown)} FROM ({rows}) AS __new({listed}) "
        f"GROUP BY {', '.join(quoted_keys)} HAVING {' OR '.join(flags)} LIMIT 1").fetchall()
    if len(found) == 0:
        return
    row = found[0]
    key_values, flag_values, rest = row[:len(keys)], row[len(keys):len(keys) + len(valued)], row[len(keys) + len(valued):]
    place = next(index for index, flag in enumerate(flag_values) if flag is True)
    low, high, some_missing = rest[3 * place:3 * place + 3]
    first, second = (None, low) if some_missing is True and low == high else (low, high)
    raise ValueError(_two_values_message(subject, valued[place][1], _key_text(keys, key_values), first, second))


def refuse_two_member_values_per_key(model: Any, subject: str, member: str, key: str, view: str, key_sql: str,
                                     value_sql: str) -> None:
    """Raise ValueError when the frame ``view`` gives one key (the expression ``key_sql`` over its rows) two values
    (``value_sql``) of ``member``; rows without a key name no entity."""
    flag = (f"(count(DISTINCT {value_sql}) > 1 OR "
            f"(count({value_sql}) > 0 AND count({value_sql}) < count(*)))")
    found = model.con.execute(
        f"SELECT {key_sql}, min({value_sql}), max({value_sql}), count({value_sql}) < count(*) FROM {view} "
        f"WHERE ({key_sql}) IS NOT NULL GROUP BY {key_sql} HAVING {flag} LIMIT 1").fetchall()
    if len(found) == 0:
        return
    key_value, low, high, some_missing = found[0]
    first, second = (None, low) if some_missing is True and low == high else (low, high)
    raise ValueError(_two_values_message(subject, member, _key_text([key], [key_value]), first, second))


def _same_value(first: Any, second: Any) -> bool:
    if str(first) == str(second):
        return True
    if not (isinstance(first, RenderedValue) and isinstance(second, RenderedValue)):
        return False
    try:
        return bool(first.value == second.value) and first.value is not None and second.value is not None
    except (TypeError, ValueError):
        return False


def _key_of(cells: list) -> tuple:
    """The key the cells name, by value (1 and 1.0 are one key), by their SQL text when a value cannot be hashed."""
    try:
        key = tuple(cell.value for cell in cells)
        hash(key)
        return key
    except TypeError:
        return tuple(str(cell) for cell in cells)


def refuse_two_values_in_rows(subject: str, keys: list, rows: list, member_of: Any) -> None:
    """Raise ValueError when two queued literal rows (column to cell) give one key two values of a member;
    ``member_of`` names the member a column stores. A row whose key is not a plain value is not compared."""
    seen: dict = {}
    for row in rows:
        key_cells = [row.get(key) for key in keys]
        if len(keys) == 0 or not all(isinstance(cell, RenderedValue) for cell in key_cells):
            continue
        key = _key_of(key_cells)
        stated = seen.setdefault(key, {})
        for column, cell in row.items():
            if str(column) in keys or not isinstance(cell, RenderedValue):
                continue
            earlier = stated.setdefault(column, cell)
            if not _same_value(earlier, cell):
                raise ValueError(_two_values_message(subject, member_of(column),
                                                     _key_text(keys, [c.value for c in key_cells]),
                                                     earlier.value, cell.value))


def _stored_types(model: Any, concept: Any) -> dict:
    """The SQL type of each column an entity of ``concept`` is stored in, by lower-cased column name."""
    from .inherited_storage import row_sharing_ancestors
    from .loader_lookup_rows import column_types

    types: dict = {}
    for holder in [concept, *row_sharing_ancestors(concept)]:
        for column, sql_type in column_types(model, holder.table_name).items():
            types.setdefault(column, sql_type)
    return types


def refuse_two_values_across_selects(model: Any, concept: Any, selects: list, member_of: Any) -> None:
    """Raise ValueError when the rows of several SELECTs of one load (each a (columns, their SQL expressions, FROM
    clause or "") triple) give one key of ``concept`` two values of a member; ``member_of`` names the member a column
    stores. Each member is compared over the SELECTs that state it, its values read as the type that stores it."""
    keys = [str(key) for key in concept.get_identity_scheme()]
    keyed = [(dict(zip([str(c) for c in columns], exprs)), source) for columns, exprs, source in selects
             if len(keys) > 0 and set(keys) <= {str(column) for column in columns}]
    if len(keyed) < 2:
        return
    types = _stored_types(model, concept)

    def typed(column: str, expr: str) -> str:
        sql_type = types.get(column.lower())
        return expr if sql_type is None else f"CAST({expr} AS {sql_type})"

    valued = [column for stated, _ in keyed for column in stated if column not in keys]
    for column in dict.fromkeys(valued):
        stating = [(stated, source) for stated, source in keyed if column in stated]
        if len(stating) < 2:
            continue
        union = " UNION ALL ".join(
            f"SELECT {', '.join(typed(c, stated[c]) for c in [*keys, column])}{source}"
            for stated, source in stating)
        refuse_two_values_per_key(model, concept._concept_name, keys, [*keys, column],
                                  [*keys, member_of(column)], union)
