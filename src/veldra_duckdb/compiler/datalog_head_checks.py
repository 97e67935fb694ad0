"""Refusals of rule rows that cannot be stored as derived: two different values for one key of a relation that holds
one (a member's value, a link's value field, a created entity's stated fields), and a fraction for an integer column.
Either refuses the whole evaluation before anything is written."""

from __future__ import annotations

from typing import Any

import duckdb

from ..loader_helpers import quote_identifier, sql_string_literal
from ..loader_whole_numbers import INTEGER_TYPES

_FRACTION_PHRASE = "which is not a whole number"
_DUCKDB_PREFIX = "Invalid Input Error: "


def head_label(head: Any, column: str) -> str:
    """The name a head's column goes by in messages: "<Concept>.<member>" for a member, else "<table>.<column>"."""
    member = head.member
    if member is not None and column == head.columns[-1]:
        concept = getattr(member, "source_concept_name", None)
        name = getattr(member, "name", column)
        return f"{concept}.{name}" if concept else str(name)
    return f"{head.table}.{column}"


def _fraction_message(rule: str, label: str, sql_type: str) -> tuple:
    """The refusal of a fraction for an integer column, in two parts around the value."""
    return (f"Rule {rule} gives {label} the value ", f", {_FRACTION_PHRASE}; {label} holds {sql_type} values, so the "
            "evaluation was refused and nothing was written. Round the value in the rule (round, floor or ceil) or "
            "declare the member Float.")


def whole_number_cast(value_sql: str, sql_type: str, label: str, rule: str) -> str:
    """``value_sql`` cast to the integer type ``sql_type``, failing the statement on a value with a fraction instead
    of rounding it (DuckDB's cast rounds 2.5 to 3)."""
    as_double = f"TRY_CAST({value_sql} AS DOUBLE)"
    before, after = _fraction_message(rule, label, sql_type)
    return (f"CASE WHEN {value_sql} IS NULL OR {as_double} IS NULL OR {as_double} = trunc({as_double}) "
            f"THEN CAST({value_sql} AS {sql_type}) ELSE error({sql_string_literal(before)} || "
            f"CAST({value_sql} AS VARCHAR) || {sql_string_literal(after)}) END")


def refuse_fractions(con: Any, table: str, column: str, sql_type: str, label: str, rules: str) -> None:
    """Refuse when the values in ``column`` of the working table ``table`` (not yet written) hold a fraction."""
    col = quote_identifier(column)
    found = con.execute(f"SELECT {col} FROM {quote_identifier(table)} WHERE TRY_CAST({col} AS DOUBLE) <> "
                        f"trunc(TRY_CAST({col} AS DOUBLE)) LIMIT 1").fetchall()
    if len(found) > 0:
        before, after = _fraction_message(rules, label, sql_type)
        raise ValueError(f"{before}{found[0][0]}{after}")


def as_refusal(exc: Exception) -> Exception:
    """A whole-number refusal raised inside a statement as the ``ValueError`` it stands for; other errors as they
    are."""
    text = str(exc)
    if isinstance(exc, duckdb.InvalidInputException) and _FRACTION_PHRASE in text:
        return ValueError(text.removeprefix(_DUCKDB_PREFIX))
    return exc


def value_columns(head: Any) -> list:
    """The columns a head fills beyond its keys: one value per key."""
    return [c for c in head.columns if c not in head.key_columns]


def refuse_two_values(con: Any, head: Any, rows_sql: str, derived_sql: Any = None) -> None:
    """Refuse the rows ``rows_sql`` (columns named as the head's) when two of them, or one of them and a row of
    ``derived_sql`` (rows derived earlier in the same evaluation), give one key different values. A NULL value is
    no value for a member (another rule may give it) but a value of its own for a link or an entity."""
    values = value_columns(head)
    if len(values) == 0:
        return
    keys = ", ".join(quote_identifier(k) for k in head.key_columns)
    present = " AND ".join(f"{quote_identifier(k)} IS NOT NULL" for k in head.key_columns)
    if head.kind == "value":
        distinct = f"count(DISTINCT {quote_identifier(values[0])})"
    else:
        distinct = f"count(DISTINCT ROW({', '.join(quote_identifier(v) for v in values)}))"
    listed = ", ".join(quote_identifier(c) for c in head.columns)
    source = rows_sql if derived_sql is None else f"SELECT {listed} FROM ({rows_sql}) UNION ALL {derived_sql}"
    source = f"SELECT {listed} FROM ({source}) AS vesk_rows WHERE {present}"
    found = con.execute(f"SELECT {keys} FROM ({source}) AS vesk_keyed GROUP BY {keys} HAVING {distinct} > 1 "
                        f"ORDER BY {keys} LIMIT 1").fetchall()
    if len(found) == 0:
        return
    key = found[0]
    match = " AND ".join(f"{quote_identifier(k)} = ?" for k in head.key_columns)
    value_list = ", ".join(quote_identifier(v) for v in values)
    shown = con.execute(f"SELECT DISTINCT {value_list} FROM ({source}) AS vesk_keyed WHERE {match} "
                        f"ORDER BY {value_list} NULLS FIRST LIMIT 2", list(key)).fetchall()
    raise ValueError(_two_values_message(head, values, key, shown))


def _two_values_message(head: Any, values: list, key: tuple, shown: list) -> str:
    key_text = ", ".join(repr(k) for k in key)
    if head.kind == "value":
        label = head_label(head, values[0])
        first, second = (repr(row[0]) for row in shown[:2])
        return (f"Rules derive two values of '{label}' for the entity with key {key_text}: {first} and {second}. A "
                "member holds one value per entity, so the evaluation was refused and nothing was written; make the "
                "rules' conditions exclusive, or give the member a semiring that combines its values (for example "
                "`member.semiring = TROPICAL` keeps the least).")
    fields = ", ".join(values)
    first, second = (repr(row[0] if len(row) == 1 else tuple(row)) for row in shown[:2])
    if len(getattr(head.member, "extra_primitive_roles", None) or ()) > 0 and \
            getattr(head.member, "is_primitive_valued", False) is True:
        label = head_label(head, values[0])
        return (f"Two values of '{label}' for the entity with key {key[0]!r} and index {tuple(key[1:])!r}: {first} and "
                f"{second} (a rule derives one; the other is derived too or was stated). The member holds one value "
                "per entity and index, so the evaluation was refused and nothing was written; make the rules' "
                "conditions exclusive, or take the stated value away.")
    what = "link" if head.kind == "set" else "entity"
    return (f"Rules derive two versions of the {what} with key {key_text} in '{head.table}' that differ in "
            f"{fields}: {first} and {second}. One {what} holds one value of each, so the evaluation was refused and "
            "nothing was written; make the rules' conditions exclusive.")
