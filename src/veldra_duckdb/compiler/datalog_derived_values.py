"""Which values of a member column the rules wrote, and which a user stated.

A member that rules give values to keeps the values a user stated in the same column. Beside the column a record
table, "vesk_rule_valued_<table>__<column>", holds the keys whose stored value rule evaluation wrote, each with the
value the user had stated for it (NULL when none): a semiring may fold a stated value with derived ones into a value
of neither. The stated values of a column are therefore its values at keys not recorded, and the recorded stated
values. Evaluation reads them as given facts, folds them with what the rules derive, and records anew the keys whose
value is no longer the stated one; when the rules stop writing the column, each recorded key gets its stated value
back.
"""

from __future__ import annotations

from typing import Any

from ..loader_helpers import quote_identifier

VALUE_RECORD_PREFIX = "vesk_rule_valued_"
STATED = "vesk_stated"


def value_record(table: str, column: str) -> str:
    """The unquoted name of the table recording the rule-written values of ``table.column``."""
    return f"{VALUE_RECORD_PREFIX}{table}__{column}"


def _match(columns: list, left: str, right: str) -> str:
    return " AND ".join(f"{left}.{quote_identifier(c)} IS NOT DISTINCT FROM {right}.{quote_identifier(c)}"
                        for c in columns)


def ensure_value_record(con: Any, table: str, keys: list, column: str, written_before: bool = False) -> str:
    """The quoted record of ``table.column``, created when missing (typed like the keys and the column): empty, or,
    for a column rules wrote before values were recorded (``written_before``), holding every key with a value, none
    of them stated."""
    record = quote_identifier(value_record(table, column))
    if record_keys(con, table, column) is not None:
        return record
    cols = ", ".join(quote_identifier(k) for k in keys)
    col = quote_identifier(column)
    rows = f"WHERE {col} IS NOT NULL" if written_before else "LIMIT 0"
    con.execute(f"CREATE TABLE {record} AS SELECT {cols}, CASE WHEN false THEN {col} END AS {STATED} "
                f"FROM {quote_identifier(table)} {rows}")
    return record


def stated_values_sql(table: str, keys: list, column: str) -> str:
    """The keys and stated values (column ``v``) of ``table.column`` (its record must exist)."""
    real, record = quote_identifier(table), quote_identifier(value_record(table, column))
    key_list = ", ".join(f"t.{quote_identifier(k)}" for k in keys)
    col = quote_identifier(column)
    return (f"SELECT {key_list}, t.{col} AS v FROM {real} AS t WHERE t.{col} IS NOT NULL AND NOT EXISTS "
            f"(SELECT 1 FROM {record} AS d WHERE {_match(keys, 'd', 't')}) UNION ALL "
            f"SELECT {key_list}, d.{STATED} AS v FROM {real} AS t JOIN {record} AS d ON {_match(keys, 'd', 't')} "
            f"WHERE d.{STATED} IS NOT NULL")


def record_values(con: Any, table: str, keys: list, column: str, copy: str, stated: str) -> None:
    """Record, from the evaluated ``copy`` of the table and the ``stated`` values it started from (temporary tables),
    the keys whose value the rules wrote: a value that is not the stated one."""
    record = quote_identifier(value_record(table, column))
    col = quote_identifier(column)
    key_list = ", ".join(f"c.{quote_identifier(k)}" for k in keys)
    con.execute(f"DELETE FROM {record}")
    con.execute(f"INSERT INTO {record} SELECT {key_list}, s.v FROM {quote_identifier(copy)} AS c LEFT JOIN "
                f"{quote_identifier(stated)} AS s ON {_match(keys, 's', 'c')} WHERE c.{col} IS NOT NULL AND "
                f"c.{col} IS DISTINCT FROM s.v")


def record_all_values(con: Any, table: str, keys: list, column: str) -> None:
    """Record every value of ``table.column`` as the rules' (a column an incremental view keeps, which it takes only
    while no value in it is stated)."""
    record = ensure_value_record(con, table, keys, column)
    col = quote_identifier(column)
    key_list = ", ".join(quote_identifier(k) for k in keys)
    con.execute(f"DELETE FROM {record}")
    con.execute(f"INSERT INTO {record} SELECT {key_list}, NULL FROM {quote_identifier(table)} WHERE {col} IS NOT NULL")


def record_keys(con: Any, table: str, column: str) -> Any:
    """The key columns of the record of ``table.column``, or None when it has no record."""
    names = [row[0] for row in con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND schema_name = current_schema() "
        "ORDER BY column_index", [value_record(table, column)]).fetchall()]
    if len(names) == 0:
        return None
    return [name for name in names if name != STATED]


def records_keys(con: Any, table_columns: list) -> dict:
    """{(table, column): key columns} of those of ``table_columns`` that have a record, read in one look at the
    catalog."""
    names = {value_record(table, column): (table, column) for table, column in table_columns}
    if len(names) == 0:
        return {}
    found: dict = {}
    for record, column in con.execute(
            "SELECT table_name, column_name FROM duckdb_columns() WHERE table_name IN (SELECT unnest(?)) AND "
            "schema_name = current_schema() ORDER BY table_name, column_index", [sorted(names)]).fetchall():
        if column != STATED and record in names:
            found.setdefault(names[record], []).append(column)
    return found


def has_value_record(con: Any, table: str, column: str) -> bool:
    return record_keys(con, table, column) is not None


def restore_stated(con: Any, table: str, column: str, drop: bool) -> bool:
    """Give every recorded key of ``table.column`` its stated value back (none when none was stated) and empty the
    record (or drop it, with ``drop``). False when the column has no record."""
    keys = record_keys(con, table, column)
    if keys is None:
        return False
    record, col = quote_identifier(value_record(table, column)), quote_identifier(column)
    held = con.execute(f"SELECT count(*) FROM (SELECT 1 FROM {record} LIMIT 1)").fetchone()[0] > 0
    if held:
        con.execute(f"UPDATE {quote_identifier(table)} AS t SET {col} = d.{STATED} FROM {record} AS d WHERE "
                    f"{_match(keys, 'd', 't')} AND t.{col} IS DISTINCT FROM d.{STATED}")
    if drop:
        con.execute(f"DROP TABLE {record}")
    elif held:
        con.execute(f"DELETE FROM {record}")
    return True


def holds_stated_values(con: Any, table: str, keys: list, column: str, written_before: bool = False) -> bool:
    """Whether ``table.column`` holds a value a user stated (its record is made when missing)."""
    ensure_value_record(con, table, keys, column, written_before)
    return con.execute(f"SELECT EXISTS ({stated_values_sql(table, keys, column)})").fetchone()[0]


def hold_stated(con: Any, table: str, column: str) -> None:
    """Before a write that changes ``table.column`` in place: record every key not recorded yet with its value as
    the stated one, so that what the write puts there is not taken for a stated value (the next evaluation
    computes the column again from the stated values)."""
    keys = record_keys(con, table, column)
    if keys is None:
        return
    record, col = quote_identifier(value_record(table, column)), quote_identifier(column)
    key_list = ", ".join(f"t.{quote_identifier(k)}" for k in keys)
    con.execute(f"INSERT INTO {record} SELECT {key_list}, t.{col} FROM {quote_identifier(table)} AS t WHERE NOT EXISTS "
                f"(SELECT 1 FROM {record} AS d WHERE {_match(keys, 'd', 't')})")
