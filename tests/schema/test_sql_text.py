import datetime
import decimal
import uuid

import duckdb
import numpy as np
import pandas as pd
import pytest

from veldra_duckdb.loader_helpers import (
    RenderedSQL,
    as_host_scalar,
    lookup_condition,
    quote_identifier,
    sql_literal,
    sql_string_literal,
    validate_sql_type_name,
)


@pytest.mark.parametrize(("name", "expected"), [
    ("id", '"id"'),
    ("Order Items", '"Order Items"'),
    ('say "hi"', '"say ""hi"""'),
    ('"already"', '"""already"""'),
    ("a.b", '"a.b"'),
    (42, '"42"'),
    ("", '""'),
])
def test_quote_identifier(name, expected):
    assert quote_identifier(name) == expected


def test_quoted_identifier_round_trips_through_duckdb():
    con = duckdb.connect()
    awkward = 'we"ird; DROP TABLE x; --.col'
    con.execute(f"CREATE TABLE {quote_identifier(awkward)} ({quote_identifier(awkward)} INTEGER)")
    assert con.execute("SELECT table_name, column_name FROM duckdb_columns() WHERE NOT internal").fetchall() == [(awkward, awkward)]


@pytest.mark.parametrize(("value", "expected"), [
    ("it's", "'it''s'"),
    (None, "'None'"),
    (7, "'7'"),
    ("''", "''''''"),
])
def test_sql_string_literal(value, expected):
    assert sql_string_literal(value) == expected


UTC_PLUS_2 = datetime.timezone(datetime.timedelta(hours=2))


@pytest.mark.parametrize(("value", "expected"), [
    (None, "NULL"),
    (float("nan"), "NULL"),
    (np.float64("nan"), "NULL"),
    (pd.NA, "NULL"),
    (pd.NaT, "NULL"),
    (np.datetime64("NaT"), "NULL"),
    (True, "TRUE"),
    (False, "FALSE"),
    (np.bool_(True), "TRUE"),
    (42, "42"),
    (-7, "-7"),
    (np.int64(5), "5"),
    (1.5, "1.5e0"),
    (1e20, "1e+20"),
    (-0.0, "-0.0e0"),
    (float("inf"), "'inf'"),
    (float("-inf"), "'-inf'"),
    (np.float64("-inf"), "'-inf'"),
    ("0", "'0'"),
    (RenderedSQL("x"), "'x'"),
    ("o'k", "'o''k'"),
    (datetime.date(2020, 1, 2), "'2020-01-02'"),
    (datetime.datetime(2020, 1, 2, 3, 4, 5), "'2020-01-02 03:04:05'"),
    (datetime.datetime(2020, 1, 1, 12, tzinfo=UTC_PLUS_2), "'2020-01-01 10:00:00'"),
    (pd.Timestamp("2020-01-01 12:00", tz=UTC_PLUS_2), "'2020-01-01 10:00:00'"),
    (datetime.time(3, 4), "'03:04:00'"),
    (decimal.Decimal("1.50"), "'1.50'"),
    (uuid.UUID(int=1), "'00000000-0000-0000-0000-000000000001'"),
    (np.datetime64("2020-01-01T00:00:00.000000001", "ns"), "'2020-01-01T00:00:00.000000001'"),
    (np.array(3), "3"),
])
def test_sql_literal(value, expected):
    rendered = sql_literal(value)
    assert rendered == expected
    assert type(rendered) is str


@pytest.mark.parametrize(("value", "sql_type"), [
    (float("inf"), "DOUBLE"),
    (float("-inf"), "DOUBLE"),
    (datetime.datetime(2020, 1, 1, 12, tzinfo=UTC_PLUS_2), "TIMESTAMP"),
    (datetime.date(2020, 1, 2), "DATE"),
    (decimal.Decimal("1.50"), "DECIMAL(10,2)"),
    (bytes(range(256)), "BLOB"),
    (b"", "BLOB"),
])
def test_sql_literal_reads_back_as_the_same_value(value, sql_type):
    stored = duckdb.connect().execute(f"SELECT CAST({sql_literal(value)} AS {sql_type})").fetchone()[0]
    if isinstance(value, datetime.datetime):
        value = value.astimezone(datetime.UTC).replace(tzinfo=None)
    assert stored == value


