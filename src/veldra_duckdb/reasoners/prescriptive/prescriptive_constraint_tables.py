"""The tables of a problem's constraints when a write-back fails on them: one dropped by hand is made again, and a
key the table's column cannot hold is named in the refusal; before it, a key an integer column would change."""

import re
from typing import Any

from ...composite_key import split_composite_key
from ...loader_helpers import quote_identifier, validate_sql_type_name


def rebuild_missing_constraint_tables(con: Any, problem: Any) -> bool:
    """Make again, empty and with their result columns, the constraints' tables that no longer exist (dropped with
    SQL since they were declared); returns whether any was made. The caller has rolled its transaction back."""
    from ...concept_schema import _create_table_sql, _note_created_table
    from ...read_only_database import database_is_read_only
    from .prescriptive_constraint import RESULT_COLUMNS

    if database_is_read_only(problem.model):
        return False
    present = {str(row[0]).lower() for row in con.execute(
        "SELECT table_name FROM information_schema.tables WHERE table_catalog = current_database() "
        "AND table_schema = current_schema()").fetchall()}
    made = False
    for constraint in problem.constraints:
        if constraint.table_name.lower() in present:
            continue
        identity = constraint.get_identity_scheme()
        con.execute(_create_table_sql(constraint, identity, dict(RESULT_COLUMNS)))
        _note_created_table(constraint, identity, dict(RESULT_COLUMNS))
        present.add(constraint.table_name.lower())
        made = True
    return made


def refuse_keys_that_do_not_fit(con: Any, problem: Any, fold: Any, error: Exception) -> None:
    """After a failed write-back: raise a ValueError naming the first key of a constraint's row that the column of
    its `keyed_by` name cannot hold (the name, its type and the value); return when every key fits."""
    for constraint in problem.constraints:
        names = list(constraint.keyed_by)
        keys = [key for key in fold.constraint_solved.get(constraint.name, {}) if key != ""]
        if len(names) == 0 or len(keys) == 0:
            continue
        types = {str(name).lower(): str(kind) for name, kind in con.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE lower(table_name) = lower(?) "
            "AND table_catalog = current_database() AND table_schema = current_schema()",
            [constraint.table_name]).fetchall()}
        for position, name in enumerate(names):
            column_type = types.get(name.lower())
            if column_type is None:
                continue
            try:
                validate_sql_type_name(column_type)
            except ValueError:
                continue  # a nested type: DuckDB's own error stands
            if len(names) == 1:
                values = keys
            else:
                values = [parts[position] for parts in map(split_composite_key, keys) if len(parts) == len(names)]
            misfit = con.execute(
                f"SELECT v FROM unnest(CAST(? AS VARCHAR[])) AS t(v) WHERE v IS NOT NULL "
                f"AND TRY_CAST(v AS {column_type}) IS NULL LIMIT 1", [values]).fetchone()
            if misfit is None:
                continue
            declared = constraint.keyed_by[name]
            label = getattr(declared, "name", None) or getattr(declared, "__name__", None) or str(declared)
            raise ValueError(
                f"Constraint '{constraint.name}' is keyed by {name!r} of type {label} (a {column_type} column), but "
                f"its row key {misfit[0]!r} does not fit that type; declare keyed_by with the type of the keys the "
                "constraint reads. Nothing has been written.") from error


_INTEGER_TEXT = re.compile(r"-?(0|[1-9][0-9]*)")


def refuse_keys_an_integer_column_would_change(problem: Any, fold: Any) -> None:
    """Before a write-back: raise a ValueError naming the first row key of a constraint keyed by an Integer name that
    is not an integer's own text ('1.4', '01', ' 7', '0x10'): an integer column would store another key for it,
    which no longer names its row's entity or group, or two keys as one."""
    for constraint in problem.constraints:
        names = list(constraint.keyed_by)
        integers = [position for position, name in enumerate(names)
                    if getattr(constraint.keyed_by[name], "name", None) == "Integer"]
        if len(integers) == 0:
            continue
        for key in fold.constraint_solved.get(constraint.name, {}):
            if key == "":
                continue
            parts = split_composite_key(key)
            if len(parts) != len(names):
                continue  # refused by the write-back in its own words
            for position in integers:
                text = str(parts[position]) if parts[position] is not None else None
                if text is None or _INTEGER_TEXT.fullmatch(text) is not None or not any(c.isdigit() for c in text):
                    continue  # an integer's text, or none a number could be read from (refused after the write)
                raise ValueError(
                    f"Constraint '{constraint.name}' is keyed by {names[position]!r} of type Integer, but its row key "
                    f"{parts[position]!r} is not an integer as written, and an integer column would store another "
                    "key for it; declare keyed_by with the type of the keys the constraint reads. Nothing has been "
                    "written.")
