"""A foreign-key link matches only target rows that exist, however the rows changed after the key was registered.

The engine may drop a join to a target that nothing else reads, on the strength of a registered foreign key; the
key was checked when it was registered, but later writes can leave links that name no target row. After random
writes of that kind, queries through the link give DuckDB's own join's rows.
"""

import random

import pytest

from veldra_duckdb import ForeignKey, Integer, where
from veldra_duckdb.std.aggregates import count, sum


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def staff(request, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    m.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    dept = m.Concept("Dept", identify_by={"did": Integer})
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = m.Property(f"{emp} has {Integer:salary}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    m.con.execute("INSERT INTO dept (did) VALUES (1), (2)")
    m.con.execute("INSERT INTO emp (eid, salary, dept_id) VALUES (1, 5, 1), (2, 6, 2)")
    return m, dept, emp


def _writes(rng, next_id):
    """One random write: an employee whose department may not exist, a department removed or added, a link moved."""
    kind = rng.choice(["hire", "close", "open", "move"])
    department = rng.randint(1, 5)
    if kind == "hire":
        return f"INSERT INTO emp (eid, salary, dept_id) VALUES ({next_id}, {rng.randint(1, 9)}, {department})"
    if kind == "close":
        return f"DELETE FROM dept WHERE did = {department}"
    if kind == "open":
        return f"INSERT INTO dept (did) SELECT {department} WHERE {department} NOT IN (SELECT did FROM dept)"
    return f"UPDATE emp SET dept_id = {department} WHERE eid = {rng.randint(1, next_id)}"


@pytest.mark.parametrize("seed", range(3))
def test_links_naming_no_row_match_nothing_after_random_writes(staff, seed):
    m, dept, emp = staff
    rng = random.Random(seed)
    e, d = emp.ref(), dept.ref()
    queries = [
        (where(e.dept(d)).select(e.eid), "SELECT e.eid FROM emp e JOIN dept d ON e.dept_id = d.did"),
        (where(e.dept(d)).select(sum(e.salary).alias("total"), count(e).alias("n")),
         "SELECT sum(e.salary), count(DISTINCT e.eid) FROM emp e JOIN dept d ON e.dept_id = d.did"),
        (where(e.dept(d), e.salary > 3).select(e.eid, e.salary),
         "SELECT e.eid, e.salary FROM emp e JOIN dept d ON e.dept_id = d.did WHERE e.salary > 3"),
    ]
    for step in range(12):
        m.con.execute(_writes(rng, 3 + step))
        for query, sql in queries:
            want = sorted(m.con.execute(sql).fetchall(), key=repr)
            got = [tuple(row) for row in query.to_df().itertuples(index=False)]
            assert sorted((tuple(None if v != v else v for v in row) for row in got), key=repr) == want, (step, sql)
            assert sorted(m.con.execute(query.to_sql()).fetchall(), key=repr) == want, (step, sql)
