"""Grouped aggregates over concepts that the query relates only through their key, against DuckDB's own SQL.

Employees and projects hang off departments; a query selects a department key beside aggregates over each. The
aggregates over one block of related concepts (the key aside) are computed over that block alone; a key that a block
does not reach gets that block's aggregates over no rows (a count 0, a sum or an average missing), and a filter over
two blocks makes them one. DuckDB's oracle is one correlated subquery per aggregate over its block. Both `to_df()`
and the SQL text of `to_sql()` must give its rows; the random cases change the tables between queries.
"""

import pytest

from split_support import assert_roads_match, change_tables, level_condition
from veldra_duckdb import Parameter, distinct, not_, where
from veldra_duckdb.std.aggregates import avg, count, max, min, sum
from veldra_duckdb.types import Integer

_AGGREGATES = {"sum": sum, "avg": avg, "min": min, "max": max, "count": count}
_BLOCK_SOURCES = {
    "e": "emp e JOIN dept d ON e.dept_id = d.did",
    "p": "proj p JOIN dept d ON p.dept_id = d.did",
    "ep": "emp e JOIN dept d ON e.dept_id = d.did JOIN proj p ON p.dept_id = d.did",
}
# How the key is written: the grouping argument, the key projections, the groups' SQL and how a block row meets one.
_KEYS = ("entity", "entity-and-region", "region-of-entity", "region")


def _key(shape, d):
    if shape == "region":
        return d.region, [d.region], "SELECT DISTINCT d.region FROM dept d", "d.region IS NOT DISTINCT FROM g.region"
    projections = {"entity": [d.did], "entity-and-region": [d.did, d.region], "region-of-entity": [d.region]}[shape]
    return d, projections, "SELECT d.did, d.region FROM dept d", "d.did = g.did"


def _aggregate(rng, side, ref, column):
    name = rng.choice(list(_AGGREGATES))
    if name == "count" and rng.random() < 0.5:
        node, sql = count(ref), f"count(DISTINCT {side}.{'eid' if side == 'e' else 'pid'})"
    else:
        node, sql = _AGGREGATES[name](getattr(ref, column)), f"{name}({side}.{column})"
    own = ""
    if rng.random() < 0.3:
        limit = rng.randint(0, 3)
        node = node.where(ref.level < limit)
        own = f" AND {side}.level < {limit}"
    return node, sql, own


def _link(rng, ref, d):
    """The condition tying a reference to the department d through its foreign key, in one of its written forms."""
    return rng.choice([lambda: ref.dept(d), lambda: ref.dept == d, lambda: d == ref.dept])()


def _blocks_case(rng, dept, emp, proj, site):
    """Aggregates over employees and over projects per department key, with filters on the key, on one block and
    across both, perhaps an aggregate over references of its own and scalar aggregates; and DuckDB's text of it."""
    d, e, p = dept.ref(), emp.ref(), proj.ref()
    key_shape = rng.choice(_KEYS)
    per, key_projections, groups, meets = _key(key_shape, d)
    filters, where_sql = [_link(rng, e, d), _link(rng, p, d)], {"d": ["TRUE"], "e": [], "p": [], "ep": []}
    if rng.random() < 0.3:
        filters.append(d.region == "n")
        where_sql["d"].append("d.region = 'n'")
    level_condition(rng, e, "e", filters, where_sql["e"])
    level_condition(rng, p, "p", filters, where_sql["p"])
    spanning = rng.random() < 0.25
    if spanning:
        # A negated equality holds where the employee's level is missing.
        across = [(e.level > p.level, "e.level > p.level"),
                  (not_(e.level == p.level), "(e.level <> p.level OR e.level IS NULL)")]
        condition, sql = rng.choice(across)
        filters.append(condition)
        where_sql["ep"].append(sql)

    def block_where(block):
        sides = ["e", "p", "ep"] if block == "ep" else [block]
        return " AND ".join(where_sql["d"] + [c for side in sides for c in where_sql[side]])

    def over(block, aggregate_sql, own=""):
        return (f"(SELECT {aggregate_sql} FROM {_BLOCK_SOURCES[block]} WHERE {meets} AND {block_where(block)}"
                f"{own})")

    blocks = ["ep"] if spanning else ["e", "p"]
    items = [(projection, f"g.{projection.name}") for projection in key_projections]
    for side, ref, column in (("e", e, "salary"), ("p", p, "budget")):
        for _ in range(rng.choice([1, 1, 2])):
            node, sql, own = _aggregate(rng, side, ref, column)
            items.append((node.per(per), over("ep" if spanning else side, sql, own)))
    rows_of = [f"EXISTS {over(block, '1')}" for block in blocks]
    if key_shape != "region" and rng.random() < 0.2:
        own, limit = emp.ref(), rng.randint(0, 3)
        items.append((sum(own.salary).per(d).where(own.dept(d), own.level < limit),
                      f"(SELECT sum(x.salary) FROM emp x WHERE x.dept_id = g.did AND x.level < {limit})"))
    scalar = rng.random()
    if scalar < 0.15:
        block = "ep" if spanning else "e"
        items.append((count(e), f"(SELECT count(DISTINCT e.eid) FROM {_BLOCK_SOURCES[block]} WHERE "
                                f"{block_where(block)})"))
    elif scalar < 0.3:
        s = site.ref()
        filters.append(s.x > 3)
        items.append((sum(s.x), "(SELECT sum(x) FROM site WHERE x > 3)"))
    rng.shuffle(items)
    projections = [node.alias(f"c{i}") if rng.random() < 0.5 else node for i, (node, _) in enumerate(items)]
    distinct_rows = rng.random() < 0.2
    query = where(*filters)
    query = query.select(distinct(*projections)) if distinct_rows else query.select(*projections)
    sql = (f"SELECT {'DISTINCT ' if distinct_rows else ''}{', '.join(s for _, s in items)} FROM "
           f"({groups} WHERE {' AND '.join(where_sql['d'])}) g WHERE {' OR '.join(rows_of)}")
    return query, sql


