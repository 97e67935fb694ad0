"""128-bit integers and wide decimals reach the frame and the records exactly, on every road a result takes.

The oracle is DuckDB's own fetchall of the same values, which gives Python ints and Decimals. A column whose values
float64 holds exactly stays float64, as DuckDB's own frame conversion gives it; a column holding one value float64
would round is an object column of the exact values.
"""

import decimal
import math
import random

import pandas as pd
import pytest

from veldra_duckdb import Parameter, rank_asc, std
from veldra_duckdb import semantic_helpers as sh
from veldra_duckdb.types import Float, Integer, Number, String

_ROWS = 60
_HUGE = "CAST(txt AS HUGEINT)"


def _huge_text(rng):
    kind = rng.random()
    if kind < 0.15:
        return None
    if kind < 0.5:
        return str(rng.randint(-(2**53), 2**53))
    return str(rng.choice([-1, 1]) * rng.randint(2**53 + 1, 2**126))


def _decimal_text(rng, whole_digits, scale):
    if rng.random() < 0.15:
        return None
    digits = rng.randint(1, whole_digits)
    whole = rng.randint(0, 10**digits - 1)
    fraction = rng.randint(0, 10**scale - 1)
    return f"{rng.choice(['', '-'])}{whole}.{fraction:0{scale}d}"


