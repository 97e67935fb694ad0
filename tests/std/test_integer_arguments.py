"""Counts, widths, codes and indexes given as an Integer member, a Python int or an expression: the same answer as
DuckDB's own SQL on the same value. DuckDB takes these arguments as INTEGER, while an Integer member is a BIGINT.

Interval functions also take a count with a fraction (days(1.5) is a day and twelve hours), checked against the
interval worked out exactly in Python.
"""

import datetime as dt
import decimal
import random
import re
from fractions import Fraction

import pytest

from library_sql_support import Sql, allow_list_names, needs_render_tool, render_calls
from veldra_duckdb import Model, std
from veldra_duckdb.types import DateTime, Float, Integer, Number, String

pytestmark = needs_render_tool

_START = dt.datetime(2024, 1, 31, 10, 0)
_START_SQL = "TIMESTAMP '2024-01-31 10:00:00'"


def _bits(row):
    return std.numbers.cast(row.bits, "BIT")


def _text(value):
    return std.numbers.cast(value, "VARCHAR")


# (label, the call given the argument and the row, DuckDB's SQL of the call on the value, the values)
CASES = [
    ("round", lambda a, r: std.math.round(r.x, a), "round(1234.56789::DOUBLE, {v})", [0, 2, -2, 7]),
    ("lpad", lambda a, r: std.strings.lpad(r.s, a, "*"), "lpad('ab', {v}, '*')", [0, 1, 5]),
    ("rpad", lambda a, r: std.strings.rpad(r.s, a, "*"), "rpad('ab', {v}, '*')", [0, 1, 5]),
    ("chr", lambda a, r: std.strings.chr(a), "chr({v})", [65, 233, 8364, 128512]),
    ("factorial", lambda a, r: std.math.factorial(a), "factorial({v})", [0, 5, 20, 25]),
    ("get_bit", lambda a, r: std.bitstring_module.get_bit(_bits(r), a), "get_bit('10110'::BIT, {v})", [0, 1, 4]),
    ("set_bit index", lambda a, r: _text(std.bitstring_module.set_bit(_bits(r), a, 0)),
     "CAST(set_bit('10110'::BIT, {v}, 0) AS VARCHAR)", [0, 2, 4]),
    ("set_bit state", lambda a, r: _text(std.bitstring_module.set_bit(_bits(r), 1, a)),
     "CAST(set_bit('10110'::BIT, 1, {v}) AS VARCHAR)", [0, 1]),
    ("months", lambda a, r: r.ts + std.datetime.months(a), _START_SQL + " + to_months({v})", [1, -13]),
    ("microseconds", lambda a, r: r.ts + std.datetime.microseconds(a), _START_SQL + " + to_microseconds({v})",
     [5_000_000_000]),
]


_NARROW_INTEGERS = {"TINYINT", "SMALLINT", "INTEGER", "UTINYINT", "USMALLINT", "UINTEGER"}


def test_no_library_call_hands_duckdb_a_bigint_where_it_takes_only_integer(con):
    """Every allow-list row written as a plain DuckDB call: no argument of it may be one that every overload of the
    DuckDB function takes as INTEGER or narrower, since an Integer member (a BIGINT) would not bind there."""
    scalar = [name for name, kind in allow_list_names().items() if kind == "scalar"]
    calls = [(name, [Sql(f"a{k}") for k in range(arity)]) for name in scalar for arity in range(5)]
    signatures = {}
    for function, types in con.execute("SELECT function_name, parameter_types FROM duckdb_functions() "
                                       "WHERE function_type = 'scalar'").fetchall():
        signatures.setdefault((function.lower(), len(types)), []).append(types)
    narrow = []
    for (name, args), (status, sql) in zip(calls, render_calls(calls)):
        plain = re.fullmatch(r"(\w+)\((a\d(?:, a\d)*)?\)", sql) if status == "OK" else None
        if plain is None:
            continue
        for position in range(len(args)):
            taken = {types[position] for types in signatures.get((plain.group(1).lower(), len(args)), [])}
            if taken and taken <= _NARROW_INTEGERS:
                narrow.append(f"{name} argument {position + 1}: {plain.group(1)} takes only {sorted(taken)}")
    assert not narrow, "\n".join(narrow)