def test_random_aggregates_over_blocks_match_duckdb(departments):
    m, rng, dept, emp, proj, site = departments
    for step in range(25):
        query, sql = _blocks_case(rng, dept, emp, proj, site)
        assert_roads_match(m, query, sql)
        change_tables(m, rng, step)


# Small cases on the company fixture: departments 1 to 3, employees in 1 and 2, projects in 1 to 3.

def _missing_employees(m, dept, emp, proj):
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
        dept.did, sum(emp.salary).per(dept).alias("paid"), avg(emp.salary).per(dept).alias("mean"),
        count(emp).per(dept).alias("staff"), count(proj).per(dept).alias("projects"))
    return query, ("SELECT did, (SELECT sum(salary) FROM emp WHERE dept_id = did), (SELECT avg(salary) FROM emp WHERE "
                   "dept_id = did), (SELECT count(*) FROM emp WHERE dept_id = did), (SELECT count(*) FROM proj WHERE "
                   "dept_id = did) FROM dept")


def _filter_over_both(m, dept, emp, proj):
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did, emp.salary > 4 * proj.budget).select(
        dept.did, sum(emp.salary).per(dept).alias("paid"), count(proj).per(dept).alias("projects"))
    return query, ("SELECT d.did, sum(e.salary), count(DISTINCT p.pid) FROM dept d JOIN emp e ON e.dept_id = d.did "
                   "JOIN proj p ON p.dept_id = d.did WHERE e.salary > 4 * p.budget GROUP BY d.did")


def _one_concept_twice(m, dept, emp, proj):
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
        dept.did, sum(emp.salary).per(dept).alias("paid"), count(emp).per(dept).alias("staff"),
        sum(proj.budget).per(dept).alias("budget"))
    return query, ("SELECT did, (SELECT sum(salary) FROM emp WHERE dept_id = did), (SELECT count(*) FROM emp WHERE "
                   "dept_id = did), (SELECT sum(budget) FROM proj WHERE dept_id = did) FROM dept")


def _scalar_under_the_filters(m, dept, emp, proj):
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did, emp.salary > 60).select(
        dept.did, count(emp).per(dept).alias("staff"), count(proj).per(dept).alias("projects"),
        count(emp).alias("all_staff"))
    return query, ("SELECT did, (SELECT count(*) FROM emp WHERE dept_id = did AND salary > 60), (SELECT count(*) FROM "
                   "proj WHERE dept_id = did), (SELECT count(*) FROM emp WHERE salary > 60 AND dept_id IN (SELECT did "
                   "FROM dept)) FROM dept WHERE did IN (SELECT dept_id FROM emp WHERE salary > 60 UNION "
                   "SELECT dept_id FROM proj)")


def _shared_name(m, dept, emp, proj):
    m.con.execute("UPDATE dept SET dname = 'R&D' WHERE did = 2")
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
        dept.dname, count(emp).per(dept).alias("staff"), count(proj).per(dept).alias("projects"))
    return query, ("SELECT dname, (SELECT count(*) FROM emp WHERE dept_id = did), (SELECT count(*) FROM proj WHERE "
                   "dept_id = did) FROM dept")


@pytest.mark.parametrize("build", [
    pytest.param(_missing_employees, id="a-sum-and-an-average-over-no-rows-are-missing"),
    pytest.param(_filter_over_both, id="a-filter-over-two-blocks-makes-them-one"),
    pytest.param(_one_concept_twice, id="two-aggregates-over-one-concept-beside-another"),
    pytest.param(_scalar_under_the_filters, id="a-scalar-aggregate-under-the-filters-of-its-block"),
    pytest.param(_shared_name, id="two-departments-of-one-name-stay-apart"),
])
def test_block_aggregates_on_small_cases(company, build):
    m, dept, emp, proj, item = company
    query, sql = build(m, dept, emp, proj)
    assert_roads_match(m, query, sql)


