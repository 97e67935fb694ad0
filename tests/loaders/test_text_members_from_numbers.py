"""A String member given numbers, dates or Decimals stores what a literal of the value stores, whatever road the value
takes: `Emp.new(id=k, s=v)` of one literal, a frame column read by `Emp.new(id=rows.id, s=rows.s)`, a frame column
read by a member call on looked-up entities, and a literal given by such a call. A Decimal stores its own text,
str(Decimal('1.50')) == '1.50', not the text of the float it is near; a Float member given a Decimal stores the
number. Checked against the text worked out here, on random columns mixing the kinds with missing values."""

import datetime
import decimal
import random

import numpy as np
import pandas as pd
import pytest

from veldra_duckdb.types import Float, Integer, String

D = decimal.Decimal


def _decimals(rng):
    return rng.choice([D("1.50"), D("1E+2"), D("-0.000"), D("0.1"), D("12345678901234567890.5"), D("-1E-30"),
                       D("2"), D("7.000"), D(rng.randint(-999, 999)).scaleb(rng.randint(-4, 3))])


# kind -> a random value of a column of that kind (None: missing).
KINDS = {
    "decimals": lambda rng: rng.choice([None, D("NaN"), _decimals(rng), _decimals(rng), _decimals(rng)]),
    "decimals and numbers": lambda rng: rng.choice([None, _decimals(rng), rng.randint(-50, 50),
                                                    rng.choice([1.5, 0.1, 1e20, -2.25])]),
    "integers": lambda rng: rng.choice([None, rng.randint(-10**12, 10**12), np.int64(rng.randint(-9, 9))]),
    "floats": lambda rng: rng.choice([None, rng.uniform(-1e6, 1e6), 1e-5, 1e16, 0.30000000000000004]),
    "dates": lambda rng: rng.choice([None, datetime.date(2000 + rng.randint(0, 30), rng.randint(1, 12), 1)]),
}


def _text(value):
    """What a String member holds for `value`: its text, none for a missing value."""
    if value is None or (isinstance(value, D) and value.is_nan()):
        return None
    if isinstance(value, datetime.date):
        return value.isoformat()
    return str(value)


def _number(value):
    if value is None or (isinstance(value, D) and value.is_nan()):
        return None
    return float(value)


def _staff(model, member_type):
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.s = model.Property(f"{emp} has {member_type:s}")
    return emp


def _frame(model, values):
    return model.data(pd.DataFrame({"id": range(1, len(values) + 1), "s": pd.Series(values, dtype=object)}))


def _by_literal_creations(model, emp, values):
    model.define(*[emp.new(id=k, s=v) for k, v in enumerate(values, 1)])


def _by_frame_creation(model, emp, values):
    rows = _frame(model, values)
    model.define(emp.new(id=rows.id, s=rows.s))


def _by_frame_member_call(model, emp, values):
    model.define(*[emp.new(id=k) for k in range(1, len(values) + 1)])
    rows = _frame(model, values)
    model.define(emp.lookup(id=rows.id).s(rows.s))


def _by_literal_member_calls(model, emp, values):
    model.define(*[emp.new(id=k) for k in range(1, len(values) + 1)])
    for k, value in enumerate(values, 1):
        model.define(emp.lookup(id=k).s(value))


ROADS = {"literal creations": _by_literal_creations, "frame creation": _by_frame_creation,
         "frame member call": _by_frame_member_call, "literal member calls": _by_literal_member_calls}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("seed", range(2))
def test_a_text_member_stores_the_text_of_the_value_on_every_road(model, seed, kind, road):
    rng = random.Random(f"{seed}-{kind}")
    values = [KINDS[kind](rng) for _ in range(8)]
    emp = _staff(model, String)
    ROADS[road](model, emp, values)
    stored = dict(model.con.execute("SELECT id, s FROM emp").fetchall())
    assert stored == {k: _text(v) for k, v in enumerate(values, 1)}


@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("seed", range(2))
def test_a_float_member_given_decimals_stores_their_numbers(model, seed, road):
    rng = random.Random(seed)
    values = [KINDS["decimals"](rng) for _ in range(8)] + [D("1E+2"), D("1.2E+4")]
    emp = _staff(model, Float)
    ROADS[road](model, emp, values)
    stored = dict(model.con.execute("SELECT id, s FROM emp").fetchall())
    assert stored == {k: _number(v) for k, v in enumerate(values, 1)}


@pytest.mark.parametrize("by_frame", [True, False])
@pytest.mark.parametrize("seed", range(2))
def test_text_kept_in_a_bridge_and_text_keys_store_the_text_of_decimals(model, seed, by_frame):
    rng = random.Random(seed)
    keys = list(dict.fromkeys(_decimals(rng) for _ in range(6)))
    keys = [key for index, key in enumerate(keys) if all(str(key) != str(k) for k in keys[:index])]
    tags = [_decimals(rng) for _ in keys]
    city = model.Concept("City", identify_by={"code": String})
    city.tag = model.Relationship(f"{city} has tag {String:tag}")
    if by_frame:
        rows = model.data(pd.DataFrame({"code": pd.Series(keys, dtype=object), "tag": pd.Series(tags, dtype=object)}))
        model.define(city.new(code=rows.code))
        model.define(city.lookup(code=rows.code).tag(rows.tag))
    else:
        model.define(*[city.new(code=key) for key in keys])
        for key, tag in zip(keys, tags):
            model.define(city.lookup(code=str(key)).tag(tag))
    assert sorted(model.con.execute("SELECT code FROM city").fetchall()) == sorted((str(k),) for k in keys)
    assert sorted(model.con.execute("SELECT * FROM rel_city_tag").fetchall()) == sorted(
        (str(k), str(t)) for k, t in zip(keys, tags))
