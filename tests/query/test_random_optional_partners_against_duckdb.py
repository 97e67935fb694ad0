"""Random queries with an optional partner, each against DuckDB's SQL for the same question.

Employees work in a department (a foreign key), report to a lead (a subtype of employees, through a foreign key), are
on projects (a join table) and work hours on projects (a join table whose rows carry the hours). Keys dangle: a
department, a boss or a project that no row holds, or a boss who is no lead. Every condition that reads the optional
partner belongs to its outer join, so each query keeps every employee; the SQL filters the partner's rows in a
derived table (a condition that reads the employee too goes in the join's ON) and outer-joins it, a bridge row joined
to its partner before the outer join, so that a bridge row naming no partner links none. Random writes change the
tables between queries.
"""

import pytest

from duckdb_answers import assert_answers_as_duckdb
from veldra_duckdb import Float, ForeignKey, Integer, JoinTable, String, not_, where
from veldra_duckdb.std.aggregates import exists

# Whether a row's department is one (a key naming no department links none), read beside the row: DuckDB takes
# no subquery in an outer join's condition.
_HAS_DEPT = "coalesce(dept_id IN (SELECT did FROM dept), false) AS dept_ok"
_EMPS = f"(SELECT *, {_HAS_DEPT} FROM emp)"
_LEADS = (f"(SELECT l.eid, l.level, le.name, le.sal, le.dept_id, {_HAS_DEPT.replace('dept_id', 'le.dept_id', 1)} "
          f"FROM lead l LEFT JOIN emp le ON le.eid = l.eid)")