def test_parameters_reach_the_block_that_uses_them(company):
    m, dept, emp, proj, item = company
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did, emp.salary > Parameter("low")).select(
        dept.did, sum(emp.salary).per(dept).alias("paid"), count(proj).per(dept).alias("projects"))
    sql = ("SELECT did, (SELECT sum(salary) FROM emp WHERE dept_id = did AND salary > $low), (SELECT count(*) FROM "
           "proj WHERE dept_id = did) FROM dept")
    assert_roads_match(m, query, sql.replace("$low", "60"), params={"low": 60})


def test_unaliased_columns_are_named_as_written(company):
    """Named as one statement names them: a member by its name, a count by the call; a repeated name is suffixed."""
    m, dept, emp, proj, item = company
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
        count(emp).per(dept), dept.did, count(proj).per(dept), count(proj).alias("all_projects"), count(emp))
    frame = query.to_df()
    assert list(frame.columns) == ["count(emp)", "did", "count(proj)", "all_projects", "count(emp)_1"]
    assert str(frame["count(emp)"].dtype) == "int64"
    assert list(m.con.execute(query.to_sql()).df().columns) == list(frame.columns)


def test_estimates_over_no_rows_are_missing_as_a_correlated_subquery_gives(company):
    """A department no employee reaches gets no distinct-count estimate and no entropy, beside its projects' sum."""
    from veldra_duckdb.std.aggregates import approx_count_distinct, entropy

    m, dept, emp, proj, item = company
    query = where(emp.dept_id == dept.did, proj.dept_id == dept.did).select(
        dept.did, approx_count_distinct(emp.salary).per(dept).alias("a"), entropy(emp.salary).per(dept).alias("h"),
        sum(proj.budget).per(dept).alias("b"))
    sql = ("SELECT did, (SELECT approx_count_distinct(salary) FROM emp WHERE dept_id = did), (SELECT entropy(salary) "
           "FROM emp WHERE dept_id = did), (SELECT sum(budget) FROM proj WHERE dept_id = did) FROM dept "
           "WHERE did IN (SELECT dept_id FROM emp) OR did IN (SELECT dept_id FROM proj)")
    assert_roads_match(m, query, sql)


_PER_DEPARTMENT_KEYS = {"name": ["region"], "entity": ["did"], "entity-and-name": ["did", "region"]}


def _per_department_case(rng, dept, emp, proj):
    """Aggregates over employees and over projects side by side per department (count, sum, avg, min, max, each block
    its own), keyed by the department's name, its identity or both; and DuckDB's text of it, one correlated subquery
    per aggregate over the rows whose foreign key finds the department."""
    d, e, p = dept.ref(), emp.ref(), proj.ref()
    key = _PER_DEPARTMENT_KEYS[rng.choice(list(_PER_DEPARTMENT_KEYS))]
    items = [(getattr(d, column), f"d.{column}") for column in key]
    for table, ref, column in (("emp", e, "salary"), ("proj", p, "budget")):
        for name in rng.sample(list(_AGGREGATES), rng.randint(1, 3)):
            node, sql = (count(ref), "count(*)") if name == "count" else (_AGGREGATES[name](getattr(ref, column)),
                                                                            f"{name}({column})")
            items.append((node.per(d), f"(SELECT {sql} FROM {table} WHERE dept_id = d.did)"))
    rng.shuffle(items)
    projections = [node.alias(f"c{i}") if rng.random() < 0.7 else node for i, (node, _) in enumerate(items)]
    query = where(_link(rng, e, d), _link(rng, p, d)).select(*projections)
    sql = (f"SELECT {', '.join(text for _, text in items)} FROM dept d WHERE EXISTS (SELECT 1 FROM emp WHERE dept_id = "
           "d.did) OR EXISTS (SELECT 1 FROM proj WHERE dept_id = d.did)")
    return query, sql


def _rewrite_departments(m, rng, emp, step):
    """One write that changes which rows meet which department: a foreign key to a department that does not exist, a
    department gone under its employees, every project gone, all names alike, a new row; once, a new member of the
    employees (the schema changes under the kept statements)."""
    from split_support import insert_employee, insert_project

    if step == 6:
        emp.grade = m.Property(f"{emp} has {Integer:grade}")
        return
    kind = rng.choice(["dangling key", "department gone", "no projects", "one name", "new rows"])
    if kind == "dangling key":
        m.con.execute("UPDATE emp SET dept_id = 9 WHERE eid = ?", [rng.randint(1, 12)])
    elif kind == "department gone":
        m.con.execute("DELETE FROM dept WHERE did = ?", [rng.randint(1, 6)])
    elif kind == "no projects":
        m.con.execute("DELETE FROM proj")
    elif kind == "one name":
        m.con.execute("UPDATE dept SET region = ?", [rng.choice([None, "n"])])
    else:
        insert_employee(m, rng, 200 + step)
        insert_project(m, rng, 200 + step)


