"""Aggregates of the whole query beside its rows, aggregates with rows of their own side by side, and bare members in
conditions, against DuckDB's own SQL written apart from the compiler.

Regions, departments, employees (salary, name, hiring date) and projects, with employees working on projects; each
round fills the tables afresh at random (missing values, ties, zero salaries, empty names, empty tables, departments
without employees or region). Every query is answered through `to_df()` and through the SQL text of `to_sql()`.
"""

import datetime

import pytest

from query_road_support import plain_row
from veldra_duckdb import Date, Float, ForeignKey, Integer, JoinTable, String, bottom, exists, not_, select, top, union, where
from veldra_duckdb.std.aggregates import avg, count, max, min, sum

_ROUNDS = 6


@pytest.fixture
def staff(seeded_model):
    model, rng = seeded_model
    region = model.Concept("Region", identify_by={"id": Integer})
    region.rname = model.Property(f"{region} has {String:rname}")
    dept = model.Concept("Dept", identify_by={"id": Integer})
    dept.region = model.Property(f"{dept} lies in {region}", mapped_to=ForeignKey("region_id"))
    dept.dname = model.Property(f"{dept} is named {String:dname}")
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.salary = model.Property(f"{emp} earns {Float:salary}")
    emp.ename = model.Property(f"{emp} is called {String:ename}")
    emp.hired = model.Property(f"{emp} was hired on {Date:hired}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = model.Concept("Proj", identify_by={"id": Integer})
    proj.cost = model.Property(f"{proj} costs {Float:cost}")
    proj.dept = model.Property(f"{proj} belongs to {dept}", mapped_to=ForeignKey("dept_id"))
    emp.works_on = model.Relationship(f"{emp} works on {proj}", mapped_to=JoinTable("works_on", "emp_id", "proj_id"))
    return model, rng, region, dept, emp, proj


def _fill(model, rng):
    """New random rows in every table; each table but the departments is empty now and then."""
    run = model.con.execute
    for table in ("works_on", "emp", "proj", "dept", "region"):
        run(f"DELETE FROM {table}")

    def size(most):
        return 0 if rng.random() < 0.15 else rng.randint(1, most)

    regions = size(3)
    run_many = model.con.executemany
    if regions > 0:
        run_many("INSERT INTO region (id, rname) VALUES (?, ?)", [(i, f"r{i}") for i in range(1, regions + 1)])
    run_many("INSERT INTO dept (id, region_id, dname) VALUES (?, ?, ?)",
             [(i, rng.choice([None, *range(1, regions + 1)]), rng.choice([None, "x", "y"]))
              for i in range(1, rng.randint(1, 5) + 1)])
    depts = [row[0] for row in run("SELECT id FROM dept").fetchall()]
    day = datetime.date(2020, 1, 1)
    emps = size(9)
    if emps > 0:
        run_many("INSERT INTO emp (id, salary, ename, hired, dept_id) VALUES (?, ?, ?, ?, ?)",
                 [(i, rng.choice([None, 0.0, 1.0, 1.5, 2.0, 2.0, 4.0]), rng.choice([None, "", "a", "b"]),
                   rng.choice([None, day, day + datetime.timedelta(days=40)]), rng.choice([None, 99, *depts]))
                  for i in range(1, emps + 1)])
    projs = size(7)
    if projs > 0:
        run_many("INSERT INTO proj (id, cost, dept_id) VALUES (?, ?, ?)",
                 [(i, rng.choice([None, 1.0, 3.0, 3.0, 5.0]), rng.choice([None, *depts])) for i in range(1, projs + 1)])
    pairs = {(rng.randint(1, emps), rng.randint(1, projs)) for _ in range(size(8))} if emps and projs else set()
    if len(pairs) > 0:
        run_many("INSERT INTO works_on (emp_id, proj_id) VALUES (?, ?)", sorted(pairs))


def _rows(records):
    """Rows as plain values; a frame's timestamp of a date column is that date."""
    import pandas as pd

    def plain(value):
        return value.date() if isinstance(value, pd.Timestamp) else value

    return sorted((tuple(plain(value) for value in plain_row(row)) for row in records), key=repr)


def _assert_both_roads(model, query, sql):
    want = _rows(model.con.execute(sql).fetchall())
    assert _rows(query.to_df().itertuples(index=False)) == want, sql
    assert _rows(model.con.execute(query.to_sql()).fetchall()) == want, sql


# Whole-query aggregates: (node builder over a project reference, DuckDB's aggregate over the query's rows `q`).
_WHOLE = {
    "avg": (lambda p: avg(p.cost), "avg(cost)"),
    "max": (lambda p: max(p.cost), "max(cost)"),
    "min": (lambda p: min(p.cost), "min(cost)"),
    "sum": (lambda p: sum(p.cost), "sum(cost)"),
    "count": (lambda p: count(p), "count(DISTINCT id)"),
}
_COMPARISONS = {">": lambda a, b: a > b, ">=": lambda a, b: a >= b, "==": lambda a, b: a == b,
                "<": lambda a, b: a < b, "<=": lambda a, b: a <= b}


def _whole_case(rng, dept, proj):
    p, d = proj.ref(), dept.ref()
    name = rng.choice(list(_WHOLE))
    build, aggregate_sql = _WHOLE[name]
    op = rng.choice(list(_COMPARISONS))
    filters, rows_sql = [], "SELECT p.id, p.cost FROM proj p"
    if rng.random() < 0.4:
        limit = rng.randint(1, 4)
        filters += [p.dept == d, d.id <= limit]
        rows_sql += f" JOIN dept d ON p.dept_id = d.id WHERE d.id <= {limit}"
    doubled = rng.random() < 0.3
    row_value, row_sql = (p.cost * 2, "cost * 2") if doubled else (p.cost, "cost")
    roll = rng.random()
    # An aggregate over a reference of its own is over all of that reference's rows, not the query's.
    own = roll >= 0.6 and rng.random() < 0.4
    filters.append(_COMPARISONS[op](row_value, build(proj.ref() if own else p)))
    projections, columns = [p.id], "id"
    if roll < 0.4:
        projections, columns = [p.id, p.cost], "id, cost"
    elif roll < 0.6:
        projections, columns = [p.id, (p.cost - avg(p.cost)).alias("gap")], "id, cost - (SELECT avg(cost) FROM q)"
    sql_op = "=" if op == "==" else op
    sql = (f"WITH q AS ({rows_sql}) SELECT {columns} FROM q "
           f"WHERE {row_sql} {sql_op} (SELECT {aggregate_sql} FROM {'proj' if own else 'q'})")
    return where(*filters).select(*projections), sql


def test_whole_query_aggregates_compared_with_rows_match_duckdb(staff):
    model, rng, _, dept, _, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for _ in range(4):
            query, sql = _whole_case(rng, dept, proj)
            _assert_both_roads(model, query, sql)


# Aggregates with rows of their own, side by side: (node builder, DuckDB's scalar subquery).
def _scalar_pool(region, dept, emp, proj):
    e, p, d, r = emp.ref(), proj.ref(), dept.ref(), region.ref()
    works = "emp e JOIN works_on w ON w.emp_id = e.id JOIN proj p ON p.id = w.proj_id"
    return [
        (lambda: count(p).where(e.works_on(p)), f"(SELECT count(DISTINCT p.id) FROM {works})"),
        (lambda: sum(e.salary), "(SELECT sum(salary) FROM emp)"),
        (lambda: max(p.cost), "(SELECT max(cost) FROM proj)"),
        (lambda: sum(e.salary).where(e.works_on(p)), f"(SELECT sum(e.salary) FROM {works})"),
        (lambda: count(e).where(e.dept == d, d.region == r),
         "(SELECT count(DISTINCT e.id) FROM emp e JOIN dept d ON e.dept_id = d.id JOIN region r ON d.region_id = r.id)"),
        (lambda: avg(p.cost).where(p.dept == d), "(SELECT avg(p.cost) FROM proj p JOIN dept d ON p.dept_id = d.id)"),
        (lambda: count(e), "(SELECT count(*) FROM emp)"),
    ]


def _per_department_pool(region, dept, emp, proj, d):
    e, p, r = emp.ref(), proj.ref(), region.ref()
    return [
        (lambda: count(e).per(d).where(e.dept == d), "(SELECT count(*) FROM emp e WHERE e.dept_id = g.id)"),
        (lambda: sum(e.salary).per(d).where(e.dept(d), e.salary > 1.0),
         "(SELECT sum(salary) FROM emp e WHERE e.dept_id = g.id AND e.salary > 1.0)"),
        (lambda: avg(e.salary).per(d).where(e.dept == d, e.works_on(p)),
         "(SELECT avg(e.salary) FROM emp e JOIN works_on w ON w.emp_id = e.id JOIN proj p ON p.id = w.proj_id "
         "WHERE e.dept_id = g.id)"),
        (lambda: count(r).per(d).where(d.region == r), "(SELECT count(*) FROM region r WHERE r.id = g.region_id)"),
        (lambda: max(p.cost).per(d).where(p.dept == d), "(SELECT max(cost) FROM proj p WHERE p.dept_id = g.id)"),
        (lambda: count(p).per(d).where(e.works_on(p), e.dept == d),
         "(SELECT count(DISTINCT p.id) FROM emp e JOIN works_on w ON w.emp_id = e.id JOIN proj p ON p.id = w.proj_id "
         "WHERE e.dept_id = g.id)"),
        (lambda: min(e.hired).per(d).where(e.dept(d)), "(SELECT min(hired) FROM emp e WHERE e.dept_id = g.id)"),
        (lambda: count(e).per(d).where(e.dept == d, d.region == r),
         "(SELECT count(*) FROM emp e JOIN region r ON g.region_id = r.id WHERE e.dept_id = g.id)"),
        (lambda: avg(e.salary).per(d).where(e.dept == d, d.region == r),
         "(SELECT avg(e.salary) FROM emp e JOIN region r ON g.region_id = r.id WHERE e.dept_id = g.id)"),
    ]


def test_aggregates_with_rows_of_their_own_side_by_side_match_duckdb(staff):
    model, rng, region, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for _ in range(3):
            chosen = rng.sample(_scalar_pool(region, dept, emp, proj), rng.randint(2, 3))
            _assert_both_roads(model, select(*(build() for build, _ in chosen)),
                               "SELECT " + ", ".join(sql for _, sql in chosen))
            d = dept.ref()
            chosen = rng.sample(_per_department_pool(region, dept, emp, proj, d), rng.randint(2, 3))
            _assert_both_roads(model, select(d.id, *(build() for build, _ in chosen)),
                               f"SELECT g.id, {', '.join(sql for _, sql in chosen)} FROM dept g")


def test_count_condition_beside_a_total_of_its_own_matches_duckdb(staff):
    """A department kept by a condition on a count of its earners gets the total of all of its employees."""
    model, rng, _, dept, emp, _ = staff
    tests = {"== 0": lambda n: n == 0, "> 0": lambda n: n > 0, ">= 2": lambda n: n >= 2}
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for text, test in tests.items():
            d, e, e2 = dept.ref(), emp.ref(), emp.ref()
            threshold = rng.choice([0.5, 1.5])
            earners = count(e).per(d).where(e.dept == d, e.salary > threshold)
            own = e if rng.random() < 0.5 else e2
            query = where(test(earners)).select(d.id, sum(own.salary).per(d).where(own.dept == d))
            sql = (f"SELECT g.id, (SELECT sum(salary) FROM emp WHERE dept_id = g.id) FROM dept g WHERE "
                   f"(SELECT count(*) FROM emp WHERE dept_id = g.id AND salary > {threshold}) {text}")
            _assert_both_roads(model, query, sql)


def test_count_per_region_through_two_links_matches_duckdb(staff):
    model, rng, region, dept, emp, _ = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        r, d, e = region.ref(), dept.ref(), emp.ref()
        hops = [
            (e.dept(d), d.region(r)), (e.dept == d, d.region(r)), (e.dept(d), d.region == r),
        ]
        through = "FROM emp e JOIN dept d ON e.dept_id = d.id WHERE d.region_id = g.id"
        for first, second in hops:
            _assert_both_roads(model, select(r.id, count(e).per(r).where(first, second)),
                               f"SELECT g.id, (SELECT count(*) {through}) FROM region g")
            _assert_both_roads(model, select(r.id, sum(e.salary).per(r).where(first, second)),
                               f"SELECT g.id, (SELECT sum(e.salary) {through}) FROM region g")
        _assert_both_roads(model, where(count(e).per(r).where(e.dept(d), d.region(r)) > 1).select(r.id),
                           f"SELECT g.id FROM region g WHERE (SELECT count(*) {through}) > 1")


# A bare member in a condition tests that the member has a value; (member name, its column).
_MEMBERS = (("salary", "salary"), ("ename", "ename"), ("hired", "hired"))


def _bare_member_cases(dept, emp, member, column):
    d, e = dept.ref(), emp.ref()
    bare = getattr(e, member)
    present = f"e.{column} IS NOT NULL"
    per_dept = f"FROM emp e WHERE e.dept_id = g.id AND {present}"
    return [
        (where(e.dept == d, bare).select(e.id),
         f"SELECT e.id FROM emp e JOIN dept d ON e.dept_id = d.id WHERE {present}"),
        (where(not_(bare)).select(e.id), f"SELECT e.id FROM emp e WHERE e.{column} IS NULL"),
        (select(d.id, count(e).per(d).where(e.dept == d, bare)), f"SELECT g.id, (SELECT count(*) {per_dept}) FROM dept g"),
        (where(e.dept == d).select(d.id, count(e).per(d).where(e.dept == d, bare)),
         f"SELECT g.id, (SELECT count(*) {per_dept}) FROM dept g WHERE EXISTS (SELECT 1 FROM emp x WHERE "
         "x.dept_id = g.id)"),
        (select(d.id, sum(e.salary).per(d).where(e.dept(d), bare)),
         f"SELECT g.id, (SELECT sum(e.salary) {per_dept}) FROM dept g"),
        (select(count(e).where(bare)), f"SELECT count(*) FROM emp e WHERE {present}"),
        (where(exists(e).where(e.dept == d, bare)).select(d.id), f"SELECT g.id FROM dept g WHERE EXISTS (SELECT 1 {per_dept})"),
        (where(not_(exists(e).where(e.dept == d, bare))).select(d.id),
         f"SELECT g.id FROM dept g WHERE NOT EXISTS (SELECT 1 {per_dept})"),
        (where(count(e).per(d).where(e.dept == d, bare) > 0).select(d.id),
         f"SELECT g.id FROM dept g WHERE (SELECT count(*) {per_dept}) > 0"),
    ]


@pytest.mark.parametrize("member, column", _MEMBERS, ids=[m for m, _ in _MEMBERS])
def test_bare_member_in_every_condition_tests_presence(staff, member, column):
    model, rng, _, dept, emp, _ = staff
    for _ in range(2):
        _fill(model, rng)
        for query, sql in _bare_member_cases(dept, emp, member, column):
            _assert_both_roads(model, query, sql)


def test_embedded_queries_in_a_case_form_inside_an_aggregate(staff):
    """Columns of embedded queries read in the arms of a `|` form inside an aggregate answer; an existence test there
    grouped by keys only it reads is refused, naming the forms that answer."""
    from veldra_duckdb import union

    model, rng, _, _, emp, proj = staff
    p, e = proj.ref(), emp.ref()
    a = union(where(p.cost > 1).select(p.id))
    b = union(where(e.salary > 0.5).select(e.id))
    rows_a = "(SELECT DISTINCT id FROM proj WHERE cost > 1) a"
    match = "EXISTS (SELECT 1 FROM emp b WHERE b.salary > 0.5 AND b.id = a.id)"
    for _ in range(_ROUNDS):
        _fill(model, rng)
        _assert_both_roads(model, select(sum(where(exists(b).where(b[0] == a[0])).select(a[0]) | 0)),
                           f"SELECT sum(CASE WHEN {match} THEN a.id ELSE 0 END) FROM {rows_a}")
        _assert_both_roads(model, select(sum(where(a[0] > 2).select(1) | 0)),
                           f"SELECT sum(CASE WHEN a.id > 2 THEN 1 ELSE 0 END) FROM {rows_a}")
        _assert_both_roads(model, select(count(a).where(exists(b).per(a).where(b[0] == a[0]))),
                           f"SELECT count(*) FROM {rows_a} WHERE {match}")
    refused = select(sum(where(exists(b).per(a).where(b[0] == a[0])).select(1) | 0))
    with pytest.raises(Exception, match=r"grouped by \.per\(\.\.\.\) keys that only the test reads.*count\(a\)\.where"):
        refused.to_df()


def test_aggregates_of_two_concepts_per_department_beside_its_name_match_duckdb(staff):
    """Counts and totals of employees and of projects per department, beside the department's name: a row per
    department that either reaches (an employee of no department, or of one that does not exist, reaches none)."""
    model, rng, _, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        d, e, p = dept.ref(), emp.ref(), proj.ref()
        links = [rng.choice([e.dept == d, e.dept(d), d == e.dept]), rng.choice([p.dept == d, p.dept(d)])]
        filters, kept = links, "TRUE"
        if rng.random() < 0.4:
            filters, kept = links + [d.dname == "x"], "g.dname = 'x'"
        query = where(*filters).select(d.dname, count(e).per(d), sum(p.cost).per(d), count(p).per(d))
        sql = ("SELECT g.dname, (SELECT count(*) FROM emp WHERE dept_id = g.id), (SELECT sum(cost) FROM proj WHERE "
               "dept_id = g.id), (SELECT count(*) FROM proj WHERE dept_id = g.id) FROM dept g WHERE "
               f"{kept} AND (EXISTS (SELECT 1 FROM emp WHERE dept_id = g.id) OR EXISTS (SELECT 1 FROM proj WHERE "
               "dept_id = g.id))")
        _assert_both_roads(model, query, sql)


# A row compared with an aggregate over the query's rows, of the whole or of the row's department, on either side,
# plain or inside not_(...): (node builder over a project reference and its department, DuckDB's value over `q` for
# the row `r`). The rows `q` are the projects joined to their departments.
_OVER_ROWS = {
    "avg": (lambda p, d: avg(p.cost), "(SELECT avg(cost) FROM q)"),
    "max": (lambda p, d: max(p.cost), "(SELECT max(cost) FROM q)"),
    "min": (lambda p, d: min(p.cost), "(SELECT min(cost) FROM q)"),
    "sum": (lambda p, d: sum(p.cost), "(SELECT sum(cost) FROM q)"),
    "count": (lambda p, d: count(p), "(SELECT count(DISTINCT id) FROM q)"),
    "avg per department": (lambda p, d: avg(p.cost).per(d), "(SELECT avg(cost) FROM q x WHERE x.did = r.did)"),
    "max per department": (lambda p, d: max(p.cost).per(d), "(SELECT max(cost) FROM q x WHERE x.did = r.did)"),
    "count per department": (lambda p, d: count(p).per(d),
                             "(SELECT count(DISTINCT id) FROM q x WHERE x.did = r.did)"),
}
_ROWS_SQL = "SELECT p.id, p.cost, d.id AS did, d.dname FROM proj p JOIN dept d ON p.dept_id = d.id"


def _row_comparison(rng, p, d):
    """A random comparison of `p.cost` with an aggregate over the rows: (the condition, its SQL over the row `r`).

    Inside not_(...) a negated equality holds where its left operand is missing, as everywhere in the library; any
    other negated comparison is SQL's NOT, false where a side is missing.
    """
    build, aggregate_sql = _OVER_ROWS[rng.choice(list(_OVER_ROWS))]
    op = rng.choice(list(_COMPARISONS))
    shift = rng.choice([0, 1])
    row, row_sql = (p.cost, "r.cost") if shift == 0 else (p.cost - shift, f"(r.cost - {shift})")
    left, right, left_sql, right_sql = row, build(p, d), row_sql, aggregate_sql
    if rng.random() < 0.4:
        left, right, left_sql, right_sql = right, left, right_sql, left_sql
    condition = _COMPARISONS[op](left, right)
    sql_op = "=" if op == "==" else op
    compared = f"({left_sql} {sql_op} {right_sql})"
    if rng.random() < 0.5:
        return condition, compared
    negated = f"({left_sql} <> {right_sql} OR {left_sql} IS NULL)" if op == "==" else f"(NOT {compared})"
    return not_(condition), negated


def test_rows_compared_with_aggregates_over_them_inside_not_match_duckdb(staff):
    """One or two comparisons, each plain or negated, keep the rows; each aggregate is over every row of the query."""
    model, rng, _, dept, _, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for _ in range(5):
            p, d = proj.ref(), dept.ref()
            tests = [_row_comparison(rng, p, d) for _ in range(rng.randint(1, 2))]
            query = where(p.dept == d, *(condition for condition, _ in tests)).select(p.id, p.cost)
            sql = (f"WITH q AS ({_ROWS_SQL}) SELECT r.id, r.cost FROM q r WHERE "
                   + " AND ".join(condition_sql for _, condition_sql in tests))
            _assert_both_roads(model, query, sql)


def test_top_and_bottom_of_the_rows_compared_with_aggregates_over_them_match_duckdb(staff):
    """The k first of the rows the comparisons keep, each aggregate over every row of the query."""
    model, rng, _, dept, _, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for _ in range(5):
            p, d = proj.ref(), dept.ref()
            tests = [_row_comparison(rng, p, d) for _ in range(rng.randint(1, 2))]
            k = rng.randint(1, 3)
            limit, order = rng.choice([(top(k, p.id), "DESC"), (bottom(k, p.id), "ASC")])
            query = where(p.dept == d, *(condition for condition, _ in tests), limit).select(p.id, p.cost)
            sql = (f"WITH q AS ({_ROWS_SQL}) SELECT id, cost FROM (SELECT r.id, r.cost FROM q r WHERE "
                   + " AND ".join(condition_sql for _, condition_sql in tests) + f" ORDER BY r.id {order} LIMIT {k})")
            _assert_both_roads(model, query, sql)


# Aggregates selected over the rows the comparisons keep: (node builders over the project and department
# references, DuckDB's projections over the kept rows `k`, DuckDB's GROUP BY over `k`).
_OVER_KEPT_ROWS = {
    "whole": (lambda p, d: [avg(p.cost), count(p), sum(p.cost), (max(p.cost) - min(p.cost)).alias("span")],
              "avg(cost), count(DISTINCT id), sum(cost), max(cost) - min(cost)", ""),
    "rows alone": (lambda p, d: [count()], "count(*)", ""),
    "per department name": (lambda p, d: [d.dname, count(p), avg(p.cost)], "dname, count(DISTINCT id), avg(cost)",
                            "GROUP BY dname"),
    "per department": (lambda p, d: [d.id, count(p).per(d), sum(p.cost).per(d)],
                       "did, count(DISTINCT id), sum(cost)", "GROUP BY did"),
    "per department beside its name": (lambda p, d: [d.dname, max(p.cost).per(d), count(p).per(d)],
                                       "dname, max(cost), count(DISTINCT id)", "GROUP BY did, dname"),
    "per department beside the whole": (lambda p, d: [d.id, count(p).per(d), sum(p.cost), count(p)],
                                        "did, count(DISTINCT id), (SELECT sum(cost) FROM k), "
                                        "(SELECT count(DISTINCT id) FROM k)", "GROUP BY did"),
}


@pytest.mark.parametrize("shape", list(_OVER_KEPT_ROWS))
def test_aggregates_over_the_rows_a_comparison_keeps_match_duckdb(staff, shape):
    """`where(p.cost > avg(p.cost)).select(avg(p.cost))`: the filter's aggregate is over every row of the query, the
    selected one over the rows the filter keeps."""
    model, rng, _, dept, _, proj = staff
    build, columns, grouping = _OVER_KEPT_ROWS[shape]
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for _ in range(3):
            p, d = proj.ref(), dept.ref()
            tests = [_row_comparison(rng, p, d) for _ in range(rng.randint(1, 2))]
            query = where(p.dept == d, *(condition for condition, _ in tests)).select(*build(p, d))
            kept = " AND ".join(condition_sql for _, condition_sql in tests)
            sql = f"WITH q AS ({_ROWS_SQL}), k AS (SELECT * FROM q r WHERE {kept}) SELECT {columns} FROM k {grouping}"
            _assert_both_roads(model, query, sql)


def test_aggregates_over_all_projects_beside_a_comparison_match_duckdb(staff):
    """Without a department the rows are every project's, those without a department or a cost among them."""
    model, rng, _, _, _, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        p = proj.ref()
        kept = "WITH k AS (SELECT * FROM proj WHERE cost > (SELECT avg(cost) FROM proj))"
        _assert_both_roads(model, where(p.cost > avg(p.cost)).select(avg(p.cost)), f"{kept} SELECT avg(cost) FROM k")
        _assert_both_roads(model, where(not_(p.cost > avg(p.cost))).select(p.id),
                           "SELECT id FROM proj WHERE NOT (cost > (SELECT avg(cost) FROM proj))")
        _assert_both_roads(model, where(not_(p.cost == max(p.cost))).select(count(p)),
                           "SELECT count(*) FROM proj WHERE cost <> (SELECT max(cost) FROM proj) OR cost IS NULL")


# Two aggregates per group, each with a `.where(...)` of its own, beside the group's key or a member of it.
def test_aggregates_with_wheres_of_their_own_beside_a_member_of_their_group_match_duckdb(staff):
    """One row per department (or region), its name or identity selected; departments named alike stay apart."""
    model, rng, region, dept, emp, _ = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for _ in range(3):
            d, e, e2, q = dept.ref(), emp.ref(), emp.ref(), emp.ref()
            shown, shown_sql = rng.choice([(d.dname, "g.dname"), (d.id, "g.id")])
            kept = rng.choice([
                ([], "TRUE"), ([d.id <= 3], "g.id <= 3"),
                ([q.dept == d], "EXISTS (SELECT 1 FROM emp x WHERE x.dept_id = g.id)")])
            earners = e2 if rng.random() < 0.5 else e
            query = where(*kept[0]).select(shown, count(e).per(d).where(e.dept == d),
                                           sum(earners.salary).per(d).where(earners.dept == d, earners.salary > 1))
            sql = (f"SELECT {shown_sql}, (SELECT count(*) FROM emp WHERE dept_id = g.id), (SELECT sum(salary) FROM "
                   f"emp WHERE dept_id = g.id AND salary > 1) FROM dept g WHERE {kept[1]}")
            _assert_both_roads(model, query, sql)
            r, d2, d3, e3 = region.ref(), dept.ref(), dept.ref(), emp.ref()
            shown, shown_sql = rng.choice([(r.rname, "g.rname"), (r.id, "g.id")])
            through = "FROM emp e JOIN dept d ON e.dept_id = d.id WHERE d.region_id = g.id"
            query = select(shown, count(e).per(r).where(e.dept == d2, d2.region == r),
                           sum(e3.salary).per(r).where(e3.dept == d3, d3.region == r, e3.salary > 1))
            sql = (f"SELECT {shown_sql}, (SELECT count(*) {through}), (SELECT sum(salary) {through} AND salary > 1) "
                   "FROM region g")
            _assert_both_roads(model, query, sql)


def test_aggregate_with_a_where_of_its_own_beside_row_values_is_each_rows_group_value(staff):
    """Each employee's row, however many rows are alike, shows its department's count of projects."""
    model, rng, _, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        d, e, p = dept.ref(), emp.ref(), proj.ref()
        projects = "(SELECT count(*) FROM proj WHERE dept_id = d.id)"
        rows = "FROM emp e JOIN dept d ON e.dept_id = d.id"
        _assert_both_roads(model, where(e.dept == d).select(d.id, e.id, count(p).per(d).where(p.dept == d)),
                           f"SELECT d.id, e.id, {projects} {rows}")
        _assert_both_roads(model, where(e.dept == d).select(d.id, e.salary, count(p).per(d).where(p.dept == d)),
                           f"SELECT d.id, e.salary, {projects} {rows}")
        _assert_both_roads(model, where(e.dept == d).select(e.salary, max(p.cost).per(d).where(p.dept == d)),
                           f"SELECT e.salary, (SELECT max(cost) FROM proj WHERE dept_id = d.id) {rows}")


def test_aggregates_with_wheres_of_their_own_over_one_reference_beside_row_values_are_each_rows_group_values(staff):
    """Two or three such aggregates reading one reference of their own each run over their own rows, beside each
    employee's row as beside it alone."""
    model, rng, _, dept, emp, proj = staff
    for _ in range(_ROUNDS):
        _fill(model, rng)
        d, e, p = dept.ref(), emp.ref(), proj.ref()
        rows = "FROM emp e JOIN dept d ON e.dept_id = d.id"
        count_sql = "(SELECT count(*) FROM proj WHERE dept_id = d.id)"
        sum_sql = "(SELECT sum(cost) FROM proj WHERE dept_id = d.id)"
        cheap_sql = "(SELECT max(cost) FROM proj WHERE dept_id = d.id AND cost < 5)"
        _assert_both_roads(model, where(e.dept == d).select(d.id, e.id, count(p).per(d).where(p.dept == d),
                                                            sum(p.cost).per(d).where(p.dept == d)),
                           f"SELECT d.id, e.id, {count_sql}, {sum_sql} {rows}")
        _assert_both_roads(model, where(e.dept == d, e.salary > 1).select(
                               d.dname, e.id, e.salary, max(p.cost).per(d).where(p.dept == d, p.cost < 5),
                               sum(p.cost).per(d).where(p.dept == d), count(p).per(d).where(p.dept(d))),
                           f"SELECT d.dname, e.id, e.salary, {cheap_sql}, {sum_sql}, {count_sql} {rows} "
                           "WHERE e.salary > 1")


def test_aggregate_with_a_where_of_its_own_beside_rows_compared_with_an_aggregate_over_them_matches_duckdb(staff):
    """Employees compared with their department's or the whole's aggregate of salaries, plain or inside not_(...),
    each kept one shown beside its department's count of projects."""
    model, rng, _, dept, emp, proj = staff
    rows = "SELECT e.id, e.salary, d.id AS did FROM emp e JOIN dept d ON e.dept_id = d.id"
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for _ in range(4):
            d, e, p = dept.ref(), emp.ref(), proj.ref()
            name = rng.choice(["avg", "max", "min", "sum"])
            aggregate = {"avg": avg, "max": max, "min": min, "sum": sum}[name](e.salary)
            over = f"(SELECT {name}(salary) FROM q x"
            if rng.random() < 0.5:
                aggregate, over = aggregate.per(d), over + " WHERE x.did = r.did"
            op = rng.choice(list(_COMPARISONS))
            condition = _COMPARISONS[op](e.salary, aggregate)
            kept = f"(r.salary {'=' if op == '==' else op} {over}))"
            if rng.random() < 0.5:
                condition = not_(condition)
                kept = f"(r.salary <> {over}) OR r.salary IS NULL)" if op == "==" else f"(NOT {kept})"
            query = where(e.dept == d, condition).select(e.id, count(p).per(d).where(p.dept == d))
            sql = (f"WITH q AS ({rows}) SELECT r.id, (SELECT count(*) FROM proj WHERE dept_id = r.did) FROM q r "
                   f"WHERE {kept}")
            _assert_both_roads(model, query, sql)


def test_aggregate_of_its_own_reading_a_reference_of_the_rows_is_refused_naming_forms_that_answer(staff):
    """`count(e).per(r).where(e.dept == d, ...)` beside `where(d.region == r)` grouped by region: a region holds many
    departments of the query's rows, so the refusal names a department of its own, or the department's key beside."""
    model, rng, region, dept, emp, _ = staff
    _fill(model, rng)
    r, d, d2, e = region.ref(), dept.ref(), dept.ref(), emp.ref()
    refused = where(d.region == r).select(r.rname, count(e).per(r).where(e.dept == d, d.region == r))
    for road in (refused.to_df, refused.to_sql):
        with pytest.raises(ValueError, match=r"grouped by Region, but its \.where\(\.\.\.\) reads Dept.*reference of "
                                             r"its own in place of Dept.*select the key of Dept"):
            road()
    through = "FROM emp e JOIN dept x ON e.dept_id = x.id WHERE x.region_id = g.id"
    rows = "FROM region g WHERE EXISTS (SELECT 1 FROM dept y WHERE y.region_id = g.id)"
    _assert_both_roads(model, where(d.region == r).select(r.rname, count(e).per(r).where(e.dept == d2, d2.region == r)),
                       f"SELECT g.rname, (SELECT count(*) {through}) {rows}")
    _assert_both_roads(model, where(d.region == r).select(r.rname, d.id, count(e).per(r).where(e.dept == d,
                                                                                               d.region == r)),
                       "SELECT g.rname, y.id, (SELECT count(*) FROM emp e WHERE e.dept_id = y.id) FROM region g "
                       "JOIN dept y ON y.region_id = g.id")


def test_repeating_a_query_answered_over_kept_rows_declares_nothing_more(staff):
    """The inner rows of `where(p.cost > avg(p.cost)).select(avg(p.cost))` are declared once for the query's shape,
    however often its frame or its SQL text is asked for."""
    model, rng, _, _, _, proj = staff
    _fill(model, rng)
    p = proj.ref()
    query = where(p.cost > avg(p.cost)).select(avg(p.cost))
    query.to_df(), query.to_sql()
    declared = len(model._concepts)
    for _ in range(5):
        query.to_df(), query.to_sql()
    assert len(model._concepts) == declared


def test_union_of_a_query_aggregating_the_rows_a_comparison_keeps_is_refused_in_words(staff):
    """Inside a union such a query's aggregates would run over every row, not the kept ones: refused, naming it; a
    union of the kept rows themselves is answered."""
    model, rng, _, dept, _, proj = staff
    for _ in range(2):
        _fill(model, rng)
        d, p, d2, p2 = dept.ref(), proj.ref(), dept.ref(), proj.ref()
        kept = where(p.dept == d, p.cost > avg(p.cost)).select(d.id, count(p).per(d))
        every = select(d2.id, count(p2).per(d2).where(p2.dept == d2))
        for query in (union(kept, every), union(every, kept)):
            with pytest.raises(ValueError, match=r"count\(Proj\)\.per\(Dept\)\) selects aggregates that run over"):
                query.to_df()
            with pytest.raises(ValueError, match="answer it as a query of its own"):
                query.to_sql()
        rows = union(where(p.dept == d, p.cost > avg(p.cost)).select(p.id), select(p2.id))
        _assert_both_roads(model, rows, "SELECT id FROM proj")
