"""The parse functions read what is a number of their kind and give NULL for anything else, never a near number.

parse_int64 and parse_int128 read decimal integer text only: a fraction or an exponent gives NULL, never a rounded
number, and so does hexadecimal or binary text, for both. The oracle is Python's own reading of number text (int()
and float(), which take blanks, a sign and digit-group underscores as DuckDB's casts do), with the type's range.
"""

import random

import pandas as pd
import pytest

from library_sql_support import needs_render_tool
from veldra_duckdb import Model, std
from veldra_duckdb.types import Integer, String

pytestmark = needs_render_tool

_RANGES = {"parse_int64": 63, "parse_int128": 127}

TEXTS = [
    "1", "+1", "-1", " 7 ", "\t7\n", "00012", "-0", "1_000", "9223372036854775807", "9223372036854775808",
    "-9223372036854775808", "-9223372036854775809", "170141183460469231731687303715884105727",
    "170141183460469231731687303715884105728", "1.5", "2.5", "-0.5", "1.0", "1.", ".5", "0.0", "1e3", "1E3",
    "1e-3", "9223372036854775807.4", "1.5e3", " 2.5 ", "", " ", "+", "-", "--1", "1 2", "_1", "1__0", "1_",
    "abc", "inf", "nan", "0x10", "0X1f", "0x1e3", " -0x10", "0b11", "0B101", "0o17", "0x", "1x10", None,
]


def _expected(text, name):
    if text is None:
        return None
    try:
        value = int(text)
    except ValueError:
        return None
    bits = _RANGES[name]
    return value if -(2**bits) <= value < 2**bits else None


def _random_texts(rng, count):
    texts = []
    for _ in range(count):
        digits = "".join(rng.choice("0123456789") for _ in range(rng.randint(1, 40)))
        text = rng.choice(["", "-", "+"]) + digits
        if rng.random() < 0.3:
            text += "." + "".join(rng.choice("0123456789") for _ in range(rng.randint(0, 3)))
        if rng.random() < 0.2:
            text += rng.choice("eE") + rng.choice(["", "-", "+"]) + str(rng.randint(0, 20))
        texts.append(rng.choice(["", " "]) + text + rng.choice(["", " "]))
    return texts


@pytest.fixture(scope="module")
def texts():
    model = Model()
    item = model.Concept("Item", identify_by={"id": Integer})
    item.txt = model.Property(f"{item} has {String:txt}")
    yield model, item
    model.con.close()


@pytest.mark.parametrize("name", ["parse_int64", "parse_int128"])
def test_only_integer_text_parses(texts, name):
    model, item = texts
    values = TEXTS + _random_texts(random.Random(64), 400)
    model.con.execute("DELETE FROM item")
    model.con.execute("INSERT INTO item SELECT unnest(?), unnest(?)", [list(range(len(values))), values])
    i = item.ref()
    records = model.select(i.id, getattr(std.numbers, name)(i.txt).alias("n")).to_dict()
    got = {record["id"]: record["n"] for record in records}
    failures = [f"{name}({text!r}): {got[position]!r}, expected {_expected(text, name)!r}"
                for position, text in enumerate(values)
                if (None if got[position] is pd.NA else got[position]) != _expected(text, name)]
    assert not failures, "\n".join(failures[:20])


def test_both_integer_parses_read_the_same_text_alike(texts):
    model, item = texts
    rng = random.Random(66)
    prefixed = [rng.choice(["", "-", " "]) + rng.choice(["0x", "0X", "0b", "0B", "0o", ""])
                + "".join(rng.choice("0123456789abcdefABCDEF_") for _ in range(rng.randint(0, 8))) for _ in range(300)]
    model.con.execute("DELETE FROM item")
    model.con.execute("INSERT INTO item SELECT unnest(?), unnest(?)", [list(range(len(prefixed))), prefixed])
    i = item.ref()
    frame = model.select(i.id, std.numbers.parse_int64(i.txt).alias("small"),
                         std.numbers.parse_int128(i.txt).alias("large")).to_df().sort_values("id")
    small = frame["small"].to_numpy(dtype=object, na_value=None).tolist()
    large = frame["large"].to_numpy(dtype=object, na_value=None).tolist()
    assert small == large == [_expected(text, "parse_int64") for text in prefixed]


def test_a_text_constant_parses_the_same_way(texts):
    model, item = texts
    model.con.execute("DELETE FROM item")
    model.con.execute("INSERT INTO item VALUES (0, 'x')")
    [record] = model.select(std.numbers.parse_int64("1.5").alias("a"), std.numbers.parse_int128("42").alias("b"),
                            std.numbers.parse_int64(" -7 ").alias("c")).to_dict()
    assert record == {"a": pd.NA, "b": 42, "c": -7}


def _float_text(rng):
    text = rng.choice(["", " ", "\t"]) + rng.choice(["", "+", "-", "+-", "-+", "--"])
    text += "".join(rng.choice("0123456789_") for _ in range(rng.randint(0, 6)))
    if rng.random() < 0.5:
        text += "." + "".join(rng.choice("0123456789_") for _ in range(rng.randint(0, 4)))
    if rng.random() < 0.3:
        text += rng.choice("eE") + rng.choice(["", "+", "-"]) + str(rng.randint(0, 400))
    return text + rng.choice(["", " "])


def _float_or_none(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


def test_parse_float_reads_what_python_reads_as_a_float(texts):
    model, item = texts
    rng = random.Random(65)
    values = ["+-1", " +-2.5", "-+1", "inf", "-Infinity", "nan", "1e400", None] + [_float_text(rng) for _ in range(600)]
    model.con.execute("DELETE FROM item")
    model.con.execute("INSERT INTO item SELECT unnest(?), unnest(?)", [list(range(len(values))), values])
    i = item.ref()
    # As text, so that NaN stays apart from NULL: the frame holds both as NaN.
    frame = model.select(i.id, std.numbers.cast(std.numbers.parse_float(i.txt), "VARCHAR").alias("n")).to_df()
    got = dict(zip(frame["id"], frame["n"].to_numpy(dtype=object, na_value=None)))
    failures = []
    for position, text in enumerate(values):
        want, value = _float_or_none(text), _float_or_none(got[position])
        same = value == want or (want is not None and value is not None and want != want and value != value)
        if not same:
            failures.append(f"parse_float({text!r}): {value!r}, Python reads {want!r}")
    assert not failures, "\n".join(failures[:20])
