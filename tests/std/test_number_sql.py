import decimal
import uuid

from library_sql_support import Raises, Sql, check_cases, needs_render_tool

pytestmark = needs_render_tool

CASES = [
    ("cast", ["42", "INTEGER"], 42),
    ("cast", [Sql("DATE '2024-02-29'"), "VARCHAR"], "2024-02-29"),
    ("cast", ["x", "INTEGER"], Raises("Conversion Error")),
    ("cast", [Sql("NULL"), "BIGINT"], None),
    ("cast", ["1.5", "decimal(4, 2)"], decimal.Decimal("1.50")),
    ("cast", [1, "INTEGER); DROP TABLE t; --"], Raises("refuses the type name")),
    ("cast", [1, Sql("'INTEGER'")], Raises("must be a text constant")),
    ("try_cast", ["x", "INTEGER"], None),
    ("try_cast", ["no geometry", "GEOMETRY"], None),
    ("try_cast", ["POINT(1 2", "GEOMETRY"], None),
    ("try_cast", ["7", "SMALLINT"], 7),
    ("parse_uuid", ["12345678-1234-5678-1234-567812345678"], uuid.UUID("12345678-1234-5678-1234-567812345678")),
    ("parse_uuid", ["not-a-uuid"], None),
    ("uuid_to_string", [Sql("'12345678-1234-5678-1234-567812345678'::UUID")], "12345678-1234-5678-1234-567812345678"),
    ("float", [3], 3.0),
    ("float", ["2.5"], 2.5),
    ("parse_float", ["2.5e3"], 2500.0),
    ("parse_float", ["abc"], None),
    ("parse_float", [""], None),
    ("parse_int64", ["9223372036854775807"], 9223372036854775807),
    ("parse_int64", ["9223372036854775808"], None),
    ("parse_int64", ["twelve"], None),
    ("parse_int128", ["170141183460469231731687303715884105727"], 170141183460469231731687303715884105727),
    ("decimal", [Sql("3.14159"), 5, 2], decimal.Decimal("3.14")),
    ("decimal", [Sql("12345.6"), 5, 2], Raises("Conversion Error")),
    ("decimal", [1, 1.5, 2], Raises("integer constant")),
    ("parse_decimal", ["999.99", 10, 2], decimal.Decimal("999.99")),
    ("parse_decimal", ["abc", 10, 2], None),
    ("parse_decimal", ["99999999999", 10, 2], None),
    ("hash", [Sql("NULL")], Sql),
]


def test_number_functions_in_duckdb(con):
    check_cases(con, [case for case in CASES if case[2] is not Sql])


def test_hash_is_stable_and_tells_values_apart(con):
    from library_sql_support import render_calls

    (status_a, sql_a), (status_b, sql_b), (_, sql_a2) = render_calls(
        [("hash", ["abc"]), ("hash", ["abd"]), ("hash", ["abc"])]
    )
    assert status_a == status_b == "OK"
    a, b, a2 = con.execute(f"SELECT {sql_a}, {sql_b}, {sql_a2}").fetchone()
    assert a == a2 and a != b