def test_float_literals_read_back_as_the_same_double():
    import random

    rng = random.Random(7)
    values = [rng.random() * 10 ** rng.randint(-6, 15) for _ in range(400)] + [0.1 + 0.2, 1 / 3, -2 / 3 * 1e10]
    con = duckdb.connect()
    rendered = ", ".join(f"({sql_literal(value)})" for value in values)
    stored = [row[0] for row in con.execute(f"SELECT CAST(x AS DOUBLE) FROM (VALUES {rendered}) t(x)").fetchall()]
    assert [index for index, (got, value) in enumerate(zip(stored, values)) if got != value] == []


@pytest.mark.parametrize(("value", "expected"), [
    (np.int64(3), 3),
    (np.float32(0.5), 0.5),
    (np.str_("s"), "s"),
    (np.array(7), 7),
    (np.nan, None),
    (pd.NaT, None),
    ("text", "text"),
])
def test_as_host_scalar(value, expected):
    result = as_host_scalar(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value", [
    np.array([1, 2]),
    np.datetime64("2020-01-01T00:00:00.000000001", "ns"),
    np.timedelta64(5, "ns"),
])
def test_as_host_scalar_leaves_arrays_and_numpy_temporals_alone(value):
    assert as_host_scalar(value) is value


@pytest.mark.parametrize(("value", "expected"), [
    (None, '"f" IS NULL'),
    (float("nan"), '"f" IS NULL'),
    (pd.NA, '"f" IS NULL'),
    ("x", "\"f\" = 'x'"),
    (3, '"f" = 3'),
    (np.int64(3), '"f" = 3'),
    (True, '"f" = TRUE'),
])
def test_lookup_condition(value, expected):
    assert lookup_condition('"f"', value) == expected


@pytest.mark.parametrize("sql_type", [
    "VARCHAR", "DECIMAL(10,2)", "DECIMAL(38, 4)", "DOUBLE PRECISION", "TIMESTAMP WITH TIME ZONE",
    "DECIMAL()", "INT, VARCHAR", "TIMESTAMP_NS",
])
def test_validate_sql_type_name_accepts_plain_type_names(sql_type):
    assert validate_sql_type_name(sql_type, context="t.c") is sql_type


@pytest.mark.parametrize(("sql_type", "message"), [
    ("", "invalid t.c: sql_type must be a non-empty string, got ''"),
    (None, "invalid t.c: sql_type must be a non-empty string, got None"),
    (5, "invalid t.c: sql_type must be a non-empty string, got 5"),
    ("INT; DROP TABLE x", "invalid t.c \"INT; DROP TABLE x\": disallowed character ';'"),
    ("ENUM('a')", "invalid t.c \"ENUM('a')\": disallowed character \"'\""),
    ("VARCHAR[]", "invalid t.c \"VARCHAR[]\": disallowed character '['"),
    ("VARCHAR(10) ", 'invalid t.c "VARCHAR(10) "'),
    ("STRUCT(a INT)", 'invalid t.c "STRUCT(a INT)"'),
    ("DECIMAL(10", 'invalid t.c "DECIMAL(10"'),
    ("A)B(1)", 'invalid t.c "A)B(1)"'),
    ("DECIMAL(1)(2)", 'invalid t.c "DECIMAL(1)(2)"'),
])
def test_validate_sql_type_name_refusals(sql_type, message):
    with pytest.raises(ValueError) as err:
        validate_sql_type_name(sql_type, context="t.c")
    assert str(err.value) == message


def test_validate_sql_type_name_default_context():
    with pytest.raises(ValueError, match=r"^invalid type: "):
        validate_sql_type_name("")
