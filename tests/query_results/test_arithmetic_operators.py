"""Python's arithmetic operators on members: a negated member gives DuckDB's negation row by row, in a projection, a
filter and an aggregate; operators the language has no form of, and arithmetic on text, are refused where they are
written, naming the form that works. Rows are compared with DuckDB's SQL of the same question on seeded random
numbers with missing values.
"""

import random

import duckdb
import pandas as pd
import pytest

from veldra_duckdb import std, where
from veldra_duckdb.std.aggregates import sum
from veldra_duckdb.types import Float, Integer, Number, String


@pytest.fixture
def items(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    item.n = model.Property(f"{item} has {Integer:n}")
    item.f = model.Property(f"{item} has {Float:f}")
    item.d = model.Property(f"{item} has {Number.size(12, 2):d}")
    item.label = model.Property(f"{item} has {String:label}")
    rng = random.Random(7)
    rows = [(i, rng.choice([None, rng.randint(-50, 50)]), rng.choice([None, rng.uniform(-9, 9)]),
             rng.choice([None, round(rng.uniform(-999, 999), 2)]), rng.choice([None, "a", "bc"])) for i in range(40)]
    model.con.executemany("INSERT INTO item (id, n, f, d, label) VALUES (?, ?, ?, ?, ?)", rows)
    return model, item


def _by_id(rows):
    """Rows keyed by their first value, numbers as floats (-0.0 as 0.0), missing values as None."""
    def plain(value):
        if pd.isna(value):
            return None
        return float(value) + 0.0 if isinstance(value, (int, float)) or hasattr(value, "is_finite") else value

    return {row[0]: tuple(plain(value.item() if hasattr(value, "item") else value) for value in row[1:])
            for row in rows}


@pytest.mark.parametrize(("build", "sql"), [
    (lambda i: where(i.id >= 0).select(i.id, -i.n, -i.f, -i.d), "SELECT id, -n, -f, -d FROM item"),
    (lambda i: where(-i.n > -5).select(i.id, i.n), "SELECT id, n FROM item WHERE -n > -5"),
    (lambda i: where(i.id >= 0).select(i.id, 3 - -i.n, -(i.n + i.f), -i.d * 2),
     "SELECT id, 3 - (-n), -(n + f), -d * 2 FROM item"),
    (lambda i: where(i.id >= 0).select((i.id * 0).alias("k"), -sum(i.n)), "SELECT 0, -sum(n) FROM item"),
], ids=["projection", "filter", "nested", "aggregate"])
def test_a_negated_member_gives_duckdbs_negation(items, build, sql):
    model, item = items
    frame = build(item.ref()).to_df()
    assert _by_id(frame.itertuples(index=False)) == _by_id(model.con.execute(sql).fetchall())


@pytest.mark.parametrize(("build", "message"), [
    (lambda i: +i.n, "+Item.n: query expressions have no unary +; write the value itself, Item.n."),
    (lambda i: abs(i.n), "abs(Item.n): Python's abs() does not reach into query expressions; write std.math.abs(Item.n)."),
    (lambda i: i.n % 3, "Item.n % 3: query expressions have no % operator; write std.math.modulo(Item.n, 3), SQL's "
                        "remainder, which takes the sign of Item.n (Python's % takes the sign of 3)."),
    (lambda i: 7 % i.n, "7 % Item.n: query expressions have no % operator; write std.math.modulo(7, Item.n)"),
    (lambda i: i.n // 2, "Item.n // 2: query expressions have no // operator; write std.math.floor(Item.n / 2)."),
    (lambda i: 2 // i.n, "2 // Item.n: query expressions have no // operator; write std.math.floor(2 / Item.n)."),
    (lambda i: i.f ** 2, "Item.f ** 2: query expressions have no ** operator; write std.math.pow(Item.f, 2)."),
    (lambda i: 2 ** i.f, "2 ** Item.f: query expressions have no ** operator; write std.math.pow(2, Item.f)."),
    (lambda i: i.label + "!", "Item.label + '!': Item.label holds text, and + adds numbers. Join texts with "
                              "std.strings.concat(Item.label, '!')."),
    (lambda i: "#" + i.label, "'#' + Item.label: Item.label holds text, and + adds numbers. Join texts with "
                              "std.strings.concat('#', Item.label)."),
    (lambda i: i.label + i.label, "std.strings.concat(Item.label, Item.label)."),
    (lambda i: i.label * 2, "Item.label * 2: Item.label holds text, and * computes with numbers only. Read a number "
                            "from the text first, as in std.numbers.parse_float(Item.label)."),
    (lambda i: -i.label, "-Item.label: Item.label holds text, and - computes with numbers only."),
], ids=["plus", "abs", "mod", "rmod", "floordiv", "rfloordiv", "pow", "rpow", "text-plus", "text-radd", "text-text",
        "text-times", "text-negated"])
def test_operators_without_a_form_are_refused_where_written(items, build, message):
    _model, item = items
    with pytest.raises(TypeError) as refused:
        build(item)
    assert message in str(refused.value)


def test_text_joined_by_plus_at_run_time_is_told_in_words(items):
    _model, item = items
    i = item.ref()
    with pytest.raises(duckdb.BinderException) as refused:
        where(i.id >= 0).select(std.strings.upper(i.label) + "!").to_df()
    message = str(refused.value)
    assert "Candidate functions" not in message
    assert "This happened in upper(Item.label) + '!'" in message
    assert message.endswith("Text has no arithmetic: join texts with std.strings.concat(a, b), or read a number from "
                            "the text first, as in std.numbers.parse_float(text).")
    frame = where(i.id >= 0).select(i.id, std.strings.concat(std.strings.upper(i.label), "!")).to_df()
    assert _by_id(frame.itertuples(index=False)) == _by_id(
        _model.con.execute("SELECT id, concat(upper(label), '!') FROM item").fetchall())
