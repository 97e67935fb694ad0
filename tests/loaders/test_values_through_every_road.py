"""Values sent in and read back by every road, against plain DuckDB doing the same road: a number given for a text
key, decimals of every digit, texts holding NULs, the negation of zero, and the misfits refused with every table as it
was."""

import decimal
import math
import random
import re
import struct
import subprocess
import sys
import textwrap

import duckdb
import numpy as np
import pandas as pd
import pyarrow as pa
import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Float, Integer, Number, String

D = decimal.Decimal
_SEED = 83
_EDGE_DECIMALS = [D("1234567890.0123456789"), D("9999999999999999999999999999.9999999999"),
                  D("-9999999999999999999999999999.9999999999"), D("0E-10"), D("-0.0000000001"), D("1E+27")]


def _random_decimals(count):
    rng = random.Random(_SEED)
    values = list(_EDGE_DECIMALS)
    while len(values) < count:
        whole = rng.randrange(-10**28 + 1, 10**28)
        values.append(D(whole) + D(rng.randrange(0, 10**10)).scaleb(-10) * (1 if whole >= 0 else -1))
    return values


def _tables(model):
    return {name: model.con.execute(f'SELECT * FROM "{name}" ORDER BY ALL').fetchall()
            for (name,) in model.con.execute("SELECT table_name FROM duckdb_tables() WHERE NOT temporary").fetchall()}


@pytest.fixture
def keyed(model):
    key = model.Concept("K", identify_by={"key": String})
    key.v = model.Property(f"{key} has {Integer:v}")
    return key


@pytest.mark.parametrize("road", ["literal", "frame", "lookup"])
def test_a_number_for_a_text_key_names_its_own_text_alone(model, keyed, road):
    stored = ["01", "1.0", " 1", "+1", "1e0", "2", "-0", "0", "10"]
    model.define(*(keyed.new(key=text, v=5) for text in stored))
    given = [1, 2, 0, -0, 10]
    if road == "literal":
        model.define(*(keyed.new(key=number, v=99) for number in given))
    elif road == "lookup":
        given = [2, 0, 10]  # stored texts: a lookup names stored entities only
        model.define(*(keyed.lookup(key=np.int64(number)).v(99) for number in given))
        model.con.execute("SELECT 1")  # the next statement writes the defines
    else:
        rows = model.data(pd.DataFrame({"k": given, "v": [99] * len(given)}))
        model.define(keyed.new(key=rows.k, v=rows.v))
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE k (key VARCHAR PRIMARY KEY, v BIGINT)")
    oracle.executemany("INSERT INTO k VALUES (?, 5)", [[text] for text in stored])
    oracle.executemany("INSERT OR REPLACE INTO k VALUES (CAST(? AS VARCHAR), 99)", [[number] for number in given])
    assert model.con.execute("SELECT key, v FROM k ORDER BY key").fetchall() == \
        oracle.execute("SELECT key, v FROM k ORDER BY key").fetchall()


def _decimal_sources(tmp_path, values):
    """Each road a column of decimals reaches a Number member by: (name, how a model gets the rows)."""
    frame = pd.DataFrame({"k": range(len(values)), "n": values})
    arrow = pa.table({"k": list(range(len(values))), "n": pa.array(values, pa.decimal128(38, 10))})
    plain = duckdb.connect()
    plain.register("arrow_rows", arrow)
    plain.execute(f"COPY (SELECT * FROM arrow_rows) TO '{tmp_path}/rows.parquet'")
    plain.execute(f"COPY (SELECT * FROM arrow_rows) TO '{tmp_path}/rows.csv'")
    plain.close()

    def from_sql(sql):
        def load(model):
            model.con.execute(f"CREATE TABLE rows_in AS {sql}")
            return model.Table("rows_in")
        return load

    return {
        "frame of Decimal objects": lambda model: model.data(frame),
        "frame of Arrow decimals": lambda model: model.data(arrow.to_pandas(types_mapper=pd.ArrowDtype)),
        "pyarrow Table": lambda model: model.data(arrow),
        "DuckDB relation": lambda model: model.data(model.con.sql(f"SELECT * FROM '{tmp_path}/rows.parquet'")),
        "Model.Table over Parquet": from_sql(f"SELECT * FROM '{tmp_path}/rows.parquet'"),
        "Model.Table over CSV": from_sql(f"SELECT * FROM read_csv('{tmp_path}/rows.csv', "
                                         "types={'n': 'DECIMAL(38,10)'})"),
    }


