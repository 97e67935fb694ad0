"""A frame loads what it holds: a column found by its label whatever the label is (integers, tuples, text the database
would rename), Decimal objects as the numbers they are, and one value per entity for each member. A load that cannot
keep that (a key with two values, an integer out of range, an entity without a key) is refused in words, and the
tables stay as they were."""

import decimal
import random

import numpy as np
import pandas as pd
import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Float, Integer, String

D = decimal.Decimal


@pytest.fixture
def person(model):
    person = model.Concept("P", identify_by={"pid": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.x = model.Property(f"{person} has {Float:x}")
    person.n = model.Property(f"{person} has {Integer:n}")
    return person


def _stored(model):
    return model.con.execute("SELECT pid, name, x, n FROM p ORDER BY pid").fetchall()


def _rows(query):
    return sorted(tuple(None if pd.isna(v) else v for v in row) for row in query.to_df().itertuples(index=False))


def _random_names(rng, count):
    return [rng.choice(["a", "b", "c", None]) for _ in range(count)]


# ------------------------------------------------------------------------------------------------------------------
# Column labels


LABELS = [
    ("integers", 0, 1, None),
    ("numpy integers", np.int64(5), np.int64(7), None),
    ("tuples of a MultiIndex", ("k", "id"), ("k", "name"), None),
    ("blanks and quotes", 'my "id"', "na me", None),
    ("text equal without case", "k", "n", "K"),
    ("an integer and its text", 0, "n", "0"),
]


def _labelled_frame(rng, key_label, name_label, other_label):
    count = rng.randint(1, 8)
    keys = rng.sample(range(1, 50), count)
    columns = {key_label: keys, name_label: _random_names(rng, count)}
    if other_label is not None:
        columns[other_label] = [rng.randint(100, 200) for _ in range(count)]  # a decoy the database names first
    labels = list(columns)
    if other_label is not None:
        labels = [other_label, *labels[:2]]
    frame = pd.DataFrame({position: columns[label] for position, label in enumerate(labels)})
    frame.columns = pd.MultiIndex.from_tuples(labels) if isinstance(key_label, tuple) else labels
    return frame


def _created_from_frame(model, person, rows, key_label, name_label):
    model.define(person.new(pid=rows[key_label], name=rows[name_label]))


def _named_by_member_call(model, person, rows, key_label, name_label):
    model.define(*[person.new(pid=int(key)) for key in rows.df[key_label]])
    model.define(person.lookup(pid=rows[key_label]).name(rows[name_label]))


@pytest.mark.parametrize("load", [_created_from_frame, _named_by_member_call], ids=["new", "member"])
@pytest.mark.parametrize("case, key_label, name_label, other_label", LABELS, ids=[case[0] for case in LABELS])
@pytest.mark.parametrize("seed", range(3))
def test_a_column_is_read_by_its_label(model, person, case, key_label, name_label, other_label, seed, load):
    frame = _labelled_frame(random.Random(seed), key_label, name_label, other_label)
    want = sorted(((key, None if pd.isna(name) else name) for key, name in zip(frame[key_label], frame[name_label])),
                  key=repr)
    rows = model.data(frame)
    load(model, person, rows, key_label, name_label)
    assert sorted(_rows(where(person).select(person.pid, person.name)), key=repr) == want
    threshold = 25
    assert sorted(_rows(where(rows[key_label] > threshold).select(rows[key_label], rows[name_label])), key=repr) == \
        [row for row in want if row[0] > threshold]


def test_two_columns_of_one_label_are_refused_in_words(model, person):
    rows = model.data(pd.DataFrame([[1, "a", "b"]], columns=["pid", "name", "name"]))
    with pytest.raises(KeyError, match=r"The frame has 2 columns labelled 'name'"):
        rows["name"]
    assert rows["pid"] is not None


# ------------------------------------------------------------------------------------------------------------------
# Decimal objects


def _random_decimal(rng):
    return rng.choice([None, D("0.1"), D("-1E-30"), D("12345678901234567890.5"), D("1.50"), D("2.675"),
                       D("123456789012345678901234567890"), D("-0.000001234"), D(rng.randint(-10**6, 10**6)).scaleb(
                           -rng.randint(0, 30))])


def _arrow_decimals(values):
    import pyarrow as pa

    return pd.Series(values, dtype=pd.ArrowDtype(pa.decimal128(38, 30)))


@pytest.mark.parametrize("column", [lambda values: pd.Series(values, dtype=object), _arrow_decimals],
                         ids=["Decimal objects", "Arrow decimals"])
@pytest.mark.parametrize("seed", range(6))
def test_decimals_load_into_a_float_member_as_the_nearest_double(model, person, seed, column):
    rng = random.Random(seed)
    values = [_random_decimal(rng) for _ in range(rng.randint(1, 8))]
    if column is _arrow_decimals:
        wide = decimal.Context(prec=60)
        values = [None if v is None or abs(v) >= 10**7 else v.quantize(D(1).scaleb(-30), context=wide) for v in values]
    frame = pd.DataFrame({"pid": range(len(values)), "x": column(values)})
    rows = model.data(frame)
    model.define(person.new(pid=rows.pid, x=rows.x))
    assert model.con.execute("SELECT pid, x FROM p ORDER BY pid").fetchall() == \
        [(pid, None if value is None else float(value)) for pid, value in enumerate(values)]


@pytest.mark.parametrize("seed", range(4))
def test_whole_decimals_load_into_an_integer_member_exactly(model, person, seed):
    rng = random.Random(seed)
    values = [rng.choice([None, D(2**62 + rng.randint(0, 99)), D(-(2**63)), D(rng.randint(-99, 99)), D("7.000")])
              for _ in range(rng.randint(1, 8))]
    rows = model.data(pd.DataFrame({"pid": range(len(values)), "n": pd.Series(values, dtype=object)}))
    model.define(person.new(pid=rows.pid, n=rows.n))
    assert model.con.execute("SELECT pid, n FROM p ORDER BY pid").fetchall() == \
        [(pid, None if value is None else int(value)) for pid, value in enumerate(values)]


def test_whole_decimals_into_a_string_member_read_as_their_text(model, person):
    values = [D(5), None, D(2**62 + 1), D(-3)]
    rows = model.data(pd.DataFrame({"pid": range(4), "name": pd.Series(values, dtype=object)}))
    model.define(person.new(pid=rows.pid, name=rows.name))
    assert model.con.execute("SELECT name FROM p ORDER BY pid").fetchall() == \
        [(None if value is None else str(value),) for value in values]


# ------------------------------------------------------------------------------------------------------------------
# One value per entity


def _frame_load(frame):
    def load(model, person):
        rows = model.data(frame)
        model.define(person.new(pid=rows.pid, **{c: rows[c] for c in frame.columns if c != "pid"}))
    return load


def _member_load(frame, member):
    def load(model, person):
        rows = model.data(frame)
        model.define(getattr(person.lookup(pid=rows.pid), member)(rows[member]))
        model.flush_pending_rules()
    return load


def _creation(model, person, given, labels):
    """The creation of a P stating ``given``: a frame's rows when its values are lists, else literal values."""
    if not isinstance(given["pid"], list):
        return person.new(**given)
    rows = model.data(pd.DataFrame({labels.get(name, name): values for name, values in given.items()}))
    return person.new(**{name: rows[labels.get(name, name)] for name in given})


def _two_loads(first, second, labels=None):
    """One define of two creations; the second's frame (if any) labels its columns by ``labels``."""
    def load(model, person):
        model.define(_creation(model, person, first, {}), _creation(model, person, second, labels or {}))
        model.flush_pending_rules()
    return load


TWO_VALUES = [
    ("frame, two names", _frame_load(pd.DataFrame({"pid": [1, 2, 1], "name": ["first", "b", "last"]})),
     "name", "pid=1", "'first' and 'last'"),
    ("frame, a value and a missing one",
     _frame_load(pd.DataFrame({"pid": [3, 3], "name": ["a", "a"], "x": [1.5, None]})), "x", "pid=3",
     "a missing value and 1.5"),
    ("frame onto a stored key", _frame_load(pd.DataFrame({"pid": [9, 9], "n": [1, 2]})), "n", "pid=9", "1 and 2"),
    ("member frame", _member_load(pd.DataFrame({"pid": [9, 9], "x": [100.0, 200.0]}), "x"), "x", "pid=9",
     "100.0 and 200.0"),
    ("two creations of one define",
     lambda m, p: m.define(p.new(pid=1, name="first"), p.new(pid=2), p.new(pid=1, name="last", x=2.0)),
     "name", "pid=1", "'first' and 'last'"),
    ("one key written 1 and 1.0", lambda m, p: m.define(p.new(pid=1, n=4), p.new(pid=1.0, n=5)),
     "n", r"pid=1(\.0)?", "4 and 5"),
    ("a frame, then a literal of one define",
     _two_loads({"pid": [3], "name": ["a"]}, {"pid": 3, "name": "b"}), "name", "pid=3", "'a' and 'b'"),
    ("a literal, then a frame of one define",
     _two_loads({"pid": 3, "name": "b"}, {"pid": [3], "name": ["a"]}), "name", "pid=3", "'a' and 'b'"),
    ("two frames of one define",
     _two_loads({"pid": [1, 3], "name": ["z", "a"]}, {"pid": [3], "name": ["b"]}), "name", "pid=3", "'a' and 'b'"),
    ("two frames under other labels",
     _two_loads({"pid": [3], "x": [1.5]}, {"pid": [4, 3], "x": [2.5, 0.5]}, labels={"pid": "k", "x": "v"}),
     "x", "pid=3", "0.5 and 1.5"),
    ("a frame and a literal, one value missing",
     _two_loads({"pid": [3], "x": [None]}, {"pid": 3, "x": 2.0}), "x", "pid=3", "a missing value and 2.0"),
    ("a literal and a frame onto a stored key",
     _two_loads({"pid": 9, "n": 1}, {"pid": [9], "n": [2]}), "n", "pid=9", "1 and 2"),
]


@pytest.mark.parametrize("case, load, member, key, values", TWO_VALUES, ids=[case[0] for case in TWO_VALUES])
def test_one_key_given_two_values_is_refused_and_nothing_is_written(model, person, case, load, member, key, values):
    model.define(person.new(pid=9, name="kept", x=7.0, n=70))
    before = _stored(model)
    with pytest.raises(ValueError, match=rf"^P\.{member} holds one value per entity, but the load gives P {key} "
                                         rf"two values \({values}\); nothing was written\."):
        load(model, person)
    assert _stored(model) == before


@pytest.mark.parametrize("seed", range(5))
def test_a_key_repeated_with_the_same_values_loads_once(model, person, seed):
    rng = random.Random(seed)
    count = rng.randint(1, 6)
    unique = pd.DataFrame({"pid": rng.sample(range(1, 20), count), "name": _random_names(rng, count),
                           "x": [rng.choice([None, 0.5, 2.0]) for _ in range(count)]})
    frame = unique.sample(n=count * 2, replace=True, random_state=seed)
    frame = pd.concat([unique, frame]).reset_index(drop=True)
    rows = model.data(frame)
    model.define(person.new(pid=rows.pid, name=rows.name, x=rows.x))
    member_rows = model.data(frame[["pid", "x"]].assign(x=frame.x * 2))
    model.define(person.lookup(pid=member_rows.pid).x(member_rows.x))
    want = sorted((pid, None if pd.isna(name) else name, None if pd.isna(x) else x * 2)
                  for pid, name, x in unique.itertuples(index=False))
    assert model.con.execute("SELECT pid, name, x FROM p ORDER BY pid").fetchall() == want


ONE_VALUE_FROM_TWO_SOURCES = [
    ("a frame and a literal of one key and value", _two_loads({"pid": [3, 4], "name": ["a", "d"]},
                                                              {"pid": 3, "name": "a"}),
     [(3, "a", None, None), (4, "d", None, None)]),
    ("two frames of one key and value", _two_loads({"pid": [3], "x": [1.5]}, {"pid": [3, 5], "x": [1.5, 2.0]}),
     [(3, None, 1.5, None), (5, None, 2.0, None)]),
    ("two frames under other labels", _two_loads({"pid": [1], "name": ["a"]}, {"pid": [2], "name": ["b"]},
                                                 labels={"pid": "k", "name": "v"}),
     [(1, "a", None, None), (2, "b", None, None)]),
    ("a frame and a literal of other keys", _two_loads({"pid": [1, 5], "n": [10, 50]}, {"pid": 2, "n": 20}),
     [(1, None, None, 10), (2, None, None, 20), (5, None, None, 50)]),
    ("each source stating other members", _two_loads({"pid": [3], "name": ["a"]}, {"pid": 3, "x": 2.0}),
     [(3, "a", 2.0, None)]),
    ("a whole float and an integer of one key", _two_loads({"pid": [3], "x": [2.0]}, {"pid": 3, "x": 2}),
     [(3, None, 2.0, None)]),
    ("an empty frame and a literal", lambda m, p: _empty_frame_and_literal(m, p), [(3, "b", None, None)]),
]


def _empty_frame_and_literal(model, person):
    rows = model.data(pd.DataFrame({"pid": pd.Series([], dtype="int64"), "name": pd.Series([], dtype=object)}))
    model.define(person.new(pid=rows.pid, name=rows.name), person.new(pid=3, name="b"))


@pytest.mark.parametrize("case, load, want", ONE_VALUE_FROM_TWO_SOURCES,
                         ids=[case[0] for case in ONE_VALUE_FROM_TWO_SOURCES])
def test_the_sources_of_one_define_load_each_entity_once(model, person, case, load, want):
    load(model, person)
    assert _stored(model) == want


@pytest.mark.parametrize("ends, refused", [
    ({"e": [1, 1, 2], "d": [5, 6, 6]}, True),
    ({"e": [1, 1, 2], "d": [6, 6, 5]}, False),
], ids=["two departments for one person", "one department repeated"])
def test_a_reference_member_holds_one_entity_per_key(model, person, ends, refused):
    from veldra_duckdb import ForeignKey

    dept = model.Concept("Dept", identify_by={"did": Integer})
    person.dept = model.Property(f"{person} works in {dept}", mapped_to=ForeignKey("dept_id"))
    model.define(person.new(pid=1), person.new(pid=2), dept.new(did=5), dept.new(did=6))
    rows = model.data(pd.DataFrame(ends))
    model.define(person.dept(person.lookup(pid=rows.e), dept.lookup(did=rows.d)))
    if refused:
        with pytest.raises(ValueError, match=r"P\.dept holds one value per entity, but the load gives P pid=1 two "
                                             r"values \(5 and 6\); nothing was written\."):
            model.flush_pending_rules()
        assert model.con.execute("SELECT pid, dept_id FROM p ORDER BY pid").fetchall() == [(1, None), (2, None)]
    else:
        assert _rows(where(person.dept == dept).select(person.pid, dept.did)) == \
            sorted(set(zip(ends["e"], ends["d"])))


def test_a_relationship_keeps_several_links_per_key(model, person):
    club = model.Concept("Club", identify_by={"cid": Integer})
    person.joins = model.Relationship(f"{person} joins {club}")
    model.define(person.new(pid=1), person.new(pid=2), club.new(cid=5), club.new(cid=6))
    rows = model.data(pd.DataFrame({"p": [1, 1, 2, 1], "c": [5, 6, 5, 5]}))
    model.define(person.joins(person.lookup(pid=rows.p), club.lookup(cid=rows.c)))
    assert _rows(where(person.joins(club)).select(person.pid, club.cid)) == [(1, 5), (1, 6), (2, 5)]


# ------------------------------------------------------------------------------------------------------------------
# Integers out of range, entities without a key

BIGINT_RANGE = r"\(BIGINT\) from -9223372036854775808 to 9223372036854775807"

REFUSED = [
    ("a literal above the range", lambda m, p: m.define(p.new(pid=1, n=2**64)),
     rf"^P\.n holds whole numbers {BIGINT_RANGE}, but the load gives it 18446744073709551616, which lies outside"),
    ("a literal below the range", lambda m, p: m.define(p.new(pid=1, n=-(2**63) - 1)),
     rf"^P\.n holds whole numbers {BIGINT_RANGE}, but the load gives it -9223372036854775809, which lies outside"),
    ("an unsigned frame column", _frame_load(pd.DataFrame({"pid": [1, 2], "n": np.array([5, 2**63 + 5], "uint64")})),
     rf"^P\.n holds whole numbers {BIGINT_RANGE}, but the load gives it 9223372036854775813, which lies outside"),
    ("a huge Decimal literal", lambda m, p: m.define(p.new(pid=1, n=D(10**30))),
     rf"^P\.n holds whole numbers {BIGINT_RANGE}, but the load gives it Decimal\('1{'0' * 30}'\), which lies"),
    ("a huge Decimal in a frame", _frame_load(pd.DataFrame({"pid": [1, 2], "n": pd.Series([D(3), D(10**25)],
                                                                                          dtype=object)})),
     rf"^P\.n holds whole numbers {BIGINT_RANGE}, but the load gives it 1e\+25, which lies outside"),
    ("a member frame above the range",
     _member_load(pd.DataFrame({"pid": [9], "n": np.array([2**64 - 1], "uint64")}), "n"),
     rf"P\.n holds whole numbers {BIGINT_RANGE}, but the load gives it 18446744073709551615, which lies outside"),
    ("a non-whole Decimal in a frame", _frame_load(pd.DataFrame({"pid": [1, 2], "n": pd.Series([D(3), D("2.5")],
                                                                                              dtype=object)})),
     r"^P\.n holds whole numbers \(BIGINT\), but the load gives it 2\.5, which has a fraction; nothing was written\."),
    ("a key of None", lambda m, p: m.define(p.new(pid=None, name="a")),
     r"^P\.new\(pid=\.\.\.\) is given None; a missing value names no P, so nothing was written\."),
    ("a frame key of NaN", _frame_load(pd.DataFrame({"pid": [1.0, np.nan, np.nan], "name": ["a", "b", "c"]})),
     r"^P\.new\(pid=\.\.\.\) is given no value in 2 rows of the column 'pid'; a missing value names no P"),
]


@pytest.mark.parametrize("case, load, message", REFUSED, ids=[case[0] for case in REFUSED])
def test_a_value_the_member_cannot_hold_is_refused_in_words(model, person, case, load, message):
    model.define(person.new(pid=9, name="kept", x=7.0, n=70))
    before = _stored(model)
    with pytest.raises(ValueError, match=message):
        load(model, person)
    assert _stored(model) == before


NAN = [
    ("float NaN beside a whole number", [1.0, np.nan], [1, None]),
    ("Decimal NaN beside a whole Decimal", pd.Series([D(1), D("NaN")], dtype=object), [1, None]),
    ("Decimal sNaN beside a whole Decimal", pd.Series([D(1), D("sNaN")], dtype=object), [1, None]),
    ("Decimal NaN alone", pd.Series([D("NaN")], dtype=object), [None]),
    ("two Decimal NaNs", pd.Series([D("NaN"), D("NaN")], dtype=object), [None, None]),
    ("Decimal NaN beside None", pd.Series([D("NaN"), None], dtype=object), [None, None]),
    ("None beside Decimal sNaN", pd.Series([None, D("sNaN")], dtype=object), [None, None]),
]


@pytest.mark.parametrize("member", ["n", "x"])
@pytest.mark.parametrize("case, column, want", NAN, ids=[case[0] for case in NAN])
def test_a_nan_loads_as_a_missing_value(model, person, case, column, want, member):
    rows = model.data(pd.DataFrame({"pid": list(range(1, len(want) + 1)), "v": column}))
    model.define(person.new(pid=rows.pid, **{member: rows.v}))
    assert model.con.execute(f"SELECT pid, {member} FROM p ORDER BY pid").fetchall() == list(enumerate(want, start=1))


def test_the_ends_of_the_integer_range_load(model, person):
    model.define(person.new(pid=1, n=2**63 - 1), person.new(pid=2, n=-(2**63)))
    rows = model.data(pd.DataFrame({"pid": [3], "n": np.array([2**63 - 1], "uint64")}))
    model.define(person.new(pid=rows.pid, n=rows.n))
    assert model.con.execute("SELECT pid, n FROM p ORDER BY pid").fetchall() == \
        [(1, 2**63 - 1), (2, -(2**63)), (3, 2**63 - 1)]