@pytest.fixture(scope="module")
def rows():
    model = Model()
    row = model.Concept("Row", identify_by={"id": Integer})
    row.k = model.Property(f"{row} has {Integer:k}")
    row.j = model.Property(f"{row} has {Integer:j}")
    row.x = model.Property(f"{row} has {Float:x}")
    row.s = model.Property(f"{row} has {String:s}")
    row.bits = model.Property(f"{row} has {String:bits}")
    row.ts = model.Property(f"{row} has {DateTime:ts}")
    row.f = model.Property(f"{row} has {Float:f}")
    row.d = model.Property(f"{row} has {Number.size(12, 4):d}")
    yield model, row
    model.con.close()


def _value(frame_value):
    value = frame_value.item() if hasattr(frame_value, "item") else frame_value
    if hasattr(value, "to_pydatetime"):
        value = value.to_pydatetime()
    return value


@pytest.mark.parametrize("label, call, oracle, values", CASES, ids=[case[0] for case in CASES])
def test_member_int_and_expression_give_duckdbs_answer(rows, label, call, oracle, values):
    model, row = rows
    model.con.execute("DELETE FROM row")
    model.con.execute(
        "INSERT INTO row (id, k, j, x, s, bits, ts) SELECT i, v, v - 1, 1234.56789, 'ab', '10110', "
        + _START_SQL + " FROM (SELECT unnest(?) AS i, unnest(?) AS v)",
        [list(range(len(values))), values],
    )
    r = row.ref()
    frame = model.select(r.id, call(r.k, r).alias("member"), call(r.j + 1, r).alias("expression")).to_df()
    frame = frame.sort_values("id")
    failures = []
    for position, value in enumerate(values):
        expected = model.con.execute("SELECT " + oracle.format(v=value)).fetchone()[0]
        got_int = model.where(r.id == position).select(call(value, r).alias("v")).to_df()["v"].iloc[0]
        got = {"member": frame["member"].iloc[position], "expression": frame["expression"].iloc[position],
               "python int": got_int}
        for road, actual in got.items():
            if _value(actual) != expected:
                failures.append(f"{label}({value}) by {road}: {_value(actual)!r}, DuckDB gives {expected!r}")
    assert not failures, "\n".join(failures)


def test_regexp_group_is_a_constant_and_a_member_is_refused_in_words(rows):
    model, row = rows
    model.con.execute("DELETE FROM row")
    model.con.execute("INSERT INTO row (id, k, s) VALUES (0, 2, 'ab12')")
    r = row.ref()
    pattern = "([a-z]+)([0-9]+)"
    for group in (0, 1, 2):
        expected = model.con.execute(f"SELECT regexp_extract('ab12', '{pattern}', {group})").fetchone()[0]
        frame = model.select(std.regex.regexp_extract(r.s, pattern, group).alias("g")).to_df()
        assert frame["g"].iloc[0] == expected
    with pytest.raises(Exception, match="whole-number constant \\(such as 1\\) as its argument 3") as refused:
        model.select(std.regex.regexp_extract(r.s, pattern, r.k).alias("g")).to_df()
    assert ".." not in str(refused.value)  # one sentence, one full stop


@pytest.mark.parametrize("call, message", [
    (lambda r: std.math.round(r.x, r.x), "round takes a whole number as its argument 2, not a value of type DOUBLE"),
    (lambda r: std.math.round(r.x, 2.0), "round takes a whole number from -2147483648 to 2147483647"),
    (lambda r: std.strings.lpad(r.s, 3_000_000_000), "lpad takes a whole number from -2147483648 to 2147483647"),
    (lambda r: std.strings.chr(r.s), "chr takes a whole number as its argument 1, not a value of type VARCHAR"),
    (lambda r: std.datetime.days(r.s), "days takes a number as its argument 1, not a value of type VARCHAR"),
    (lambda r: std.datetime.microseconds(1.5), "microseconds takes a whole number .* not 1.5; round it first"),
    (lambda r: std.datetime.microseconds(r.x), "microseconds takes a whole number .* not 1234.56789"),
], ids=["float member", "float constant", "beyond INTEGER", "text code", "text count", "half a microsecond",
        "fractional member"])