_ROADS = ["frame of Decimal objects", "frame of Arrow decimals", "pyarrow Table", "DuckDB relation",
          "Model.Table over Parquet", "Model.Table over CSV"]


@pytest.mark.parametrize("road", _ROADS)
def test_decimals_keep_every_digit_on_every_road_in(model, tmp_path, road):
    values = _random_decimals(40)
    item = model.Concept("Item", identify_by={"k": Integer})
    item.n = model.Property(f"{item} has {Number.size(38, 10):n}")
    rows = _decimal_sources(tmp_path, values)[road](model)
    model.define(item.new(k=rows.k, n=rows.n))
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE item (k BIGINT, n DECIMAL(38,10))")
    oracle.executemany("INSERT INTO item VALUES (?, CAST(? AS DECIMAL(38,10)))",
                       [[k, str(value)] for k, value in enumerate(values)])
    expected = oracle.execute("SELECT k, n FROM item ORDER BY k").fetchall()
    assert model.con.execute("SELECT k, n FROM item ORDER BY k").fetchall() == expected
    read = where(item.k >= 0).select(item.k, item.n).to_df().sort_values("k")
    assert [(int(k), n) for k, n in zip(read.k, read.n)] == expected


def test_decimals_and_nul_texts_read_back_by_a_fresh_process(tmp_path):
    from veldra_duckdb.model import Model

    path = str(tmp_path / "values.duckdb")
    values = _random_decimals(12)
    texts = ["a\x00b", "\x00" * 700, "x'\\\x00\ue000y", ""]
    model = Model("values", db_path=path)
    item = model.Concept("Item", identify_by={"k": Integer})
    item.n = model.Property(f"{item} has {Number.size(38, 10):n}")
    item.s = model.Property(f"{item} has {String:s}")
    model.define(*(item.new(k=k, n=value, s=texts[k % len(texts)]) for k, value in enumerate(values)))
    model.con.close()
    script = textwrap.dedent(f"""
        import duckdb
        con = duckdb.connect({path!r}, read_only=True)
        for k, n, s in con.execute("SELECT k, n::VARCHAR, s FROM item ORDER BY k").fetchall():
            print(k, n, s.encode("unicode_escape").decode())
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    oracle = duckdb.connect()
    expected = [f"{k} {oracle.execute('SELECT CAST(? AS DECIMAL(38,10))::VARCHAR', [str(value)]).fetchone()[0]} "
                f"{texts[k % len(texts)].encode('unicode_escape').decode()}" for k, value in enumerate(values)]
    assert done.stdout.splitlines() == expected


@pytest.fixture
def typed(model):
    thing = model.Concept("T", identify_by={"k": Integer})
    thing.i = model.Property(f"{thing} has {Integer:i}")
    thing.f = model.Property(f"{thing} has {Float:f}")
    thing.s = model.Property(f"{thing} has {String:s}")
    model.define(thing.new(k=1, i=7, f=1.5, s="kept"))
    return thing


_REFUSED = {
    "a text with a fraction for an Integer member": (
        lambda t: t.new(k=2, i="2.5"), ValueError, r"T\.i holds whole numbers \(BIGINT\).*'2\.5'.*fraction"),
    "a text with a fraction for an Integer identity": (
        lambda t: t.new(k="2.5"), ValueError, r"T\.k holds whole numbers \(BIGINT\).*'2\.5'.*fraction"),
    "a text with a fraction for a stored entity": (
        lambda t: t.new(k=1, i=" -3.25 "), ValueError, r"T\.i holds whole numbers"),
    "a tuple for a member": (lambda t: t.lookup(k=1).i((1, 2)), TypeError, r"gives 'i' a tuple, \(1, 2\)"),
    "a dict for a member": (lambda t: t.lookup(k=1).i({1: 2}), TypeError, r"gives 'i' a dict"),
    "a set for a member": (lambda t: t.lookup(k=1).s({"a"}), TypeError, r"gives 's' a set"),
    "a complex for a member": (lambda t: t.lookup(k=1).f(1 + 2j), TypeError, r"gives 'f' a complex"),
    "an object for a member": (lambda t: t.lookup(k=1).s(object()), TypeError, r"gives 's' a object"),
    "a whole number past a double for a Float": (
        lambda t: t.new(k=3, f=10**400), ValueError, r"T\.f holds floating-point numbers \(DOUBLE\).*out of range"),
    "a Decimal past a double for a Float": (
        lambda t: t.new(k=3, f=D("1E+400")), ValueError, r"out of range for DOUBLE"),
    "a text past a double for a stored entity": (
        lambda t: t.new(k=1, f="-1e309"), ValueError, r"out of range for DOUBLE"),
}


@pytest.mark.parametrize("case", list(_REFUSED))
def test_a_value_the_member_cannot_hold_is_refused_and_stores_nothing(model, typed, case):
    make, error, message = _REFUSED[case]
    before = _tables(model)
    with pytest.raises(error, match=message):
        model.define(make(typed))
    assert _tables(model) == before
    assert where(typed.k > 0).select(typed.k, typed.i, typed.s).to_df().values.tolist() == [[1, 7, "kept"]]


def _bits(value):
    return None if value is None or (isinstance(value, float) and math.isnan(value)) else struct.pack("<d", value)


def test_negation_matches_duckdb_on_zeros_and_edges(model):
    rng = random.Random(_SEED)
    values = [0.0, -0.0, math.inf, -math.inf, 5e-324, 1.7976931348623157e308, None] + \
        [rng.uniform(-1e6, 1e6) for _ in range(20)]
    thing = model.Concept("N", identify_by={"k": Integer})
    thing.f = model.Property(f"{thing} has {Float:f}")
    thing.i = model.Property(f"{thing} has {Integer:i}")
    model.define(*(thing.new(k=k, f=value, i=None if value is None or not abs(value) < 2**62 else int(value))
                   for k, value in enumerate(values)))
    got = where(thing.k >= 0).select(thing.k, (-thing.f).alias("nf"), (-thing.i).alias("ni")).to_df()
    got = sorted((int(k), _bits(nf), None if pd.isna(ni) else int(ni)) for k, nf, ni in got.itertuples(index=False))
    expected = [(k, _bits(nf), ni) for k, nf, ni in
                model.con.execute("SELECT k, -f, -i FROM n ORDER BY k").fetchall()]
    assert got == expected
    assert got[0][1] == struct.pack("<d", -0.0) and got[1][1] == struct.pack("<d", 0.0)


def test_define_facts_reads_zeros_and_missing_values_as_define_does(model):
    thing = model.Concept("T", identify_by={"k": Integer})
    thing.f = model.Property(f"{thing} has {Float:f}")
    values = [-0.0, float("nan"), np.float64("nan"), 0.0, 2.5]
    model.define(*(thing.new(k=k) for k in range(2 * len(values))))
    model.define(*(thing.lookup(k=k).f(value) for k, value in enumerate(values)))
    model.define_facts(*(thing.lookup(k=len(values) + k).f(value) for k, value in enumerate(values)))
    read = dict(where(thing.k >= 0).select(thing.k, thing.f).to_df().itertuples(index=False))
    by_define = [_bits(None if pd.isna(read[k]) else read[k]) for k in range(len(values))]
    by_facts = [_bits(None if pd.isna(read[len(values) + k]) else read[len(values) + k]) for k in range(len(values))]
    assert by_facts == by_define == [struct.pack("<d", -0.0), None, None, struct.pack("<d", 0.0),
                                     struct.pack("<d", 2.5)]


@pytest.mark.parametrize("nuls", [1, 3, 700])
def test_texts_holding_nuls_are_stored_and_compared_on_every_road(model, nuls):
    rng = random.Random(_SEED + nuls)
    texts = ["".join(rng.choice(["a", "'", "\\", "\x00", "é", "\ue000"]) for _ in range(8)) + "\x00" * nuls
             for _ in range(4)]
    thing = model.Concept("T", identify_by={"k": Integer})
    thing.s = model.Property(f"{thing} has {String:s}")
    model.define(thing.new(k=0, s=texts[0]), thing.new(k=1, s=texts[1]))
    model.define(thing.new(k=2), thing.new(k=3))
    model.define_facts(thing.lookup(k=2).s(texts[2]))
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE t (k BIGINT, s VARCHAR)")
    oracle.executemany("INSERT INTO t VALUES (?, ?)", [[0, texts[0]], [1, texts[1]], [2, texts[2]]])
    for text in texts:
        expected = [k for (k,) in oracle.execute("SELECT k FROM t WHERE s = ? ORDER BY k", [text]).fetchall()]
        assert sorted(where(thing.s == text).select(thing.k).to_df().k.tolist()) == expected
    assert model.con.execute("SELECT k, s FROM t WHERE k < 2 ORDER BY k").fetchall() == \
        oracle.execute("SELECT k, s FROM t WHERE k < 2 ORDER BY k").fetchall()


@pytest.mark.parametrize("value", [np.datetime64("2020-01-01T12:00:00"), np.datetime64("2020-01-01"),
                                   np.datetime64("2020-01-01T12:00:00.000001"),
                                   np.datetime64("2020-01-01T12:00:00.000000001")])
def test_a_numpy_date_time_in_a_filter_compares_as_duckdb_compares_it(model, value):
    import datetime

    from veldra_duckdb.types import Date, DateTime

    thing = model.Concept("T", identify_by={"k": Integer})
    thing.t = model.Property(f"{thing} has {DateTime:t}")
    thing.d = model.Property(f"{thing} has {Date:d}")
    stamps = [datetime.datetime(2020, 1, 1, 12), datetime.datetime(2020, 1, 1, 12, 0, 0, 1),
              datetime.datetime(2020, 1, 1), datetime.datetime(2019, 12, 31, 23, 59)]
    model.define(*(thing.new(k=k, t=stamp, d=stamp.date()) for k, stamp in enumerate(stamps)))
    sql_type = "DATE" if np.datetime_data(value.dtype)[0] == "D" else "TIMESTAMP_NS"
    unit = "datetime64[D]" if sql_type == "DATE" else "datetime64[ns]"
    literal = f"CAST('{value.astype(unit)}' AS {sql_type})"
    for column, member in (("t", thing.t), ("d", thing.d)):
        for op, keep in (("=", member == value), (">=", member >= value), ("<", member < value)):
            expected = [k for (k,) in model.con.execute(
                f"SELECT k FROM t WHERE {column} {op} {literal} ORDER BY k").fetchall()]
            assert sorted(where(keep).select(thing.k).to_df().k.tolist()) == expected, (column, op)


def test_a_relationship_takes_a_decimal_role(model):
    thing = model.Concept("T", identify_by={"k": Integer})
    thing.w = model.Relationship(f"{thing} weighs {Number.size(38, 10):w}")
    values = _random_decimals(8)
    model.define(*(thing.new(k=k, w=value) for k, value in enumerate(values)))
    read = where(thing.k >= 0).select(thing.k, thing.w).to_df().sort_values("k")
    with decimal.localcontext(prec=50):
        assert read.w.tolist() == [value.quantize(D("1E-10")) for value in values]


_RETYPED = [
    ("x", Integer, Float, [3]),
    ("d", "Date", "DateTime", ["2020-02-29"]),
    ("n", Number.size(10, 2), Number.size(18, 4), ["1.25"]),
    ("s", String, Integer, ["01"]),
]


@pytest.mark.parametrize("member, stored_role, declared_role, values", _RETYPED, ids=[r[0] for r in _RETYPED])
def test_a_member_declared_again_over_a_column_of_another_type_is_refused(tmp_path, member, stored_role,
                                                                          declared_role, values):
    from veldra_duckdb import types
    from veldra_duckdb.model import Model

    def role(value):
        return getattr(types, value) if isinstance(value, str) else value

    path = str(tmp_path / "retyped.duckdb")
    first = Model("retyped", db_path=path)
    thing = first.Concept("T", identify_by={"k": Integer})
    setattr(thing, member, first.Property(f"{thing} has {role(stored_role):{member}}"))
    first.con.execute(f"INSERT INTO t (k, {member}) VALUES (1, ?)", values)
    first.con.close()
    again = Model("retyped", db_path=path)
    thing = again.Concept("T", identify_by={"k": Integer})
    before = _tables(again)
    stored_type = again.con.execute(f"SELECT typeof({member}) FROM t").fetchone()[0]
    with pytest.raises(ValueError, match=rf"The member '{member}' is declared as .*but its stored column t\.{member} "
                                         rf"holds {re.escape(stored_type)}"):
        setattr(thing, member, again.Property(f"{thing} has {role(declared_role):{member}}"))
    assert member not in thing.properties
    assert _tables(again) == before
    again.con.close()
    plain = duckdb.connect(path, read_only=True)
    assert plain.execute(f"SELECT typeof({member}) FROM t").fetchone()[0] == stored_type


def test_a_member_declared_again_over_a_column_that_keeps_its_values_is_taken(tmp_path):
    from veldra_duckdb.model import Model

    path = str(tmp_path / "kept.duckdb")
    first = Model("kept", db_path=path)
    thing = first.Concept("T", identify_by={"k": Integer})
    first.con.execute("ALTER TABLE t ADD COLUMN n DECIMAL(18,4)")
    first.con.execute("ALTER TABLE t ADD COLUMN i INTEGER")
    first.con.execute("INSERT INTO t VALUES (1, 1.2345, 7)")
    first.con.close()
    again = Model("kept", db_path=path)
    thing = again.Concept("T", identify_by={"k": Integer})
    thing.n = again.Property(f"{thing} has {Number.size(10, 2):n}")
    thing.i = again.Property(f"{thing} has {Integer:i}")
    again.define(thing.new(k=2, n=D("3.25"), i=8))
    assert again.con.execute("SELECT k, n, i FROM t ORDER BY k").fetchall() == [(1, D("1.2345"), 7),
                                                                                (2, D("3.2500"), 8)]
    again.con.close()


def test_define_facts_keeps_every_digit_of_decimals(model):
    values = _random_decimals(10)
    item = model.Concept("Item", identify_by={"k": Integer})
    item.n = model.Property(f"{item} has {Number.size(38, 10):n}")
    model.define(*(item.new(k=k) for k in range(len(values))))
    model.define_facts(*(item.lookup(k=k).n(value) for k, value in enumerate(values)))
    oracle = duckdb.connect()
    expected = [(k, oracle.execute("SELECT CAST(? AS DECIMAL(38,10))", [str(value)]).fetchone()[0])
                for k, value in enumerate(values)]
    read = where(item.k >= 0).select(item.k, item.n).to_df().sort_values("k")
    assert [(int(k), n) for k, n in zip(read.k, read.n)] == expected
