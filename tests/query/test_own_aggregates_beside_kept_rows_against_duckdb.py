"""Aggregates with a `.where(...)` of their own selected beside a comparison of the rows with an aggregate over them,
against DuckDB's own SQL written apart from the compiler.

`where(e.dept == d, e.salary <= avg(e.salary)).select(d.id, count(e).per(d), count(p).per(d).where(p.dept == d))`:
the comparison's aggregate is over the query's rows, the count of employees over the rows it keeps, and the count of
projects over each kept department's own projects. Departments, employees and projects are filled afresh at random
each round: missing salaries and costs, ties at the aggregate, departments without employees or projects, two
departments of one name, employees of no department or of a missing one.
"""

import pytest

from query_road_support import plain_row
from veldra_duckdb import Float, ForeignKey, Integer, String, where
from veldra_duckdb.std.aggregates import avg, count, max, min, sum

_ROUNDS = 8


@pytest.fixture
def staff(seeded_model):
    model, rng = seeded_model
    dept = model.Concept("Dept", identify_by={"id": Integer})
    dept.dname = model.Property(f"{dept} is named {String:dname}")
    dept.budget = model.Property(f"{dept} has budget {Float:budget}")
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.salary = model.Property(f"{emp} earns {Float:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = model.Concept("Proj", identify_by={"id": Integer})
    proj.cost = model.Property(f"{proj} costs {Float:cost}")
    proj.dept = model.Property(f"{proj} belongs to {dept}", mapped_to=ForeignKey("dept_id"))
    return model, rng, dept, emp, proj


def _fill(model, rng):
    run, run_many = model.con.execute, model.con.executemany
    for table in ("emp", "proj", "dept"):
        run(f"DELETE FROM {table}")
    depts = rng.randint(1, 5)
    run_many("INSERT INTO dept (id, dname, budget) VALUES (?, ?, ?)",
             [(i, rng.choice([None, "x", "x", "y"]), rng.choice([None, 1.0, 2.0, 2.0, 4.0]))
              for i in range(1, depts + 1)])
    emps = rng.randint(0, 10)
    if emps > 0:
        run_many("INSERT INTO emp (id, salary, dept_id) VALUES (?, ?, ?)",
                 [(i, rng.choice([None, 0.0, 1.0, 2.0, 2.0, 3.0, 6.0]), rng.choice([None, 99, *range(1, depts + 1)]))
                  for i in range(1, emps + 1)])
    projs = rng.randint(0, 7)
    if projs > 0:
        run_many("INSERT INTO proj (id, cost, dept_id) VALUES (?, ?, ?)",
                 [(i, rng.choice([None, 1.0, 3.0, 5.0]), rng.choice([None, *range(1, depts + 1)]))
                  for i in range(1, projs + 1)])


def _rows(records):
    return sorted((plain_row(row) for row in records), key=repr)


def _assert_both_roads(model, query, sql):
    want = _rows(model.con.execute(sql).fetchall())
    assert _rows(query.to_df().itertuples(index=False)) == want, sql
    assert _rows(model.con.execute(query.to_sql()).fetchall()) == want, sql


# The query's rows `q`, one per employee with its department or one per department, and the kept rows `k` the
# comparison leaves.
_EMPLOYEE_ROWS = ("SELECT e.id AS eid, e.salary, d.id AS did, d.dname, d.budget "
                  "FROM emp e JOIN dept d ON e.dept_id = d.id")
_DEPARTMENT_ROWS = "SELECT d.id AS did, d.dname, d.budget FROM dept d"
_COMPARISONS = {
    "<=": lambda a, b: a <= b, "<": lambda a, b: a < b, ">=": lambda a, b: a >= b, ">": lambda a, b: a > b,
    "!=": lambda a, b: a != b,
    "==": lambda a, b: a == b,
}
# The comparison: (whether it reads employees, the value of the row and the aggregate it is compared with, built over
# the query's employee and department; DuckDB's row value and aggregate over `q`). A department's budget compared
# with the average over the query's rows weighs each department by its employees when the rows are employees.
_COMPARED = {
    "salary, whole average": (True, lambda e, d: (e.salary, avg(e.salary)), "salary", "(SELECT avg(salary) FROM q)"),
    "salary, whole maximum": (True, lambda e, d: (e.salary, max(e.salary)), "salary", "(SELECT max(salary) FROM q)"),
    "salary, whole minimum": (True, lambda e, d: (e.salary, min(e.salary)), "salary", "(SELECT min(salary) FROM q)"),
    "salary, department average": (True, lambda e, d: (e.salary, avg(e.salary).per(d)), "salary",
                                   "(SELECT avg(salary) FROM q g WHERE g.did = q.did)"),
    "salary, department total": (True, lambda e, d: (e.salary, sum(e.salary).per(d)), "salary",
                                 "(SELECT sum(salary) FROM q g WHERE g.did = q.did)"),
    "budget, whole average": (False, lambda e, d: (d.budget, avg(d.budget)), "budget",
                              "(SELECT avg(budget) FROM q)"),
    "doubled budget, whole maximum": (False, lambda e, d: (d.budget * 2, max(d.budget)), "budget * 2",
                                      "(SELECT max(budget) FROM q)"),
}
# Aggregates over the kept rows of each department.
_KEPT = {
    "count": (lambda e, d: count(e).per(d), "count(DISTINCT eid)"),
    "sum": (lambda e, d: sum(e.salary).per(d), "sum(salary)"),
    "avg": (lambda e, d: avg(e.salary).per(d), "avg(salary)"),
}


_WHOLE_OWN = "costly projects anywhere"


def _own(dept, emp, proj, d):
    """Aggregates over rows of their own per department: (node builder, DuckDB's value per kept department)."""
    p, e2 = proj.ref(), emp.ref()
    return {
        "projects": (lambda: count(p).per(d).where(p.dept == d),
                     "(SELECT count(*) FROM proj p WHERE p.dept_id = k.did)"),
        "project cost": (lambda: sum(p.cost).per(d).where(p.dept == d),
                         "(SELECT sum(cost) FROM proj p WHERE p.dept_id = k.did)"),
        "cheap projects": (lambda: max(p.cost).per(d).where(p.dept(d), p.cost < 5.0),
                           "(SELECT max(cost) FROM proj p WHERE p.dept_id = k.did AND p.cost < 5.0)"),
        "all employees": (lambda: count(e2).per(d).where(e2.dept == d),
                          "(SELECT count(*) FROM emp x WHERE x.dept_id = k.did)"),
        "earners": (lambda: sum(e2.salary).per(d).where(e2.dept == d, e2.salary > 1.0),
                    "(SELECT sum(salary) FROM emp x WHERE x.dept_id = k.did AND x.salary > 1.0)"),
        _WHOLE_OWN: (lambda: count(p).where(p.cost > 1.0),
                                     "(SELECT count(*) FROM proj WHERE cost > 1.0)"),
    }


# Conditions on aggregates over rows of their own: (node builder over a project reference and the department,
# DuckDB's test of the department `d` of the query's rows).
_OWN_TESTS = {
    "has projects": (lambda p, d: count(p).per(d).where(p.dept == d) > 0,
                     "(SELECT count(*) FROM proj p WHERE p.dept_id = d.id) > 0"),
    "no costly project": (lambda p, d: count(p).per(d).where(p.dept(d), p.cost >= 3.0) == 0,
                          "(SELECT count(*) FROM proj p WHERE p.dept_id = d.id AND p.cost >= 3.0) = 0"),
}


def _case(rng, dept, emp, proj):
    d, e = dept.ref(), emp.ref()
    op = rng.choice(list(_COMPARISONS))
    reads_employees, build_compared, row_sql, compared_sql = _COMPARED[rng.choice(list(_COMPARED))]
    # A comparison of departments alone is over the departments' rows, or over their employees' when the query
    # relates the two.
    employees = reads_employees or rng.random() < 0.5
    own = _own(dept, emp, proj, d)
    # The department selected by its key, or by its name alone (two departments may share one).
    by_name = rng.random() < 0.3
    # (Beside a name, an aggregate without keys and one grouped by the department are of two grains.)
    chosen_own = rng.sample([name for name in own if not by_name or name != _WHOLE_OWN], rng.randint(1, 2))
    chosen_kept = rng.sample(list(_KEPT), rng.randint(0, 2)) if employees else []
    projections, columns = [d.dname if by_name else d.id], ["dname" if by_name else "did"]
    for name in chosen_kept:
        build, sql = _KEPT[name]
        projections.append(build(e, d))
        columns.append(sql)
    for name in chosen_own:
        build, sql = own[name]
        projections.append(build())
        columns.append(sql)
    rng.shuffle(order := list(range(len(projections))))
    projections = [projections[i] for i in order]
    columns = [columns[i] for i in order]
    compared = _COMPARISONS[op](*build_compared(e, d))
    filters = [*([e.dept == d] if employees else []), compared]
    rows_sql = _EMPLOYEE_ROWS if employees else _DEPARTMENT_ROWS
    # A condition on an aggregate over rows of its own is a test of each row, before the comparison.
    tested = rng.choice([None, *_OWN_TESTS])
    if tested is not None:
        build_test, test_sql = _OWN_TESTS[tested]
        filters.insert(rng.randint(0, len(filters)), build_test(proj.ref(), d))
        rows_sql += f" WHERE {test_sql}"
    query = where(*filters).select(*projections)
    sql_op = {"==": "=", "!=": "<>"}.get(op, op)
    sql = (f"WITH q AS ({rows_sql}), k AS (SELECT * FROM q WHERE {row_sql} {sql_op} {compared_sql}) "
           f"SELECT {', '.join(columns)} FROM k GROUP BY did, dname")
    return query, sql


def test_own_aggregates_beside_aggregates_of_the_kept_rows_match_duckdb(staff):
    model, rng, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for _ in range(5):
            query, sql = _case(rng, dept, emp, proj)
            _assert_both_roads(model, query, sql)


def test_the_asked_shape_counts_kept_employees_and_all_projects(staff):
    """The employees at or below the average salary of all, per department, beside the department's projects."""
    model, _, dept, emp, proj = staff
    run = model.con.execute
    run("INSERT INTO dept (id, dname) VALUES (1, 'x'), (2, 'x'), (3, 'y'), (4, NULL)")
    run("INSERT INTO emp (id, salary, dept_id) VALUES (1, 1.0, 1), (2, 3.0, 1), (3, 2.0, 2), (4, 5.0, 3), "
        "(5, NULL, 1), (6, 2.75, 4)")
    run("INSERT INTO proj (id, dept_id) VALUES (1, 1), (2, 1), (3, 3), (4, NULL)")
    d, e, p = dept.ref(), emp.ref(), proj.ref()
    query = where(e.dept == d, e.salary <= avg(e.salary)).select(d.id, count(e).per(d),
                                                                 count(p).per(d).where(p.dept == d))
    # The average of the five salaries is 2.75: employees 1, 3 and 6 are kept.
    assert _rows(query.to_df().itertuples(index=False)) == _rows([(1, 1, 2), (2, 1, 0), (4, 1, 0)])


def test_kept_rows_beside_two_aggregates_sharing_references_of_their_own_match_duckdb(staff):
    """Each kept employee with its department's projects, counted and costed over one reference read by both."""
    model, rng, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        d, e, p = dept.ref(), emp.ref(), proj.ref()
        query = where(e.dept == d, e.salary >= avg(e.salary)).select(
            e.id, count(p).per(d).where(p.dept == d), sum(p.cost).per(d).where(p.dept(d)))
        _assert_both_roads(model, query, (
            f"WITH q AS ({_EMPLOYEE_ROWS}) SELECT eid, (SELECT count(*) FROM proj p WHERE p.dept_id = q.did), "
            "(SELECT sum(cost) FROM proj p WHERE p.dept_id = q.did) FROM q "
            "WHERE salary >= (SELECT avg(salary) FROM q)"))


def test_aggregates_of_rows_of_their_own_beside_whole_aggregates_of_the_kept_rows_match_duckdb(staff):
    """One value over rows of its own beside the count and total of the kept rows: one row, also when none is kept."""
    model, rng, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for op in ("<=", ">", "=="):
            d, e, p = dept.ref(), emp.ref(), proj.ref()
            compared = _COMPARISONS[op](e.salary, max(e.salary) if op == ">" else avg(e.salary))
            sql_op = "=" if op == "==" else op
            aggregate_sql = "max" if op == ">" else "avg"
            query = where(e.dept == d, compared).select(count(e), sum(e.salary), count(p).where(p.cost > 1.0))
            _assert_both_roads(model, query, (
                f"WITH q AS ({_EMPLOYEE_ROWS}) SELECT count(DISTINCT eid), sum(salary), "
                f"(SELECT count(*) FROM proj WHERE cost > 1.0) FROM q "
                f"WHERE salary {sql_op} (SELECT {aggregate_sql}(salary) FROM q)"))


# A test on an aggregate over rows of its own, a comparison, and sums and averages of the kept rows beside an
# aggregate over rows of its own: (comparison over the query's employee and department, DuckDB's aggregate over `q`).
_TIED_COMPARISONS = {
    "salary at most the whole average": (lambda e, d: e.salary <= avg(e.salary), "salary <= (SELECT avg(salary) FROM q)"),
    "salary at most the department maximum": (lambda e, d: e.salary <= max(e.salary).per(d),
                                              "salary <= (SELECT max(salary) FROM q g WHERE g.did = q.did)"),
    "salary below the department maximum": (lambda e, d: e.salary < max(e.salary).per(d),
                                            "salary < (SELECT max(salary) FROM q g WHERE g.did = q.did)"),
}


def _tied_salary_query(dept, emp, proj, compared):
    d, e, p, p2 = dept.ref(), emp.ref(), proj.ref(), proj.ref()
    return where(e.dept == d, count(p).per(d).where(p.dept == d) > 0, compared(e, d)).select(
        d.id, sum(e.salary).per(d), avg(e.salary).per(d), count(p2).per(d).where(p2.dept == d))


def _tied_salary_sql(compared_sql):
    return (f"WITH q AS ({_EMPLOYEE_ROWS} WHERE (SELECT count(*) FROM proj p WHERE p.dept_id = d.id) > 0), "
            f"k AS (SELECT * FROM q WHERE {compared_sql}) SELECT did, sum(salary), avg(salary), "
            "(SELECT count(*) FROM proj p WHERE p.dept_id = k.did) FROM k GROUP BY did")


@pytest.mark.parametrize("compared", list(_TIED_COMPARISONS))
def test_kept_employees_with_one_salary_are_each_summed_beside_aggregates_of_their_own(staff, compared):
    """Two employees of one department earning the same are two kept rows, not one."""
    model, rng, dept, emp, proj = staff
    build, compared_sql = _TIED_COMPARISONS[compared]
    run = model.con.execute
    run("INSERT INTO dept (id, dname) VALUES (1, 'x'), (2, 'x'), (3, 'y')")
    run("INSERT INTO emp (id, salary, dept_id) VALUES (1, 10.0, 1), (2, 10.0, 1), (3, 30.0, 1), (4, 2.0, 2), "
        "(5, 2.0, 2), (6, NULL, 2), (7, 4.0, 3)")
    run("INSERT INTO proj (id, cost, dept_id) VALUES (1, 0.5, 1), (2, 1.0, 2), (3, NULL, 2)")
    _assert_both_roads(model, _tied_salary_query(dept, emp, proj, build), _tied_salary_sql(compared_sql))
    for _ in range(_ROUNDS):
        _fill(model, rng)
        _assert_both_roads(model, _tied_salary_query(dept, emp, proj, build), _tied_salary_sql(compared_sql))


def test_one_reference_in_a_filtered_and_a_selected_aggregate_of_their_own_is_refused_in_words(staff):
    """A reference read by the `.where(...)` aggregates of a filter and of a projection is the query's, not each
    one's: refused, naming references of their own, which answer."""
    model, rng, dept, emp, proj = staff
    d, e, p, p2 = dept.ref(), emp.ref(), proj.ref(), proj.ref()
    _fill(model, rng)
    shared = where(e.dept == d, count(p).per(d).where(p.dept == d, p.cost > 1.0) > 0,
                   e.salary <= avg(e.salary)).select(d.id, count(p).per(d).where(p.dept == d))
    with pytest.raises(ValueError, match="references of its own"):
        shared.to_df()
    for _ in range(_ROUNDS):
        _fill(model, rng)
        apart = where(e.dept == d, count(p).per(d).where(p.dept == d, p.cost > 1.0) > 0,
                      e.salary <= avg(e.salary)).select(d.id, count(p2).per(d).where(p2.dept == d))
        _assert_both_roads(model, apart, (
            f"WITH q AS ({_EMPLOYEE_ROWS} WHERE (SELECT count(*) FROM proj p WHERE p.dept_id = d.id AND p.cost > 1.0)"
            " > 0) SELECT DISTINCT did, (SELECT count(*) FROM proj p WHERE p.dept_id = q.did) FROM q "
            "WHERE salary <= (SELECT avg(salary) FROM q)"))


# Comparisons with an aggregate beside aggregates selected with values of the rows that one statement would compute
# over the kept rows: refused, on both roads.
_KEPT_WINDOW_REFUSALS = {
    "department average compared, department total selected": lambda e, d, p: where(
        e.dept == d, e.salary <= avg(e.salary).per(d)).select(e.id, sum(e.salary).per(d)),
    "department maximum compared, share of the whole selected": lambda e, d, p: where(
        e.dept == d, e.salary < max(e.salary).per(d)).select(e.id, e.salary / sum(e.salary)),
    "department maximum compared, department count selected": lambda e, d, p: where(
        e.dept == d, e.salary < max(e.salary).per(d)).select(e.id, count(e).per(d)),
    "whole average compared, own count and distance from the average selected": lambda e, d, p: where(
        e.dept == d, e.salary < avg(e.salary)).select(
        e.id, e.salary, count(p).per(d).where(p.dept == d), e.salary - avg(e.salary)),
    "whole average compared at most, own count and distance selected": lambda e, d, p: where(
        e.dept == d, e.salary <= avg(e.salary)).select(
        e.id, count(p).per(d).where(p.dept == d), e.salary - avg(e.salary)),
}


@pytest.mark.parametrize("shape", list(_KEPT_WINDOW_REFUSALS))
def test_aggregates_beside_rows_that_would_read_the_kept_rows_are_refused_in_words(staff, shape):
    model, rng, dept, emp, proj = staff
    _fill(model, rng)
    query = _KEPT_WINDOW_REFUSALS[shape](emp.ref(), dept.ref(), proj.ref())
    with pytest.raises(ValueError, match="over all the query's rows"):
        query.to_df()
    with pytest.raises(ValueError, match="over all the query's rows"):
        query.to_sql()


def test_aggregates_beside_rows_with_a_whole_comparison_and_no_aggregate_of_their_own_match_duckdb(staff):
    """The answered neighbour of the refused shapes: each kept employee beside its department's total over all rows."""
    model, rng, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        d, e = dept.ref(), emp.ref()
        query = where(e.dept == d, e.salary <= avg(e.salary)).select(e.id, sum(e.salary).per(d))
        _assert_both_roads(model, query, (
            f"WITH q AS ({_EMPLOYEE_ROWS}) SELECT eid, (SELECT sum(salary) FROM q g WHERE g.did = q.did) FROM q "
            "WHERE salary <= (SELECT avg(salary) FROM q)"))


@pytest.mark.parametrize("keyed", [False, True])
def test_rows_beside_an_aggregate_of_their_own_and_a_distance_from_an_average_match_duckdb(staff, keyed):
    """Each employee, its department's projects and its distance from the average of all or of its department."""
    model, rng, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        d, e, p = dept.ref(), emp.ref(), proj.ref()
        average = avg(e.salary).per(d) if keyed else avg(e.salary)
        query = where(e.dept == d).select(e.id, count(p).per(d).where(p.dept == d), e.salary - average)
        average_sql = "(SELECT avg(salary) FROM q g WHERE g.did = q.did)" if keyed else "(SELECT avg(salary) FROM q)"
        _assert_both_roads(model, query, (
            f"WITH q AS ({_EMPLOYEE_ROWS}) SELECT eid, (SELECT count(*) FROM proj p WHERE p.dept_id = q.did), "
            f"salary - {average_sql} FROM q"))
        # Named as the same expression is beside values of the rows alone, not after a statement's text.
        assert "SELECT" not in str(list(query.to_df().columns)[2])


# Aggregates over rows of their own without keys selected alone: (query builder, DuckDB's one row).
_OWN_ALONE = {
    "costly projects beside earning employees": (
        lambda e, p: where(e.salary > 1.0).select(count(p).where(p.cost > 1.0)),
        "SELECT (SELECT count(*) FROM proj WHERE cost > 1.0)"),
    "total and count of costly projects beside paid employees": (
        lambda e, p: where(e.salary >= 0.0).select(sum(p.cost).where(p.cost > 1.0), count(p).where(p.cost > 1.0)),
        "SELECT (SELECT sum(cost) FROM proj WHERE cost > 1.0), (SELECT count(*) FROM proj WHERE cost > 1.0)"),
    "costly projects beside no employee": (
        lambda e, p: where(e.salary > 100.0).select(count(p).where(p.cost > 1.0)),
        "SELECT (SELECT count(*) FROM proj WHERE cost > 1.0)"),
    "sum of costly projects plus one": (
        lambda e, p: where(e.salary > 1.0).select(sum(p.cost).where(p.cost > 1.0) + 1.0),
        "SELECT (SELECT sum(cost) FROM proj WHERE cost > 1.0) + 1.0"),
}


@pytest.mark.parametrize("shape", list(_OWN_ALONE))
def test_aggregates_of_rows_of_their_own_selected_alone_are_one_row_matching_duckdb(staff, shape):
    """The query's rows are read by none of them: one row, whatever rows the filters keep."""
    model, rng, dept, emp, proj = staff
    build, sql = _OWN_ALONE[shape]
    for _ in range(_ROUNDS):
        _fill(model, rng)
        _assert_both_roads(model, build(emp.ref(), proj.ref()), sql)
