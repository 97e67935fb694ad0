"""Random queries over departments, employees and projects, each against the same question in DuckDB's own SQL.

Employees work in a department (a foreign key) and on projects (a join table); projects are owned by a department.
Members hold missing and repeated values. Each step draws one shape (plain rows, grouped and scalar aggregates at one
and two grains, aggregates over references of their own, filters over aggregates, existence tests, negations and
defaults over missing values, ratios, distinct rows, top and bottom filters, ranks, parameters) and compares its rows,
through `to_df()` and through the SQL text of `to_sql()`, with DuckDB's rows; then a random write changes the tables.
Plain rows compare as bags, grouped rows as sets; a top filter compares the multiset of its sort values (ties may
keep any of the tied rows).
"""

import pytest

from duckdb_answers import plain_value as _value
from veldra_duckdb import ForeignKey, Float, Integer, JoinTable, Parameter, String, distinct, not_, select, where
from veldra_duckdb.std.aggregates import (
    avg, bottom, count, dense_rank, desc, exists, max, min, not_exists, rank, sum, top,
)

_AGGREGATES = {"sum": sum, "count": count, "avg": avg, "min": min, "max": max}
_JOINED = "emp e JOIN dept d ON e.dept_id = d.id"
_ON_PROJECTS = "emp e JOIN works_on w ON w.emp_id = e.id JOIN proj p ON p.id = w.proj_id"
_GRADES = f"(SELECT d.id, e.grade, sum(e.salary) AS s, count(*) AS n FROM {_JOINED} GROUP BY d.id, e.grade)"


def _rows(records, kind, width=None):
    found = sorted((tuple(_value(v) for v in row)[:width] for row in records), key=repr)
    if kind == "set":
        return sorted(set(found), key=repr)
    if kind == "first":
        return sorted(row[:1] for row in found)
    return found


def assert_matches_duckdb(m, query, sql, kind, params=None):
    """The query's rows through `to_df()` and through its `to_sql()` text are DuckDB's rows for ``sql``. The SQL text
    may carry a hidden sort-key column after the query's own, so only the frame's columns are compared."""
    want = _rows(m.con.execute(sql).fetchall(), kind)
    frame = query.to_df() if params is None else query.to_df(params)
    assert _rows(frame.itertuples(index=False), kind) == want, sql
    text = query.to_sql()
    got = m.con.execute(text).fetchall() if params is None else m.con.execute(text, params).fetchall()
    assert _rows(got, kind, frame.shape[1]) == want, sql