def test_aggregates_per_department_match_duckdb_as_the_data_and_schema_change(departments):
    """Each query is asked again after later writes, beside new ones of the same shape, so that what the plan cache
    keeps for one never answers another, nor data or a schema that it was not built on."""
    m, rng, dept, emp, proj, site = departments
    asked = []
    for step in range(14):
        asked.append(_per_department_case(rng, dept, emp, proj))
        for query, sql in asked[-4:]:
            assert_roads_match(m, query, sql)
        _rewrite_departments(m, rng, emp, step)
    m.con.execute("DELETE FROM emp")
    m.con.execute("DELETE FROM proj")
    for query, sql in asked[-4:]:
        assert_roads_match(m, query, sql)


# How the employees' table came to be: made by the model, or there before it and adopted with the key it keeps (its
# columns as DuckDB declares them), and whether it may hold rows without an identity.
_EMPLOYEE_TABLES = {
    "made by the model": (None, False),
    "adopted with the identity as primary key": ("eid INTEGER PRIMARY KEY, salary INTEGER, level INTEGER, "
                                                 "dept_id INTEGER", False),
    "adopted with the identity unique but optional": ("eid INTEGER UNIQUE, salary INTEGER, level INTEGER, "
                                                      "dept_id INTEGER", True),
    "adopted without a key": ("eid INTEGER, salary INTEGER, level INTEGER, dept_id INTEGER", True),
    "adopted with a primary key wider than the identity": ("eid INTEGER, salary INTEGER, level INTEGER, "
                                                           "dept_id INTEGER, PRIMARY KEY (eid, dept_id)", False),
}


@pytest.mark.parametrize("table", list(_EMPLOYEE_TABLES))
def test_counts_of_employees_read_rows_without_an_identity_as_no_employee(monkeypatch, table):
    """Counting employees counts the rows holding an identity, whatever key the table keeps: over the table alone (the
    block of a count per department, a count of all), beside a filter, and grouped by a member."""
    from veldra_duckdb import ForeignKey
    from veldra_duckdb.model import Model
    from veldra_duckdb.types import String

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    columns, keyless = _EMPLOYEE_TABLES[table]
    if columns is not None:
        m.con.execute(f"CREATE TABLE emp ({columns})")
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.dname = m.Property(f"{dept} has {String:dname}")
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = m.Property(f"{emp} has {Integer:salary}")
    emp.level = m.Property(f"{emp} has {Integer:level}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = m.Concept("Proj", identify_by={"pid": Integer})
    proj.dept = m.Property(f"{proj} belongs to {dept}", mapped_to=ForeignKey("dept_id"))
    m.con.execute("INSERT INTO dept VALUES (1, 'R&D'), (2, 'R&D'), (3, 'Ops')")
    m.con.execute("INSERT INTO proj (pid, dept_id) VALUES (1, 1), (2, 3), (3, 9)")
    # One row without an identity (two would be one identity held twice); no department where the key allows.
    without_identity = "(NULL, 7, 2, 2), " if keyless else ""
    no_department = "8" if columns is not None and "(eid, dept_id)" in columns else "NULL"
    m.con.execute(f"INSERT INTO emp (eid, salary, level, dept_id) VALUES {without_identity}(1, 5, 1, 1), "
                  f"(2, 3, 1, 1), (3, 8, 2, 2), (4, NULL, NULL, 9), (5, 1, 2, {no_department})")
    d, e, p = dept.ref(), emp.ref(), proj.ref()
    cases = [
        (where(e.dept == d, p.dept == d).select(d.dname, count(e).per(d).alias("staff"),
                                                 count(p).per(d).alias("projects")),
         "SELECT d.dname, (SELECT count(eid) FROM emp WHERE dept_id = d.did), (SELECT count(*) FROM proj WHERE "
         "dept_id = d.did) FROM dept d WHERE EXISTS (SELECT 1 FROM emp WHERE dept_id = d.did) OR EXISTS (SELECT 1 "
         "FROM proj WHERE dept_id = d.did)"),
        (where(e).select(count(e).alias("all")), "SELECT count(eid) FROM emp"),
        (where(e.salary > 2).select(count(e).alias("paid")), "SELECT count(eid) FROM emp WHERE salary > 2"),
        (where(e).select(e.level, count(e).per(e.level).alias("n")),
         "SELECT level, count(eid) FROM emp GROUP BY level"),
    ]
    for query, sql in cases:
        assert_roads_match(m, query, sql)