@pytest.fixture
def office(seeded_model):
    m, rng = seeded_model
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.region = m.Property(f"{dept} has {Integer:region}")
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.sal = m.Property(f"{emp} has {Integer:sal}")
    emp.name = m.Property(f"{emp} has {String:name}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = m.Concept("Proj", identify_by={"pid": Integer})
    proj.cost = m.Property(f"{proj} has {Integer:cost}")
    emp.on_proj = m.Relationship(f"{emp} is on {proj}", mapped_to=JoinTable("on_proj", "emp_id", "proj_id"))
    emp.works_on = m.Relationship(f"{emp} works on {proj} for {Float:hours}",
                                  mapped_to=JoinTable("works_on", "emp_id", "proj_id"))
    lead = m.Concept("Lead", extends=[emp])
    lead.level = m.Property(f"{lead} has {Integer:level}")
    emp.boss = m.Property(f"{emp} reports to {lead:boss}", mapped_to=ForeignKey("boss_id"))
    m.con.executemany("INSERT INTO dept VALUES (?, ?)", [(i, rng.choice([None, 1, 2, 3])) for i in range(1, 5)])
    m.con.executemany("INSERT INTO proj VALUES (?, ?)", [(i, rng.choice([None, 2, 5, 9])) for i in range(1, 6)])
    for i in range(1, 13):
        _insert_employee(m, rng, i)
    m.con.executemany("INSERT OR IGNORE INTO lead VALUES (?, ?)",
                      [(i, rng.choice([None, 1, 2])) for i in rng.sample(range(1, 13), 5)])
    for _ in range(12):
        _link(m, rng, 13)
    return m, rng, dept, emp, proj, lead


def _insert_employee(m, rng, i):
    m.con.execute("INSERT INTO emp VALUES (?, ?, ?, ?, ?)",
                  [i, rng.choice([None, 1, 4, 8]), rng.choice(["a", "zz", None]), rng.choice([None, 1, 2, 3, 4, 99]),
                   rng.choice([None, 98, *range(1, 13)])])


def _link(m, rng, next_id):
    """A project link and a worked-hours row, either naming a project that may not exist."""
    emp_id, proj_id = rng.randint(1, next_id), rng.choice([1, 2, 3, 4, 5, 7])
    m.con.execute("INSERT OR IGNORE INTO on_proj VALUES (?, ?)", [emp_id, proj_id])
    m.con.execute("INSERT OR IGNORE INTO works_on VALUES (?, ?, ?)",
                  [rng.randint(1, next_id), rng.choice([1, 2, 3, 4, 5, 7]), rng.choice([None, 1.5, 4.0])])


def _change_tables(m, rng, next_id):
    kind = rng.choice(["insert", "delete", "update", "link", "unlink", "lead", "project"])
    if kind == "insert":
        _insert_employee(m, rng, next_id)
    elif kind == "delete":
        m.con.execute("DELETE FROM emp WHERE eid = ?", [rng.randint(1, next_id)])
    elif kind == "update":
        m.con.execute("UPDATE emp SET sal = ?, boss_id = ? WHERE eid = ?",
                      [rng.choice([None, 2, 8]), rng.choice([None, 98, *range(1, 13)]), rng.randint(1, next_id)])
    elif kind == "link":
        _link(m, rng, next_id)
    elif kind == "unlink":
        m.con.execute("DELETE FROM works_on WHERE proj_id = ?", [rng.randint(1, 7)])
        m.con.execute("DELETE FROM on_proj WHERE emp_id = ?", [rng.randint(1, next_id)])
    elif kind == "lead":
        m.con.execute("INSERT OR IGNORE INTO lead VALUES (?, ?)", [rng.randint(1, next_id), rng.choice([None, 1, 2])])
    else:
        m.con.execute("DELETE FROM proj WHERE pid = ?", [rng.randint(1, 5)])


def _department_case(rng, emp, e, d):
    """A department partner and a condition on it: a comparison, a negation, an `|` reading the employee, an
    existence test."""
    r, t, x = rng.choice([1, 2, 3]), rng.choice([1, 4, 8]), emp.ref()
    condition, partner_sql, on_sql = rng.choice([
        (exists(x).where(emp.dept(x, d), x.sal > t), f"did IN (SELECT dept_id FROM emp WHERE sal > {t})", None),
        (d.region == r, f"region = {r}", None),
        (not_(d.region > r), f"NOT (region > {r})", None),
        ((d.region > r) | (e.sal > t), None, f"(x.region > {r} OR e.sal > {t})"),
        ((d.region | 0) <= r, f"coalesce(region, 0) <= {r}", None),
    ])
    query = where(emp.dept(e, d.optional()), condition).select(e.eid, d.did)
    return query, "dept", "e.dept_id = x.did", "x.did", partner_sql, on_sql


def _boss_case(rng, emp, lead, e, b):
    """A lead partner and a condition on a member it declares or inherits, on a link it inherits (alone or compared
    with the employee's), or on its membership."""
    t, x = rng.choice([1, 4, 8]), lead.ref()
    condition, partner_sql, on_sql = rng.choice([
        (exists(x).where(x == b, x.level == 2), "level = 2", None),
        (b.level == 1, "level = 1", None),
        (b.name == "zz", "name = 'zz'", None),
        (b.sal > t, f"sal > {t}", None),
        (not_(b.sal > t), f"NOT (sal > {t})", None),
        (b.dept(), "dept_id IN (SELECT did FROM dept)", None),
        ((b.sal > t) | (e.sal > t), None, f"(x.sal > {t} OR e.sal > {t})"),
        (b.dept == e.dept, None, "x.dept_id = e.dept_id AND x.dept_ok AND e.dept_ok"),
    ])
    query = where(emp.boss(e, b.optional()), condition).select(e.eid, b.eid, b.name)
    return query, _LEADS, "e.boss_id = x.eid", "x.eid, x.name", partner_sql, on_sql


def _case(rng, dept, emp, proj, lead):
    """One random query with an optional partner, and DuckDB's text of it."""
    e, d, p, b = emp.ref(), dept.ref(), proj.ref(), lead.ref()
    shape = rng.choice(["dept", "boss", "bridge", "valued"])
    if shape in ("bridge", "valued"):
        c = rng.choice([None, 2, 5])
        valued = shape == "valued"
        hours = Float.ref("h")
        link = emp.works_on(e, p.optional(), hours) if valued else emp.on_proj(e, p.optional())
        conditions = [link] if c is None else [link, p.cost > c]
        query = where(*conditions).select(e.eid, p.pid, hours) if valued else where(*conditions).select(e.eid, p.pid)
        kept = "" if c is None else f" WHERE p.cost > {c}"
        bridge = "works_on" if valued else "on_proj"
        sql = (f"SELECT e.eid, x.pid{', x.hours' if valued else ''} FROM emp e LEFT JOIN (SELECT w.emp_id, p.pid"
               f"{', w.hours' if valued else ''} FROM {bridge} w JOIN proj p ON p.pid = w.proj_id{kept}) x "
               f"ON x.emp_id = e.eid")
        return query, sql
    query, table, link_sql, columns, partner_sql, on_sql = (
        _department_case(rng, emp, e, d) if shape == "dept" else _boss_case(rng, emp, lead, e, b))
    source = table if partner_sql is None else f"(SELECT * FROM {table} y WHERE {partner_sql})"
    on = link_sql if on_sql is None else f"{link_sql} AND {on_sql}"
    return query, f"SELECT e.eid, {columns} FROM {_EMPS} e LEFT JOIN {source} x ON {on}"


def test_random_optional_partners_match_duckdb(office):
    m, rng, dept, emp, proj, lead = office
    for step in range(30):
        query, sql = _case(rng, dept, emp, proj, lead)
        assert_answers_as_duckdb(m, query, sql)
        _change_tables(m, rng, 13 + step)


def test_a_subquery_reading_an_optional_partner_and_the_row_is_refused(office):
    m, rng, dept, emp, proj, lead = office
    e, d, x = emp.ref(), dept.ref(), emp.ref()
    query = where(emp.dept(e, d.optional()), exists(x).where(emp.dept(x, d), x.sal > e.sal)).select(e.eid, d.did)
    with pytest.raises(Exception, match="optional reference to Dept") as refused:
        query.to_df()
    assert "leave the reference required" in str(refused.value)


_BOSS_COSTS = ("EXISTS (SELECT 1 FROM lead bl JOIN works_on bw ON bw.emp_id = bl.eid JOIN proj bp ON bp.pid = bw.proj_id "
               "WHERE bl.eid = e.boss_id AND w.hours < bp.cost)")


# A path in a filter of its own is a hop of the query's (its rows repeat per boss's project); under `|` or `not_` it
# is an existence test.
_BOSS_HOPS = "JOIN lead bl ON bl.eid = e.boss_id JOIN works_on bw ON bw.emp_id = bl.eid JOIN proj bp ON bp.pid = bw.proj_id"


@pytest.mark.parametrize(("build", "hops", "test_sql"), [
    pytest.param(lambda e, h: (h < e.boss.works_on.cost) | (e.sal > 4), "", f"({_BOSS_COSTS} OR e.sal > 4)", id="or"),
    pytest.param(lambda e, h: not_(h < e.boss.works_on.cost), "", f"NOT {_BOSS_COSTS}", id="not"),
    pytest.param(lambda e, h: h < e.boss.works_on.cost, _BOSS_HOPS, "w.hours < bp.cost", id="alone"),
])
def test_a_link_value_is_read_inside_a_test_of_a_path(office, build, hops, test_sql):
    m, rng, dept, emp, proj, lead = office
    e, p, h = emp.ref(), proj.ref(), Float.ref("h")
    query = where(e.works_on(p, h), build(e, h)).select(e.eid, p.pid, h)
    assert_answers_as_duckdb(m, query, f"SELECT e.eid, p.pid, w.hours FROM emp e JOIN works_on w ON w.emp_id = e.eid "
                                       f"JOIN proj p ON p.pid = w.proj_id {hops} WHERE {test_sql}")


def test_a_comparison_with_a_link_of_the_row_keeps_every_row(office):
    m, rng, dept, emp, proj, lead = office
    m.con.execute("UPDATE emp SET dept_id = 99 WHERE eid % 3 = 0")  # departments that are none
    e, b = emp.ref(), lead.ref()
    query = where(emp.boss(e, b.optional()), b.dept == e.dept).select(e.eid, b.eid, b.name)
    assert_answers_as_duckdb(m, query, f"SELECT e.eid, x.eid, x.name FROM {_EMPS} e LEFT JOIN {_LEADS} x "
                                       f"ON e.boss_id = x.eid AND x.dept_id = e.dept_id AND x.dept_ok AND e.dept_ok")
