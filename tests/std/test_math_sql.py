import datetime
import math

from library_sql_support import Approx, Raises, Sql, check_cases, needs_render_tool

pytestmark = needs_render_tool

CASES = [
    ("clip", [15, 0, 10], 10),
    ("clip", [-3, 0, 10], 0),
    ("clip", [Sql("NULL::INTEGER"), 0, 10], None),
    ("clip", [Sql("'inf'::DOUBLE"), 0, 10], 10.0),
    ("clip", [Sql("DATE '2024-05-01'"), Sql("DATE '2024-01-01'"), Sql("DATE '2024-02-01'")],
     datetime.date(2024, 2, 1)),
    ("clip", ["nan", "a", "m"], "m"),
    ("round", [2.567, 2], 2.57),
    ("round", [Sql("2.5::DOUBLE"), 0], 3.0),
    ("floor", [-1.5], -2.0),
    ("ceil", [-1.5], -1.0),
    ("abs", [-7], 7),
    ("abs", [Sql("NULL::INTEGER")], None),
    ("sqrt", [16], 4.0),
    ("sqrt", [-1], Raises("")),
    ("pow", [2, 10], 1024.0),
    ("exp", [0], 1.0),
    ("sin", [0], 0.0),
    ("cos", [0], 1.0),
    ("tan", [0], 0.0),
    ("asin", [1], Approx(math.pi / 2)),
    ("acos", [1], 0.0),
    ("atan", [1], Approx(math.pi / 4)),
    ("sinh", [0], 0.0),
    ("cosh", [0], 1.0),
    ("tanh", [0], 0.0),
    ("factorial", [5], 120),
    ("isnan", [Sql("'nan'::DOUBLE")], True),
    ("isnan", [1.0], False),
    ("isinf", [Sql("'-inf'::DOUBLE")], True),
    ("log", [Sql("exp(2)")], Approx(2.0)),
    ("ln", [Sql("exp(1)")], Approx(1.0)),
    ("log10", [1000], Approx(3.0)),
    ("log2", [8], Approx(3.0)),
    ("maximum", [3, 9], 9),
    ("minimum", [3, 9], 3),
    ("modulo", [17, 5], 2),
    ("modulo", [-7, 3], -1),
    ("coalesce", [Sql("NULL"), Sql("NULL"), 4], 4),
    ("coalesce", [Sql("NULL::INTEGER")], None),
    ("coalesce", [], Raises("takes at least 1 arguments")),
    # Paris to London, about 343.5 km.
    ("haversine", [48.8566, 2.3522, 51.5074, -0.1278], Approx(343.56, 0.5)),
    ("haversine", [10.0, 20.0, 10.0, 20.0], Approx(0.0)),
    ("isclose", [1.0, 1.0000000001, 1e-09], True),
    ("isclose", [1.0, 1.1, 1e-09], False),
    ("isclose", [1.0, 1.1, 0.5], True),
    ("radians", [180], Approx(math.pi)),
    ("degrees", [Sql("pi()")], Approx(180.0)),
    ("pi", [], Approx(math.pi)),
    ("sign", [-4], -1),
    ("sign", [0], 0),
    ("acosh", [1], 0.0),
    ("asinh", [0], 0.0),
    ("atanh", [0], 0.0),
    ("cbrt", [27], Approx(3.0)),
    ("cot", [Sql("pi() / 4")], Approx(1.0)),
    ("gamma", [5], Approx(24.0)),
    ("lgamma", [5], Approx(math.log(24.0))),
    ("bitwise_and", [12, 10], 8),
    ("bitwise_or", [12, 10], 14),
    ("bitwise_xor", [12, 10], 6),
    ("bitwise_not", [0], -1),
    ("bitwise_shift_left", [1, 4], 16),
    ("bitwise_shift_right", [16, 2], 4),
    ("least", [3, 1, 2], 1),
    ("greatest", [3, 1, 2], 3),
    ("greatest", [Sql("NULL::INTEGER"), 2], 2),
    ("least", [], Raises("takes at least 1 arguments")),
]


def test_math_functions_in_duckdb(con):
    check_cases(con, CASES)


def test_random_values_lie_in_the_unit_interval(con):
    from library_sql_support import render_calls

    for status, sql in render_calls([("random", []), ("urand", [])]):
        assert status == "OK"
        values = [row[0] for row in con.execute(f"SELECT {sql} FROM range(200)").fetchall()]
        assert all(0.0 <= value < 1.0 for value in values) and len(set(values)) > 100



def test_clip_through_a_query_agrees_with_numpy():
    import numpy as np
    import pandas as pd

    from veldra_duckdb import Float, Integer, Model, select
    from veldra_duckdb.std import math as vmath

    rng = np.random.default_rng(7)
    values = np.concatenate([rng.normal(size=40) * 2, [np.nan, np.inf, -np.inf, -0.5, 0.5, 0.0]])
    model = Model()
    row = model.Concept("Row", identify_by={"id": Integer})
    row.v = model.Property(f"{row} has {Float:v}")
    model.con.executemany("INSERT INTO row VALUES (?, ?)", [(i, float(v)) for i, v in enumerate(values)])
    model.con.execute("INSERT INTO row VALUES (?, NULL)", [len(values)])
    r = row.ref()
    clipped = vmath.clip(r.v, -0.5, 0.5)
    frame = select(r.id, clipped, vmath.isnan(clipped)).to_df()
    frame = frame.sort_values(by=frame.columns[0]).reset_index(drop=True)
    expected = np.clip(values, -0.5, 0.5)
    np.testing.assert_array_equal(frame.iloc[:-1, 1].to_numpy(dtype=float), expected)
    assert frame.iloc[:-1, 2].tolist() == np.isnan(expected).tolist()
    # A missing value stays missing: isnan of it is missing too, where NaN would give true.
    assert pd.isna(frame.iloc[-1, 2])
    model.con.close()
