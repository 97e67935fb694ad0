"""A top-k whose key is an aggregate over groups (`top(1, desc(sum(e.salary).per(d)))`) chooses groups; a query that
selects values of the rows beside it (`e.id`) gives the rows of the chosen groups, its other filters applied before
the groups are ranked and to the rows kept, and aggregates selected beside the rows read those rows. As a member of a
union, such a query gives the chosen groups too.

Departments and employees with missing salaries, employees without a department, a department without employees,
before and after writes and with the limit given as a parameter, against DuckDB's SQL of the same question.
"""

import pytest

from duckdb_answers import bag
from veldra_duckdb import ForeignKey, Parameter, distinct, union, where
from veldra_duckdb.std.aggregates import asc, avg, bottom, count, desc, sum, top
from veldra_duckdb.types import Integer, String

_JOINED = "FROM emp e JOIN dept d ON e.dept_id = d.id"


@pytest.fixture
def staff(seeded_model):
    model, rng = seeded_model
    dept = model.Concept("Dept", identify_by={"id": Integer})
    dept.dname = model.Property(f"{dept} has {String:dname}")
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.salary = model.Property(f"{emp} earns {Integer:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    model.con.executemany("INSERT INTO dept (id, dname) VALUES (?, ?)", [(k, f"d{k}") for k in range(1, 7)])
    model.con.executemany("INSERT INTO emp (id, salary, dept_id) VALUES (?, ?, ?)",
                          [(k, rng.choice([10, 20, 30, 45, None]), rng.choice([1, 2, 2, 3, 4, 5, None]))
                           for k in range(1, 16)])
    return model, rng, dept, emp


def _chosen(order, k, where_sql="TRUE"):
    return f"d.id IN (SELECT d.id {_JOINED} WHERE {where_sql} GROUP BY d.id, d.dname ORDER BY {order} LIMIT {k})"


# Each: the library's query for a limit k, and DuckDB's answer.
_CASES = [
    pytest.param(lambda e, d, k: where(e.dept == d, top(k, desc(sum(e.salary).per(d)), asc(d.id))).select(e.id),
                 lambda k: f"SELECT e.id {_JOINED} WHERE {_chosen('sum(e.salary) DESC NULLS LAST, d.id', k)}",
                 id="employees-of-the-richest"),
    pytest.param(lambda e, d, k: where(e.dept == d, e.salary > 15, bottom(k, count(e).per(d), desc(d.id))).select(
                     e.id, e.salary),
                 lambda k: f"SELECT e.id, e.salary {_JOINED} WHERE e.salary > 15 AND "
                           f"{_chosen('count(*) ASC, d.id ASC', k, 'e.salary > 15')}",
                 id="filtered-rows-of-the-smallest"),
    pytest.param(lambda e, d, k: where(e.dept == d, top(k, desc(avg(e.salary).per(d)), asc(d.id))).select(
                     d.dname, e.id, sum(e.salary).per(d)),
                 lambda k: f"SELECT d.dname, e.id, sum(e.salary) OVER (PARTITION BY d.id) {_JOINED} "
                           f"WHERE {_chosen('avg(e.salary) DESC NULLS LAST, d.id', k)}",
                 id="rows-with-their-group-total"),
    pytest.param(lambda e, d, k: where(e.dept == d, top(k, desc(sum(e.salary).per(d)), d.dname)).select(
                     e.id, d.id),
                 lambda k: f"SELECT e.id, d.id {_JOINED} WHERE {_chosen('sum(e.salary) DESC NULLS LAST, d.dname DESC', k)}",
                 id="tied-groups-broken-by-a-group-value"),
    pytest.param(lambda e, d, k: union(where(e.dept == d, top(k, desc(sum(e.salary).per(d)), asc(d.id))).select(d.id),
                                       where(e.dept == d, e.salary > 40).select(d.id)),
                 lambda k: f"SELECT d.id {_JOINED} WHERE {_chosen('sum(e.salary) DESC NULLS LAST, d.id', k)} "
                           f"UNION SELECT d.id {_JOINED} WHERE e.salary > 40",
                 id="top-groups-in-a-union"),
]


@pytest.mark.parametrize(("query_of", "sql_of"), _CASES)
def test_the_rows_of_the_top_groups_are_duckdbs(staff, query_of, sql_of):
    model, rng, dept, emp = staff
    for reading in range(3):
        if reading > 0:
            model.con.execute("UPDATE emp SET salary = ?, dept_id = ? WHERE id = ?",
                              [rng.choice([5, 50, None]), rng.choice([1, 6, None]), rng.randint(1, 15)])
        k = rng.choice([1, 2, 3])
        query = query_of(emp.ref(), dept.ref(), k)
        want = bag(model.con.execute(sql_of(k)).fetchall())
        assert bag(query.to_df().itertuples(index=False)) == want
        assert bag(model.con.execute(query.to_sql()).fetchall()) == want


def test_a_parameter_limit_chooses_that_many_groups(staff):
    model, rng, dept, emp = staff
    e, d = emp.ref(), dept.ref()
    query = where(e.dept == d, top(Parameter("k"), desc(sum(e.salary).per(d)), asc(d.id))).select(e.id)
    for k in (1, 3, 2):
        want = bag(model.con.execute(
            f"SELECT e.id {_JOINED} WHERE {_chosen('sum(e.salary) DESC NULLS LAST, d.id', k)}").fetchall())
        assert bag(query.to_df({"k": k}).itertuples(index=False)) == want


def test_a_union_member_keeping_the_rows_of_top_groups_is_refused_in_words(staff):
    """Alone such a query is answered through an inner query; as a member of a set operation it is refused, and the
    form the refusal names (the groups' keys in the union, their rows read over its column) answers it."""
    model, rng, dept, emp = staff
    e, d = emp.ref(), dept.ref()
    richest = where(e.dept == d, top(2, desc(sum(e.salary).per(d)), asc(d.id)))
    for make in (lambda: union(richest.select(e.id)).to_df(), lambda: union(richest.select(e.id)).to_sql()):
        with pytest.raises(ValueError, match=r"selects rows of the groups its top-k over an aggregate keeps.*"
                                             r"select the groups' keys in the member"):
            make()
    keys = union(where(e.dept == d, top(2, desc(sum(e.salary).per(d)), asc(d.id))).select(d.id))
    e2, d2 = emp.ref(), dept.ref()
    advised = where(e2.dept == d2, d2.id == distinct(keys[0])).select(e2.id)
    want = bag(model.con.execute(
        f"SELECT e.id {_JOINED} WHERE {_chosen('sum(e.salary) DESC NULLS LAST, d.id', 2)}").fetchall())
    assert bag(advised.to_df().itertuples(index=False)) == want
