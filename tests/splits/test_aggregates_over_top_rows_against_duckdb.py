"""A top-k or rank filter chooses rows; the aggregates, group values and windows selected beside it are computed over
the rows it keeps, as beside any other filter: compared with DuckDB's answer written apart, without window functions
(the first k values of each group's ordered list, ranks counted by correlated subqueries).

The selected values are aggregates of the sort value itself, so rows that tie on it are interchangeable.
"""

import random

import pytest

from split_support import rows
from veldra_duckdb import ForeignKey, where
from veldra_duckdb.std.aggregates import (asc, avg, bottom, count, dense_rank, desc, rank, sum, sum_over,
                                          top)
from veldra_duckdb.types import Integer, String

_JOINED = "FROM emp e JOIN dept d ON e.dept_id = d.did"


@pytest.fixture(params=range(3), ids=lambda seed: f"seed{seed}")
def company(request, monkeypatch):
    """Departments and employees, salaries and departments missing at random, many ties, and a random generator."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    rng = random.Random(request.param)
    m = Model()
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.dname = m.Property(f"{dept} has {String:dname}")
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = m.Property(f"{emp} has {Integer:salary}")
    emp.level = m.Property(f"{emp} has {Integer:level}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    m.con.executemany("INSERT INTO dept (did, dname) VALUES (?, ?)", [(i, f"d{i}") for i in range(1, 6)])
    m.con.executemany("INSERT INTO emp (eid, salary, level, dept_id) VALUES (?, ?, ?, ?)",
                      [(i, rng.choice([None, 1, 2, 5, 9]), rng.randint(0, 3), rng.choice([None, 1, 2, 3, 4]))
                       for i in range(1, rng.randint(2, 14))])
    return m, dept, emp, rng


def _write(m, rng, step):
    """One random write to the employees: a new one, one gone, or a changed salary or department."""
    kind = rng.choice(["insert", "delete", "update"])
    if kind == "insert":
        m.con.execute("INSERT INTO emp (eid, salary, level, dept_id) VALUES (?, ?, 0, ?)",
                      [100 + step, rng.choice([None, 1, 5, 9]), rng.choice([None, 1, 2, 3])])
    elif kind == "delete":
        m.con.execute("DELETE FROM emp WHERE eid = ?", [rng.randint(1, 12)])
    else:
        column = rng.choice(["dept_id", "salary"])
        m.con.execute(f"UPDATE emp SET {column} = ? WHERE eid = ?", [rng.choice([None, 1, 3, 5]), rng.randint(1, 12)])


def _first_values(k, direction, per=True):
    """Each department's first ``k`` salaries in ``direction`` (missing last), or the first ``k`` of all rows."""
    if per:
        return (f"SELECT d.did, d.dname, unnest(list(e.salary ORDER BY e.salary {direction} NULLS LAST)[1:{k}]) "
                f"AS salary {_JOINED} GROUP BY d.did, d.dname")
    return (f"SELECT d.did, d.dname, e.eid, e.salary {_JOINED} ORDER BY e.eid {direction} LIMIT {k}")


def _ranked_at_most(k, direction, dense):
    """The rows whose rank (dense or not) in their department by salary in ``direction``, missing last, is at most
    ``k``: one more than the number of the department's rows (or distinct salaries) placed before it."""
    before = "o.salary > e.salary" if direction == "DESC" else "o.salary < e.salary"
    counted = "count(DISTINCT o.salary)" if dense else "count(*)"
    return (f"SELECT d.did, d.dname, e.salary {_JOINED} WHERE 1 + (SELECT {counted} FROM emp o WHERE "
            f"o.dept_id = e.dept_id AND CASE WHEN e.salary IS NULL THEN o.salary IS NOT NULL ELSE {before} END) "
            f"<= {k}")


def _per_department(kept):
    return f"SELECT dname, sum(salary), count(*) FROM ({kept}) GROUP BY did, dname"


def assert_roads_match(m, query, sql):
    """The query's rows through `to_df()` and through its `to_sql()` text are DuckDB's rows for ``sql``."""
    want = rows(m.con.execute(sql).fetchall())
    assert rows(query.to_df().itertuples(index=False)) == want, sql
    assert rows(m.con.execute(query.to_sql()).fetchall()) == want, sql


def _limit(emp, dept, kind, k, written, per=True):
    """The library's filter, and the direction it sorts salaries in."""
    key = {"bare": emp.salary, "desc": desc(emp.salary), "asc": asc(emp.salary)}[written]
    limit = (top if kind == "top" else bottom)(k, key)
    descending = (written != "asc") == (kind == "top")
    return (limit.per(dept) if per else limit), "DESC" if descending else "ASC"


def _selected(emp, dept):
    return (dept.dname, sum(emp.salary).per(dept), count(emp).per(dept))