@pytest.fixture
def staff(seeded_model):
    m, rng = seeded_model
    dept = m.Concept("Dept", identify_by={"id": Integer})
    dept.name = m.Property(f"{dept} has {String:name}")
    dept.budget = m.Property(f"{dept} has {Float:budget}")
    emp = m.Concept("Emp", identify_by={"id": Integer})
    emp.salary = m.Property(f"{emp} has {Integer:salary}")
    emp.bonus = m.Property(f"{emp} has {Float:bonus}")
    emp.grade = m.Property(f"{emp} has {String:grade}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = m.Concept("Proj", identify_by={"id": Integer})
    proj.cost = m.Property(f"{proj} has {Integer:cost}")
    proj.kind = m.Property(f"{proj} has {String:kind}")
    proj.owner = m.Property(f"{proj} is owned by {dept}", mapped_to=ForeignKey("owner_id"))
    emp.works_on = m.Relationship(f"{emp} works on {proj}", mapped_to=JoinTable("works_on", "emp_id", "proj_id"))
    m.con.executemany("INSERT INTO dept (id, name, budget) VALUES (?, ?, ?)",
                      [(i, rng.choice(["a", "b", None]), rng.choice([None, 1.5, 2.0, 10.0])) for i in range(1, 6)])
    for i in range(1, 16):
        _insert_employee(m, rng, i)
    m.con.executemany("INSERT INTO proj (id, cost, kind, owner_id) VALUES (?, ?, ?, ?)",
                      [(i, rng.choice([None, 1, 5, 5, 20]), rng.choice(["r", "s", None]),
                        rng.choice([None, 1, 2, 3, 4, 5])) for i in range(1, 7)])
    m.con.executemany("INSERT INTO works_on VALUES (?, ?)",
                      sorted({(rng.randint(1, 15), rng.randint(1, 6)) for _ in range(18)}))
    return m, rng, dept, emp, proj


def _insert_employee(m, rng, i):
    m.con.execute("INSERT INTO emp (id, salary, bonus, grade, dept_id) VALUES (?, ?, ?, ?, ?)",
                  [i, rng.choice([None, 0, 3, 3, 7, 12]), rng.choice([None, 0.5, 1.25, 2.0]),
                   rng.choice(["g", "h", None]), rng.choice([None, 1, 2, 3, 4, 5])])


def _change_tables(m, rng, next_id):
    kind = rng.choice(["insert", "delete", "update", "link", "unlink"])
    if kind == "insert":
        _insert_employee(m, rng, next_id)
    elif kind == "delete":
        m.con.execute("DELETE FROM works_on WHERE emp_id = ?", [rng.randint(1, next_id)])
        m.con.execute("DELETE FROM emp WHERE id = ?", [rng.randint(1, next_id)])
    elif kind == "update":
        m.con.execute("UPDATE emp SET salary = ?, dept_id = ? WHERE id = ?",
                      [rng.choice([None, 1, 9]), rng.choice([None, 1, 2, 3]), rng.randint(1, next_id)])
    elif kind == "link":
        m.con.execute("INSERT OR IGNORE INTO works_on VALUES (?, ?)", [rng.randint(1, next_id), rng.randint(1, 6)])
    else:
        m.con.execute("DELETE FROM works_on WHERE proj_id = ?", [rng.randint(1, 6)])


def _condition(rng, e, t):
    """A row condition over an employee, and its SQL: negations and defaults meet missing values."""
    return rng.choice([
        (e.salary > t, f"e.salary > {t}"),
        (not_(e.salary > t), f"NOT (e.salary > {t})"),
        (not_(e.grade == "g"), "e.grade IS DISTINCT FROM 'g'"),
        (e.grade != "g", "e.grade <> 'g'"),
        ((e.salary | 0) >= t, f"coalesce(e.salary, 0) >= {t}"),
        ((e.salary > t) | (e.bonus <= 1.25), f"(e.salary > {t} OR e.bonus <= 1.25)"),
    ])


def _aggregate(rng, e):
    name = rng.choice(list(_AGGREGATES))
    if name == "count" and rng.random() < 0.5:
        return count(e), "count(DISTINCT e.id)"
    value, column = rng.choice([(e.salary, "e.salary"), (e.bonus, "e.bonus")])
    return _AGGREGATES[name](value), f"{name}({column})"


def _case(rng, dept, emp, proj):
    """One random query and DuckDB's text of it, how to compare their rows, and the parameters it takes."""
    e, d, p, x = emp.ref(), dept.ref(), proj.ref(), emp.ref()
    t = rng.choice([0, 3, 5, 8])
    condition, condition_sql = _condition(rng, e, t)
    (a, a_sql), (b, b_sql) = _aggregate(rng, e), _aggregate(rng, e)
    shape = rng.choice(["rows", "grouped", "member", "scalar", "having", "ratio", "two-grains", "own-per-key",
                        "own-per-row", "exists", "distinct", "top", "top-per-group", "rank", "parameter", "bridge"])
    if shape == "rows":
        return (where(e.dept(d), condition).select(e.id, e.salary, d.name),
                f"SELECT e.id, e.salary, d.name FROM {_JOINED} WHERE {condition_sql}", "bag", None)
    if shape == "grouped":
        return (where(e.dept(d), condition).select(d.id, a.per(d).alias("a"), b.per(d).alias("b")),
                f"SELECT d.id, {a_sql}, {b_sql} FROM {_JOINED} WHERE {condition_sql} GROUP BY d.id", "set", None)
    if shape == "member":
        return (where(condition).select(e.grade, a.per(e.grade).alias("a")),
                f"SELECT e.grade, {a_sql} FROM emp e WHERE {condition_sql} GROUP BY e.grade", "set", None)
    if shape == "scalar":
        return (where(e.dept(d), condition).select(a.alias("a"), b.alias("b")),
                f"SELECT {a_sql}, {b_sql} FROM {_JOINED} WHERE {condition_sql}", "set", None)
    if shape == "having":
        test, test_sql = rng.choice([(a.per(d) > t, f"{a_sql} > {t}"), (not_(a.per(d) > t), f"NOT ({a_sql} > {t})"),
                                     (a.per(d) > 2 * b.per(d), f"{a_sql} > 2 * {b_sql}")])
        return (where(e.dept(d), test).select(d.id, count(e).per(d).alias("n")),
                f"SELECT d.id, count(*) FROM {_JOINED} GROUP BY d.id HAVING {test_sql}", "set", None)
    if shape == "ratio":
        return (where(e.dept(d)).select(d.id, (a.per(d) / b.per(d)).alias("r")),
                f"SELECT d.id, {a_sql} / {b_sql} FROM {_JOINED} GROUP BY d.id", "set", None)
    if shape == "two-grains":
        return (where(e.dept(d)).select(d.id, e.grade, sum(e.salary).per(d, e.grade).alias("f"),
                                        count(e).per(d).alias("c")),
                f"SELECT DISTINCT d.id, e.grade, sum(e.salary) OVER (PARTITION BY d.id, e.grade), "
                f"count(*) OVER (PARTITION BY d.id) FROM {_JOINED}", "set", None)
    if shape == "own-per-key":
        own = count(x).per(d).where(x.dept(d), x.salary > t) | 0
        sql = f"coalesce((SELECT count(*) FROM emp x WHERE x.dept_id = d.id AND x.salary > {t}), 0)"
        return (where(own > 1).select(d.id, own.alias("v")), f"SELECT d.id, {sql} FROM dept d WHERE {sql} > 1",
                "bag", None)
    if shape == "own-per-row":
        name = rng.choice(["sum", "count", "min"])
        own = _AGGREGATES[name](x if name == "count" else x.salary).per(e).where(x.dept(d), x.salary > e.salary)
        return (where(e.dept(d)).select(e.id, own.alias("v")),
                f"SELECT e.id, (SELECT {name}({'*' if name == 'count' else 'x.salary'}) FROM emp x "
                f"WHERE x.dept_id = d.id AND x.salary > e.salary) FROM {_JOINED}", "bag", None)
    if shape == "exists":
        negated = rng.random() < 0.5
        test = (not_exists if negated else exists)(x).per(d).where(x.dept(d), x.salary > t)
        return (where(test).select(d.id, d.name),
                f"SELECT d.id, d.name FROM dept d WHERE {'NOT ' if negated else ''}EXISTS "
                f"(SELECT 1 FROM emp x WHERE x.dept_id = d.id AND x.salary > {t})", "bag", None)
    if shape == "distinct":
        return (where(e.dept(d), condition).select(distinct(e.grade, d.name)),
                f"SELECT DISTINCT e.grade, d.name FROM {_JOINED} WHERE {condition_sql}", "bag", None)
    if shape == "top":
        k, lowest = rng.randint(1, 3), rng.random() < 0.5
        total = sum(e.salary).per(d)
        return (where(e.dept(d), (bottom if lowest else top)(k, total)).select(total.alias("s"), d.id),
                f"SELECT s, id FROM (SELECT d.id, sum(e.salary) AS s FROM {_JOINED} GROUP BY d.id) "
                f"ORDER BY s {'ASC' if lowest else 'DESC'} NULLS LAST LIMIT {k}", "first", None)
    if shape == "top-per-group":
        k = rng.randint(1, 2)
        ranked = top(k, desc(count(e).per(d, e.grade)), e.grade).per(d)
        return (where(e.dept(d), ranked).select(d.id, e.grade),
                f"SELECT id, grade FROM (SELECT *, row_number() OVER (PARTITION BY id ORDER BY n DESC, grade DESC "
                f"NULLS LAST) AS rn FROM {_GRADES}) WHERE rn <= {k}", "set", None)
    if shape == "rank":
        function = rng.choice(["rank", "dense_rank"])
        ranking = (rank if function == "rank" else dense_rank)(desc(sum(e.salary).per(d, e.grade))).per(d)
        return (where(e.dept(d)).select(d.id, e.grade, ranking.alias("r")),
                f"SELECT id, grade, {function}() OVER (PARTITION BY id ORDER BY s DESC NULLS LAST) FROM {_GRADES}",
                "set", None)
    if shape == "parameter":
        return (where(e.dept(d), e.salary > Parameter("t")).select(d.id, count(e).per(d).alias("n")),
                f"SELECT d.id, count(*) FROM {_JOINED} WHERE e.salary > {t} GROUP BY d.id", "set", {"t": t})
    return (where(e.works_on(p), e.dept(d)).select(d.id, count(p).per(d).alias("n"), sum(p.cost).per(d).alias("c")),
            f"SELECT d.id, count(DISTINCT p.id), sum(p.cost) FROM {_ON_PROJECTS} JOIN dept d ON e.dept_id = d.id "
            f"GROUP BY d.id", "set", None)


def test_random_queries_match_duckdb(staff):
    m, rng, dept, emp, proj = staff
    for step in range(25):
        query, sql, kind, params = _case(rng, dept, emp, proj)
        assert_matches_duckdb(m, query, sql, kind, params)
        _change_tables(m, rng, 16 + step)


# The shapes the random queries first found failing in the database, on fixed rows.

@pytest.fixture
def people(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    dept = m.Concept("Dept", identify_by={"id": Integer})
    emp = m.Concept("Emp", identify_by={"id": Integer})
    emp.salary = m.Property(f"{emp} has {Integer:salary}")
    emp.grade = m.Property(f"{emp} has {String:grade}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    m.con.execute("INSERT INTO dept (id) VALUES (1), (2), (3)")
    m.con.execute("INSERT INTO emp (id, salary, grade, dept_id) VALUES (1, 4, 'g', 1), (2, 3, 'g', 1), "
                  "(3, 9, 'h', 1), (4, NULL, 'h', 2), (5, 1, 'h', 2), (6, 1, NULL, 2), (7, 5, 'g', NULL)")
    return m, dept, emp


@pytest.mark.parametrize(("build", "sql"), [
    pytest.param(lambda e, d, x: select(e.id, count(x).per(e).where(x.salary > e.salary).alias("n")),
                 "SELECT e.id, (SELECT count(*) FROM emp x WHERE x.salary > e.salary) FROM emp e", id="one-concept"),
    pytest.param(lambda e, d, x: where(e.dept(d)).select(
                     e.id, sum(x.salary).per(e).where(x.dept(d), x.salary > e.salary).alias("n")),
                 f"SELECT e.id, (SELECT sum(x.salary) FROM emp x WHERE x.dept_id = d.id AND x.salary > e.salary) "
                 f"FROM {_JOINED}", id="through-the-row's-department"),
    pytest.param(lambda e, d, x: select(e.id, count(x).per(e).where(x.grade == e.grade).alias("n")),
                 "SELECT e.id, (SELECT count(*) FROM emp x WHERE x.grade = e.grade) FROM emp e",
                 id="matched-on-a-member"),
])
def test_an_aggregate_per_row_reads_the_row_through_its_own_filters(people, build, sql):
    m, dept, emp = people
    assert_matches_duckdb(m, build(emp.ref(), dept.ref(), emp.ref()), sql, "bag")


@pytest.mark.parametrize("projected", [False, True], ids=["sort-key-only", "sort-key-projected"])
def test_a_grouped_top_over_an_aggregate_keeps_the_top_groups_of_each_partition(people, projected):
    m, dept, emp = people
    e, d = emp.ref(), dept.ref()
    staff = count(e).per(d, e.grade)
    columns = [d.id, e.grade, staff.alias("n")] if projected else [d.id, e.grade]
    query = where(e.dept(d), top(1, desc(staff), e.grade).per(d)).select(*columns)
    sql = (f"SELECT id, grade{', n' if projected else ''} FROM (SELECT d.id, e.grade, count(*) AS n, row_number() "
           f"OVER (PARTITION BY d.id ORDER BY count(*) DESC, e.grade DESC NULLS LAST) AS rn FROM {_JOINED} "
           f"GROUP BY d.id, e.grade) WHERE rn = 1")
    assert_matches_duckdb(m, query, sql, "bag")
