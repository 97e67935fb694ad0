"""An aggregate over rows of its own beside a comparison of the rows with an aggregate over them, or beside the window
of each row, is answered, not left to the database to refuse.

`count(p2).where(p2.cost > 1)` reads projects no other part of the query reads: one value, the same for every row. As
a filter (`count(p2).where(p2.cost > 1) > 0`) it holds for all rows alike, beside `e.salary <= avg(e.salary)`, which
still compares each row with the average of the query's rows. Selected beside `e.salary - avg(e.salary)` (the window
of each row) it is that one value on each row, and the rows stay one per employee; beside a bottom-k per department
it stands beside the rows the bottom-k chooses. Under `not_` with a comparison, a department's own count of projects
(`count(p).per(d).where(p.dept == d)`) stays a test of each row.

Each shape runs on random departments, employees and projects with missing salaries, costs and departments, before
and after a write, against DuckDB's SQL of the same question on a copy of the data held apart.
"""

import duckdb
import pytest

from duckdb_answers import bag
from veldra_duckdb import ForeignKey, not_, where
from veldra_duckdb.std.aggregates import avg, bottom, count, desc, max, sum
from veldra_duckdb.types import Integer


@pytest.fixture
def firm(seeded_model):
    """Departments, employees and projects in the model and, apart, in a DuckDB database of its own."""
    model, rng = seeded_model
    dept = model.Concept("Dept", identify_by={"id": Integer})
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.salary = model.Property(f"{emp} earns {Integer:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = model.Concept("Proj", identify_by={"id": Integer})
    proj.cost = model.Property(f"{proj} costs {Integer:cost}")
    proj.dept = model.Property(f"{proj} belongs to {dept}", mapped_to=ForeignKey("dept_id"))
    rows = {
        "dept (id)": [(k,) for k in range(1, 4)],
        "emp (id, salary, dept_id)": [(k, rng.choice([10, 20, 20, 30, None]), rng.choice([1, 2, 3, None]))
                                      for k in range(1, 9)],
        "proj (id, cost, dept_id)": [(k, rng.choice([0, 1, 2, 3, None]), rng.choice([1, 2, None]))
                                     for k in range(1, rng.randint(1, 7))],
    }
    apart = duckdb.connect()
    apart.execute("CREATE TABLE dept (id BIGINT)")
    apart.execute("CREATE TABLE emp (id BIGINT, salary BIGINT, dept_id BIGINT)")
    apart.execute("CREATE TABLE proj (id BIGINT, cost BIGINT, dept_id BIGINT)")
    for con in (model.con, apart):
        for table, values in rows.items():
            if len(values) == 0:
                continue
            marks = ", ".join("?" for _ in values[0])
            con.executemany(f"INSERT INTO {table} VALUES ({marks})", values)
    yield model, rng, dept, emp, proj, apart
    apart.close()


_WRITES = [
    "UPDATE proj SET cost = 3 WHERE id = 1",
    "DELETE FROM proj WHERE cost > 1",
    "UPDATE emp SET salary = NULL WHERE id = {k}",
    "UPDATE emp SET dept_id = 1 WHERE id = {k}",
]

_ROWS = "(SELECT e.id AS eid, e.salary AS sal, d.id AS did FROM emp e JOIN dept d ON e.dept_id = d.id)"
_COSTLY = "(SELECT count(*) FROM proj WHERE cost > 1)"

# Each: the query over an employee e, a department d and projects p, p2, and DuckDB's answer.
_SHAPES = [
    pytest.param(lambda e, d, p, p2: where(count(p2).where(p2.cost > 1) > 0, e.salary <= avg(e.salary)).select(e.id),
                 f"SELECT eid FROM emp_rows r WHERE {_COSTLY} > 0 AND sal <= (SELECT avg(sal) FROM emp_rows)"
                 .replace("emp_rows", "(SELECT id AS eid, salary AS sal FROM emp)"),
                 id="a-test-of-projects-beside-a-comparison"),
    pytest.param(lambda e, d, p, p2: where(e.salary > 0).select(e.id, e.salary - avg(e.salary),
                                                                 count(p2).where(p2.cost > 1)),
                 f"SELECT eid, sal - avg(sal) OVER (), {_COSTLY} "
                 "FROM (SELECT id AS eid, salary AS sal FROM emp WHERE salary > 0)",
                 id="beside-the-whole's-window"),
    pytest.param(lambda e, d, p, p2: where(e.dept == d).select(e.id, e.salary - avg(e.salary).per(d),
                                                               count(p2).where(p2.cost > 1)),
                 f"SELECT eid, sal - avg(sal) OVER (PARTITION BY did), {_COSTLY} FROM {_ROWS}",
                 id="beside-the-department's-window"),
    pytest.param(lambda e, d, p, p2: where(e.dept == d, e.salary > 0).select(
                     e.id, e.salary / sum(e.salary), max(p2.cost).where(p2.cost < 3)),
                 f"SELECT eid, sal / sum(sal) OVER (), (SELECT max(cost) FROM proj WHERE cost < 3) "
                 f"FROM {_ROWS} WHERE sal > 0",
                 id="a-maximum-beside-a-share"),
    pytest.param(lambda e, d, p, p2: where(e.dept == d, e.salary >= avg(e.salary),
                                           bottom(1, e.salary, desc(e.id)).per(d)).select(
                     e.id, count(p2).where(p2.cost > 1)),
                 f"SELECT eid, {_COSTLY} FROM (SELECT * FROM {_ROWS} r WHERE sal >= (SELECT avg(sal) FROM {_ROWS})) "
                 "QUALIFY row_number() OVER (PARTITION BY did ORDER BY sal ASC NULLS LAST, eid ASC) = 1",
                 id="beside-the-lowest-at-or-above-average"),
    pytest.param(lambda e, d, p, p2: where(e.dept == d, e.salary >= 20, bottom(1, e.salary, desc(e.id)).per(d)).select(
                     e.id, count(p2).where(p2.cost > 1)),
                 f"SELECT eid, {_COSTLY} FROM {_ROWS} WHERE sal >= 20 "
                 "QUALIFY row_number() OVER (PARTITION BY did ORDER BY sal ASC NULLS LAST, eid ASC) = 1",
                 id="beside-the-lowest-of-twenty-or-more"),
    pytest.param(lambda e, d, p, p2: where(e.dept == d, not_(e.salary <= avg(e.salary),
                                                             count(p).per(d).where(p.dept == d) > 0)).select(e.id),
                 f"SELECT eid FROM {_ROWS} r WHERE NOT (sal <= (SELECT avg(sal) FROM {_ROWS}) "
                 "AND (SELECT count(*) FROM proj p WHERE p.dept_id = r.did) > 0)",
                 id="not-a-comparison-and-a-department's-projects"),
]


@pytest.mark.parametrize(("query_of", "sql"), _SHAPES)
def test_an_aggregate_over_rows_of_its_own_beside_the_rows_windows(firm, query_of, sql):
    model, rng, dept, emp, proj, apart = firm
    for reading in range(2):
        if reading == 1:
            write = rng.choice(_WRITES).format(k=rng.randint(1, 8))
            model.con.execute(write)
            apart.execute(write)
        want = bag(apart.execute(sql).fetchall())
        query = query_of(emp.ref(), dept.ref(), proj.ref(), proj.ref())
        frame = query.to_df()
        assert bag(frame.itertuples(index=False)) == want, sql
        text = model.con.execute(query.to_sql())
        assert bag(text.fetchall()) == want, sql
        assert [column[0] for column in text.description] == list(frame.columns)
        assert not any(name.startswith(("vesk_", "__")) for name in frame.columns), list(frame.columns)
