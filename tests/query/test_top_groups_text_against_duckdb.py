"""The SQL text of a query that keeps the top or bottom groups by an aggregate (`top(1, desc(count(e).per(d)))`) gives
the columns and the rows its frame gives: the sort key the frame road carries for itself is no column of the text,
whether the aggregate is selected too or only orders the groups.

Departments and employees with tied and missing salaries, employees without a department, before and after a write,
against DuckDB's SQL of the same question.
"""

import pytest

from duckdb_answers import bag
from veldra_duckdb import ForeignKey, where
from veldra_duckdb.std.aggregates import asc, avg, bottom, count, desc, sum, top
from veldra_duckdb.types import Integer, String


@pytest.fixture
def staff(seeded_model):
    model, rng = seeded_model
    dept = model.Concept("Dept", identify_by={"id": Integer})
    dept.dname = model.Property(f"{dept} has {String:dname}")
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.salary = model.Property(f"{emp} earns {Integer:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    model.con.executemany("INSERT INTO dept (id, dname) VALUES (?, ?)", [(k, f"d{k}") for k in range(1, 6)])
    model.con.executemany("INSERT INTO emp (id, salary, dept_id) VALUES (?, ?, ?)",
                          [(k, rng.choice([10, 20, 30, None]), rng.choice([1, 2, 2, 3, 4, None])) for k in range(1, 13)])
    return model, rng, dept, emp


_GROUPS = "FROM emp e JOIN dept d ON e.dept_id = d.id GROUP BY d.id, d.dname"

# Each: the library's query for a limit k, and DuckDB's answer (missing aggregates last).
_CASES = [
    pytest.param(lambda e, d, k: where(e.dept == d, top(k, desc(count(e).per(d)), asc(d.id))).select(d.id, count(e).per(d)),
                 "SELECT d.id, count(*) {groups} ORDER BY count(*) DESC, d.id LIMIT {k}", id="largest-shown"),
    pytest.param(lambda e, d, k: where(e.dept == d, top(k, desc(sum(e.salary).per(d)), asc(d.id))).select(
                     d.id, count(e).per(d)),
                 "SELECT d.id, count(*) {groups} ORDER BY sum(e.salary) DESC NULLS LAST, d.id LIMIT {k}",
                 id="richest-counted"),
    pytest.param(lambda e, d, k: where(e.dept == d, top(k, desc(sum(e.salary).per(d)), asc(d.id))).select(d.dname),
                 "SELECT d.dname {groups} ORDER BY sum(e.salary) DESC NULLS LAST, d.id LIMIT {k}",
                 id="richest-named"),
    pytest.param(lambda e, d, k: where(e.dept == d, bottom(k, avg(e.salary).per(d), desc(d.id))).select(d.id),
                 "SELECT d.id {groups} ORDER BY avg(e.salary) ASC NULLS LAST, d.id LIMIT {k}", id="poorest-on-average"),
]


@pytest.mark.parametrize(("query_of", "sql"), _CASES)
def test_the_text_of_a_top_over_groups_has_the_frames_columns_and_rows(staff, query_of, sql):
    model, rng, dept, emp = staff
    k = rng.choice([1, 2, 3])
    for reading in range(2):
        if reading == 1:
            model.con.execute("UPDATE emp SET salary = 40, dept_id = ? WHERE id = ?", [rng.randint(1, 5),
                                                                                        rng.randint(1, 12)])
        query = query_of(emp.ref(), dept.ref(), k)
        want = bag(model.con.execute(sql.format(groups=_GROUPS, k=k)).fetchall())
        frame = query.to_df()
        text = model.con.execute(query.to_sql())
        assert [column[0] for column in text.description] == list(frame.columns)
        assert bag(text.fetchall()) == want
        assert bag(frame.itertuples(index=False)) == want