def test_a_count_that_is_no_whole_number_is_refused_in_words(rows, call, message):
    model, row = rows
    model.con.execute("DELETE FROM row")
    model.con.execute("INSERT INTO row (id, x, s) VALUES (0, 1234.56789, 'ab')")
    r = row.ref()
    with pytest.raises(Exception, match=message):
        model.select(call(r).alias("v")).to_df()


_DAY_US = 86_400 * 10**6
_UNIT_US = {"days": _DAY_US, "weeks": 7 * _DAY_US, "hours": 3_600 * 10**6, "minutes": 60 * 10**6}


def _exact_interval_sql(unit, count):
    """The interval of ``count`` units worked out exactly: whole months, then whole days, then microseconds."""
    months = 0
    if unit in ("months", "years"):
        in_months = count * (12 if unit == "years" else 1)
        months = int(in_months)  # toward zero
        micros = (in_months - months) * 30 * _DAY_US
    else:
        micros = count * _UNIT_US[unit]
    days = int(micros / _DAY_US) if unit != "hours" and unit != "minutes" else 0
    rest = round(micros - days * _DAY_US)
    return f"(to_months({months}) + to_days({days}) + to_microseconds({rest}))"


@pytest.mark.parametrize("unit", ["days", "hours", "minutes", "weeks", "months", "years"])
def test_a_fraction_of_a_unit_is_that_part_of_the_unit(rows, unit):
    model, row = rows
    rng = random.Random(sum(map(ord, unit)))
    floats = [1.5, -1.5, 0.25, 0.1, 2.75] + [round(rng.uniform(-400, 400), rng.randint(1, 6)) for _ in range(40)]
    decimals = [decimal.Decimal(f"{rng.uniform(-400, 400):.4f}") for _ in floats]
    model.con.execute("DELETE FROM row")
    model.con.execute(
        "INSERT INTO row (id, ts, f, d) SELECT i, " + _START_SQL + ", f, d FROM (SELECT unnest(?) AS i, "
        "unnest(?) AS f, unnest(?)::DECIMAL(12, 4) AS d)",
        [list(range(len(floats))), floats, [str(value) for value in decimals]],
    )
    r = row.ref()
    build = getattr(std.datetime, unit)
    frame = model.select(r.id, (r.ts + build(r.f)).alias("from_float"), (r.ts + build(r.d)).alias("from_decimal"),
                         (r.ts + build(1.5)).alias("from_constant")).to_df().sort_values("id")
    oracle_sql = ", ".join(
        f"({_START_SQL} + {_exact_interval_sql(unit, Fraction(f))}, {_START_SQL} + "
        f"{_exact_interval_sql(unit, Fraction(d))})" for f, d in zip(floats, decimals)
    )
    expected = model.con.execute(f"SELECT * FROM (VALUES {oracle_sql})").fetchall()
    constant = model.con.execute(f"SELECT {_START_SQL} + {_exact_interval_sql(unit, Fraction(3, 2))}").fetchone()[0]
    failures = []
    for position, (want_float, want_decimal) in enumerate(expected):
        for road, want in (("from_float", want_float), ("from_decimal", want_decimal), ("from_constant", constant)):
            got = frame[road].iloc[position].to_pydatetime()
            # DuckDB multiplies in double precision: a microsecond either way is its rounding, not a lost part.
            if abs(got - want) > dt.timedelta(microseconds=1):
                value = (floats, decimals, [1.5] * len(floats))[("from_float", "from_decimal", "from_constant")
                                                                 .index(road)][position]
                failures.append(f"{unit}({value}) by {road}: {got}, worked out {want}")
    assert not failures, "\n".join(failures[:10])