def test_grouped_aggregates_over_the_first_rows_of_each_group(company):
    """top and bottom per department, each key form, every k from 1 to 3, beside a sum and a count per department
    and a sum over all kept rows; then again after random writes."""
    m, dept, emp, rng = company
    for step in range(4):
        for kind in ("top", "bottom"):
            for written in ("bare", "desc", "asc"):
                k = rng.randint(1, 3)
                limit, direction = _limit(emp, dept, kind, k, written)
                query = where(limit, emp.dept == dept).select(*_selected(emp, dept))
                assert_roads_match(m, query, _per_department(_first_values(k, direction)))
                whole = where(limit, emp.dept == dept).select(sum(emp.salary), count(emp))
                assert_roads_match(m, whole, f"SELECT sum(salary), count(*) FROM ({_first_values(k, direction)})")
        _write(m, rng, step)


@pytest.mark.parametrize("dense", [False, True], ids=["rank", "dense_rank"])
@pytest.mark.parametrize("direction", ["DESC", "ASC"])
def test_grouped_aggregates_over_the_rows_a_rank_keeps(company, dense, direction):
    """`rank(...).per(d) <= k` and `dense_rank(...)` keep every row tied at the boundary; the sums and counts per
    department read those rows."""
    m, dept, emp, rng = company
    key = desc(emp.salary) if direction == "DESC" else asc(emp.salary)
    for k in (1, 2):
        ranked = (dense_rank if dense else rank)(key).per(dept) <= k
        query = where(ranked, emp.dept == dept).select(*_selected(emp, dept))
        assert_roads_match(m, query, _per_department(_ranked_at_most(k, direction, dense)))


def test_a_groups_share_of_the_whole_over_the_first_rows(company):
    """A department's sum over the sum of all kept rows: both read the rows the top-k filter keeps."""
    m, dept, emp, rng = company
    for k in (1, 2):
        query = where(top(k, desc(emp.salary)).per(dept), emp.dept == dept).select(
            dept.dname, (sum(emp.salary).per(dept) / sum(emp.salary)).alias("share"))
        kept = _first_values(k, "DESC")
        assert_roads_match(m, query, f"SELECT dname, sum(salary) / (SELECT sum(salary) FROM ({kept})) FROM ({kept}) "
                                     f"GROUP BY did, dname")


def test_group_windows_beside_the_first_rows_read_only_those_rows(company):
    """A department's sum as a window beside each kept row is the sum of the kept rows alone, as it is beside a plain
    filter."""
    m, dept, emp, rng = company
    m.con.executemany("INSERT INTO emp (eid, salary, level, dept_id) VALUES (?, ?, 0, 1)", [(50, 9), (51, 1), (52, 5)])
    for k in (1, 2):
        query = where(top(k, desc(emp.salary)).per(dept), emp.dept == dept).select(
            dept.dname, emp.salary, sum_over(emp.salary).per(dept).alias("kept_total"))
        kept = _first_values(k, "DESC")
        assert_roads_match(m, query, f"SELECT dname, salary, sum(salary) OVER (PARTITION BY did) FROM ({kept})")
        # The group's aggregate beside values of the rows is its window form, over the kept rows too.
        beside = where(top(k, desc(emp.salary)).per(dept), emp.dept == dept).select(
            dept.dname, emp.salary, emp.salary - avg(emp.salary).per(dept))
        assert_roads_match(m, beside, f"SELECT dname, salary, salary - avg(salary) OVER (PARTITION BY did) "
                                      f"FROM ({kept})")


def test_grouped_aggregates_over_the_first_rows_of_the_whole_query(company):
    """A top-k without `.per(...)` over a value of the rows keeps the k first rows of the query, which the sums and
    counts per department then read."""
    m, dept, emp, rng = company
    for kind in ("top", "bottom"):
        for k in (1, 3):
            limit = (top if kind == "top" else bottom)(k, emp.eid)
            query = where(limit, emp.dept == dept).select(*_selected(emp, dept))
            kept = _first_values(k, "DESC" if kind == "top" else "ASC", per=False)
            assert_roads_match(m, query, _per_department(kept))


@pytest.mark.parametrize("kind", ["top", "bottom"])
@pytest.mark.parametrize("written", ["desc", "asc"])
def test_one_row_per_group_beside_aggregates_skips_a_missing_first_value(monkeypatch, kind, written):
    """The group's first stored row has no salary: the kept row, which the aggregates read, is the best of the others
    (the one-row-per-group rewrite of DuckDB 1.5 keeps a wrong one here)."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.dname = m.Property(f"{dept} has {String:dname}")
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = m.Property(f"{emp} has {Integer:salary}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    m.con.executemany("INSERT INTO dept (did, dname) VALUES (?, ?)", [(i, f"d{i}") for i in range(1, 4)])
    m.con.executemany("INSERT INTO emp (eid, salary, dept_id) VALUES (?, ?, ?)",
                      [(1, None, 1), (2, 1, 1), (3, 3, 1), (4, 3, 1), (5, None, 2), (6, None, 2), (7, 2, 3),
                       (8, None, 3), (9, 5, 3)])
    limit, direction = _limit(emp, dept, kind, 1, written)
    query = where(limit, emp.dept == dept).select(*_selected(emp, dept))
    assert_roads_match(m, query, _per_department(_first_values(1, direction)))