@pytest.fixture
def items(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.grp = model.Property(f"{item} has {Integer:grp}")
    item.big = model.Property(f"{item} has {Integer:big}")
    item.txt = model.Property(f"{item} has {String:txt}")
    item.wide = model.Property(f"{item} has {Number.size(38, 10):wide}")
    item.mid = model.Property(f"{item} has {Number.size(18, 3):mid}")
    item.narrow = model.Property(f"{item} has {Number.size(10, 2):narrow}")
    item.x = model.Property(f"{item} has {Float:x}")
    rng = random.Random(64)
    rows = [(n, n % 3, rng.randint(2**61, 2**62), _huge_text(rng), _decimal_text(rng, 28, 10),
             _decimal_text(rng, 15, 3), _decimal_text(rng, 8, 2), rng.uniform(-1e6, 1e6)) for n in range(_ROWS)]
    # Small values only: such columns stay float64, as DuckDB gives them.
    rows += [(_ROWS, 0, 1, "12", "1.5", "2.250", "3.75", 0.5)]
    model.con.execute(
        "INSERT INTO item SELECT * FROM (SELECT unnest(?) , unnest(?), unnest(?), unnest(?), unnest(?), unnest(?), "
        "unnest(?), unnest(?))", [list(column) for column in zip(*rows)])
    return model, item


def _oracle(model, sql):
    return model.con.execute(sql).fetchall()


def _same(actual, exact):
    """``actual`` from a frame or a record is ``exact``, the oracle's Python int, Decimal or None."""
    if exact is None:
        return actual is None or actual is pd.NA or (isinstance(actual, float) and math.isnan(actual))
    if isinstance(actual, float):
        return decimal.Decimal(repr(actual)) == exact
    value = actual.item() if hasattr(actual, "item") else actual
    return type(value) in (int, decimal.Decimal) and value == exact


def _float_holds(exact):
    if isinstance(exact, int):
        return float(exact) == exact
    return decimal.Decimal(repr(float(exact))) == exact


def _check_column(column, exact_values, label):
    failures = [f"{label}: row {n}: {a!r} is not {e!r}" for n, (a, e) in enumerate(zip(column, exact_values))
                if not _same(a, e)]
    held = all(value is None or _float_holds(value) for value in exact_values)
    expected_dtype = "float64" if held else "object"
    if str(column.dtype) != expected_dtype:
        failures.append(f"{label}: dtype {column.dtype}, expected {expected_dtype}")
    return failures


def _projections(i):
    return [i.id, std.numbers.parse_int128(i.txt).alias("huge"), i.wide, i.mid, i.narrow,
            std.numbers.parse_decimal(i.txt, 38, 0).alias("dec38")]


_ORACLE = f"SELECT id, {_HUGE}, wide, mid, narrow, CAST(txt AS DECIMAL(38, 0)) FROM item"
_NAMES = ["huge", "wide", "mid", "narrow", "dec38"]


def _check_frame(frame, oracle_rows, label):
    frame = frame.sort_values("id").reset_index(drop=True)
    oracle_rows = sorted(oracle_rows, key=lambda row: row[0])
    assert frame["id"].tolist() == [row[0] for row in oracle_rows]
    failures = []
    for position, name in enumerate(_NAMES, start=1):
        failures += _check_column(frame[name], [row[position] for row in oracle_rows], f"{label} {name}")
    assert not failures, "\n".join(failures[:15])


def test_to_df_gives_every_value_exactly(items):
    model, item = items
    i = item.ref()
    _check_frame(model.select(*_projections(i)).to_df(), _oracle(model, _ORACLE), "to_df")


def test_to_dict_gives_every_value_exactly(items):
    model, item = items
    i = item.ref()
    records = sorted(model.select(*_projections(i)).to_dict(), key=lambda record: record["id"])
    oracle_rows = sorted(_oracle(model, _ORACLE), key=lambda row: row[0])
    failures = [f"{name} of row {record['id']}: {record[name]!r} is not {row[position]!r}"
                for record, row in zip(records, oracle_rows) for position, name in enumerate(_NAMES, start=1)
                if not _same(record[name], row[position])]
    assert not failures, "\n".join(failures[:15])


def test_parameter_union_and_rank_roads_give_every_value_exactly(items):
    model, item = items
    i, j = item.ref(), item.ref()
    with_params = model.where(i.id >= Parameter("low")).select(*_projections(i)).to_df({"low": 0})
    _check_frame(with_params, _oracle(model, _ORACLE), "parameters")
    union = sh.union(model.where(i.id < 20).select(*_projections(i)), model.where(j.id >= 20).select(*_projections(j)))
    _check_frame(union.to_df(), _oracle(model, _ORACLE), "union")
    ranked = model.select(*_projections(i), rank_asc(i.id).alias("r")).to_df()
    _check_frame(ranked, _oracle(model, _ORACLE), "rank")


def test_sums_beyond_two_to_the_53_are_exact(items):
    model, item = items
    i = item.ref()
    frame = model.select(i.grp, std.aggregates.sum(i.big).alias("total")).to_df().sort_values("grp")
    oracle = _oracle(model, "SELECT grp, sum(big) FROM item GROUP BY grp ORDER BY grp")
    assert [row[0] for row in oracle] == frame["grp"].tolist()
    assert not _check_column(frame["total"], [row[1] for row in oracle], "sum")


def test_factorial_and_unsigned_128_bit_values_are_exact(items):
    model, item = items
    i = item.ref()
    frame = model.where(i.id == _ROWS).select(
        std.math.factorial(25).alias("f"),
        std.numbers.cast("340282366920938463463374607431768211455", "UHUGEINT").alias("u"),
    ).to_df()
    expected = model.con.execute(
        "SELECT factorial(25), CAST('340282366920938463463374607431768211455' AS UHUGEINT)").fetchone()
    assert [frame["f"].iloc[0], frame["u"].iloc[0]] == list(expected)
    assert all(type(value) is int for value in (frame["f"].iloc[0], frame["u"].iloc[0]))


def test_ordinary_columns_keep_duckdbs_own_frame_types(items):
    model, item = items
    i = item.ref()
    frame = model.select(i.id, i.big, i.x, i.txt, i.narrow, std.aggregates.sum(i.grp).alias("s")).to_df()
    direct = model.con.execute("SELECT id, big, x, txt, narrow, sum(grp) AS s FROM item GROUP BY ALL").df()
    assert frame.dtypes.tolist() == direct.dtypes.tolist()
    small = model.where(i.id == _ROWS).select(*_projections(i)).to_df()
    assert [str(small[name].dtype) for name in _NAMES] == ["float64"] * len(_NAMES)


def test_lists_of_wide_numbers_answer_as_duckdbs_own_frame(items):
    """A list column is no column of numbers: its frame is DuckDB's own."""
    model, item = items
    i = item.ref()
    frame = model.select(i.id, std.list.list_value(i.wide).alias("w"),
                         std.list.list_value(std.numbers.parse_decimal(i.txt, 38, 0)).alias("d")).to_df()
    direct = model.con.execute("SELECT id, [wide] AS w, [TRY_CAST(txt AS DECIMAL(38, 0))] AS d FROM item").df()
    frame, direct = (f.sort_values("id").reset_index(drop=True) for f in (frame, direct))
    for name in ("w", "d"):
        assert [list(v) for v in frame[name]] == [list(v) for v in direct[name]]
