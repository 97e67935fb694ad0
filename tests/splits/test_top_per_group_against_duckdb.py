"""`top(k, ...).per(d)` and `bottom(k, ...).per(d)` over a join keep each group's first k rows, missing sort values
last, whatever the value type, k given or bound as a parameter: compared with DuckDB's answer written apart, as the
first k values of each group's ordered list (which no window rewrite of DuckDB's touches).

Rows that tie on the sort value are interchangeable, so the queries select the group's name and the sort value only.
"""

import random

import pytest

from split_support import rows
from veldra_duckdb import ForeignKey, Parameter, where
from veldra_duckdb.std.aggregates import asc, bottom, desc, row_number, top
from veldra_duckdb.types import Date, Float, Integer, String

_VALUES = {
    "Float": (Float, [1.0, 2.0, 3.0]),
    "Integer": (Integer, [1, 2, 3]),
    "String": (String, ["a", "b", "c"]),
    "Date": (Date, ["2020-01-01", "2021-06-30", "2022-12-31"]),
}


def _model(value_type, rows):
    """Departments and their employees, each with a value of ``value_type`` stored in the order of ``rows``."""
    from veldra_duckdb.model import Model

    m = Model()
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.dname = m.Property(f"{dept} has {String:dname}")
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.v = m.Property(f"{emp} has {value_type:v}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    m.con.executemany("INSERT INTO dept (did, dname) VALUES (?, ?)", [(i, f"d{i}") for i in range(1, 5)])
    if len(rows) > 0:
        m.con.executemany("INSERT INTO emp (eid, v, dept_id) VALUES (?, ?, ?)", rows)
    return m, dept, emp


def _first_values(k, direction):
    """DuckDB's answer: each department's first ``k`` values in ``direction``, missing values last."""
    return ("SELECT d.dname, unnest(list(e.v ORDER BY e.v " + direction + " NULLS LAST)[1:" + str(k) + "]) "
            "FROM emp e JOIN dept d ON e.dept_id = d.did GROUP BY d.did, d.dname")


def _day(value):
    """A date as its day, however the road read it (a date, a datetime, a pandas timestamp)."""
    import pandas as pd

    if value is pd.NaT:
        return None
    return value.strftime("%Y-%m-%d") if hasattr(value, "strftime") else value


def assert_roads_match(m, query, sql, params=None):
    """The query's rows through `to_df()` and through its `to_sql()` text are DuckDB's rows for ``sql``."""
    def read(found):
        return rows([tuple(_day(value) for value in row) for row in found])

    want = read(m.con.execute(sql).fetchall())
    frame = query.to_df() if params is None else query.to_df(params)
    assert read(frame.itertuples(index=False)) == want, sql
    text = query.to_sql()
    assert read(m.con.execute(text).fetchall() if params is None else m.con.execute(text, params).fetchall()) == want


def _query(dept, emp, kind, k, written):
    """The library's query; ``written`` is the key's form: bare, desc or asc."""
    key = {"bare": emp.v, "desc": desc(emp.v), "asc": asc(emp.v)}[written]
    limit = (top if kind == "top" else bottom)(k, key).per(dept)
    # top sorts a bare or desc key descending and an asc key ascending; bottom reverses each.
    descending = (written != "asc") == (kind == "top")
    return where(emp.dept == dept, limit).select(dept.dname, emp.v), "DESC" if descending else "ASC"


@pytest.mark.parametrize("kind", ["top", "bottom"])
@pytest.mark.parametrize("written", ["bare", "desc", "asc"])
def test_one_row_per_group_skips_a_missing_first_value(monkeypatch, kind, written):
    """The group's first stored row has no value: the kept row is the best of the others (the one-row-per-group
    rewrite of DuckDB 1.5 keeps a wrong one here)."""
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m, dept, emp = _model(Float, [(1, None, 1), (2, 1.0, 1), (3, 3.0, 1), (4, 3.0, 1), (5, None, 2), (6, None, 2),
                                  (7, 2.0, 3), (8, None, 3), (9, 5.0, 3)])
    query, direction = _query(dept, emp, kind, 1, written)
    assert_roads_match(m, query, _first_values(1, direction))


@pytest.mark.parametrize("direction", ["ASC", "DESC"])
def test_a_row_number_of_one_per_group_skips_a_missing_first_value(monkeypatch, direction):
    """`row_number(...).per(d) <= 1` in a query's filter keeps the group's first row as `top(1, ...)` does."""
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m, dept, emp = _model(Float, [(1, None, 1), (2, 1.0, 1), (3, 3.0, 1), (4, 3.0, 1), (5, 2.0, 2)])
    key = asc(emp.v) if direction == "ASC" else desc(emp.v)
    query = where(emp.dept == dept, row_number(key).per(dept) <= 1).select(dept.dname, emp.v)
    assert_roads_match(m, query, _first_values(1, direction))


@pytest.mark.parametrize("value_type", list(_VALUES))
@pytest.mark.parametrize("seed", range(4))
def test_the_first_k_rows_per_group_are_duckdbs(monkeypatch, value_type, seed):
    """Random departments and employees (values and departments missing at random, many ties), every k from 0 to
    3, top and bottom, each key form, k written and bound as a parameter."""
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    rng = random.Random(seed)
    role, values = _VALUES[value_type]
    rows = [(i, rng.choice([None] + values), rng.choice([None, 1, 2, 3, 4, 5])) for i in range(1, rng.randint(1, 16))]
    m, dept, emp = _model(role, rows)
    for kind in ("top", "bottom"):
        for written in ("bare", "desc", "asc"):
            k = rng.randint(0, 3)
            query, direction = _query(dept, emp, kind, k, written)
            assert_roads_match(m, query, _first_values(k, direction))
            bound, _ = _query(dept, emp, kind, Parameter("k"), written)
            assert_roads_match(m, bound, _first_values(k, direction), params={"k": k})
