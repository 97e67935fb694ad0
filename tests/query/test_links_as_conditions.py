"""A link used as a condition matches only entities that exist, wherever a condition goes.

Employees link departments by a key column that may name a department (one that exists), none (a key left dangling
by a deleted or never stored department) or be missing. The bare member as a condition (`where(e.dept)`) is the check
`e.dept()`; a comparison with the link reads the linked department's key, missing where the key dangles. After random
writes, each condition form gives the rows of a hand-written DuckDB query over the same tables, in queries, in the
filters of aggregates, in requirements and in rule bodies.
"""

import random
import re

import pandas as pd
import pytest

from veldra_duckdb import ForeignKey, JoinTable, not_, not_sql, select, where
from veldra_duckdb.std.aggregates import count, exists, sum
from veldra_duckdb.types import Float, Integer, String

LINKED = "EXISTS (SELECT 1 FROM dept x WHERE x.id = {e}.dept_id)"
L, L2 = LINKED.format(e="e"), LINKED.format(e="e2")


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def staff(request, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    m.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    dept = m.Concept("Dept", identify_by={"id": Integer})
    dept.name = m.Property(f"{dept} is named {String:name}")
    emp = m.Concept("Emp", identify_by={"id": Integer})
    emp.salary = m.Property(f"{emp} earns {Float:salary}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    manager = m.Concept("Manager", extends=[emp])
    return m, dept, emp, manager


def _fill(m, rng):
    """Departments 1..4 (some), employees whose key names one, names a department never stored (5..7) or is
    missing, salaries some missing, and some managers."""
    for d in rng.sample(range(1, 5), rng.randint(1, 4)):
        m.con.execute("INSERT INTO dept (id, name) VALUES (?, ?)", [d, rng.choice(["a", "b", None])])
    employees = list(range(1, rng.randint(5, 9)))
    for e in employees:
        key = rng.choice([rng.randint(1, 4), rng.randint(5, 7), None])
        salary = rng.choice([None, float(rng.randint(1, 9))])
        m.con.execute("INSERT INTO emp (id, salary, dept_id) VALUES (?, ?, ?)", [e, salary, key])
    for e in rng.sample(employees, rng.randint(1, len(employees))):
        m.con.execute("INSERT INTO manager (id) VALUES (?)", [e])
    return employees


def _write(m, rng, employees):
    """One random write: a department closed or opened, an employee moved (possibly to no department)."""
    kind = rng.choice(["close", "open", "move", "move"])
    d = rng.randint(1, 7)
    if kind == "close":
        m.con.execute("DELETE FROM dept WHERE id = ?", [d])
    elif kind == "open":
        m.con.execute("INSERT INTO dept (id) SELECT ? WHERE ? NOT IN (SELECT id FROM dept)", [d, d])
    else:
        key = None if rng.random() < 0.25 else d
        m.con.execute("UPDATE emp SET dept_id = ? WHERE id = ?", [key, rng.choice(employees)])


# (name, query over (emp, second emp reference, manager, dept reference), the SQL it answers)
CASES = [
    ("bare", lambda e, e2, mg, d: where(e.dept).select(e.id),
     f"SELECT e.id FROM emp e WHERE {L}"),
    ("negated", lambda e, e2, mg, d: where(not_(e.dept)).select(e.id),
     f"SELECT e.id FROM emp e WHERE NOT {L}"),
    ("strictly negated", lambda e, e2, mg, d: where(not_sql(e.dept)).select(e.id),
     f"SELECT e.id FROM emp e WHERE NOT {L}"),
    ("or", lambda e, e2, mg, d: where(e.dept | (e.salary > 4)).select(e.id),
     f"SELECT e.id FROM emp e WHERE {L} OR e.salary > 4"),
    ("and", lambda e, e2, mg, d: where(e.dept & (e.salary > 2)).select(e.id),
     f"SELECT e.id FROM emp e WHERE {L} AND e.salary > 2"),
    ("negated and", lambda e, e2, mg, d: where(not_(e.dept, e.salary > 2)).select(e.id),
     f"SELECT e.id FROM emp e WHERE NOT {L} OR NOT (e.salary > 2)"),
    ("count where", lambda e, e2, mg, d: select(count(e).where(e.dept).alias("n")),
     f"SELECT count(*) FROM emp e WHERE {L}"),
    ("sum where", lambda e, e2, mg, d: select(sum(e.salary).where(e.dept).alias("s")),
     f"SELECT sum(e.salary) FROM emp e WHERE {L}"),
    ("count where not", lambda e, e2, mg, d: select(count(e).where(not_(e.dept)).alias("n")),
     f"SELECT count(*) FROM emp e WHERE NOT {L}"),
    ("filtered, count where", lambda e, e2, mg, d: where(e.id > 2).select(count(e).where(e.dept).alias("n")),
     f"SELECT count(*) FROM emp e WHERE e.id > 2 AND {L}"),
    ("filtered, count where called", lambda e, e2, mg, d: where(e.id > 2).select(count(e).where(e.dept())),
     f"SELECT count(*) FROM emp e WHERE e.id > 2 AND {L}"),
    ("filtered, sum where not", lambda e, e2, mg, d: where(e.salary > 1).select(
        sum(e.salary).where(not_(e.dept)).alias("s")), f"SELECT sum(e.salary) FROM emp e WHERE e.salary > 1 AND NOT {L}"),
    ("filtered, count where compared", lambda e, e2, mg, d: where(e.id > 1).select(
        count(e).where(e.dept == 2).alias("n")), f"SELECT count(*) FROM emp e WHERE e.id > 1 AND e.dept_id = 2 AND {L}"),
    ("filtered, count where not compared", lambda e, e2, mg, d: where(e.id > 1).select(
        count(e).where(not_(e.dept == 2)).alias("n")),
     f"SELECT count(*) FROM emp e WHERE e.id > 1 AND (NOT {L} OR e.dept_id <> 2)"),
    ("or a check", lambda e, e2, mg, d: where(e.dept | e.salary()).select(e.id),
     f"SELECT e.id FROM emp e WHERE {L} OR e.salary IS NOT NULL"),
    ("a check or", lambda e, e2, mg, d: where(e.salary() | e.dept).select(e.id),
     f"SELECT e.id FROM emp e WHERE {L} OR e.salary IS NOT NULL"),
    ("not, or a check", lambda e, e2, mg, d: where(not_(e.dept | e.salary())).select(e.id),
     f"SELECT e.id FROM emp e WHERE NOT {L} AND e.salary IS NULL"),
    ("count where or a check", lambda e, e2, mg, d: where(e.id > 1).select(
        count(e).where(e.dept | e.salary()).alias("n")),
     f"SELECT count(*) FROM emp e WHERE e.id > 1 AND ({L} OR e.salary IS NOT NULL)"),
    ("count where per employee", lambda e, e2, mg, d: where(e).select(
        e.id, count(e).where(e.dept).per(e).alias("n")),
     f"SELECT e.id, (SELECT count(*) FROM emp e2 WHERE e2.id = e.id AND {L2}) FROM emp e"),
    ("count where called per employee", lambda e, e2, mg, d: select(e.id, count(e).where(e.dept()).per(e)),
     f"SELECT e.id, (SELECT count(*) FROM emp e2 WHERE e2.id = e.id AND {L2}) FROM emp e"),
    ("count where not per employee", lambda e, e2, mg, d: select(
        e.id, count(e).where(not_(e.dept)).per(e).alias("n")),
     f"SELECT e.id, (SELECT count(*) FROM emp e2 WHERE e2.id = e.id AND NOT {L2}) FROM emp e"),
    ("count where or a check per employee", lambda e, e2, mg, d: select(
        e.id, count(e).where(e.dept | e.salary()).per(e).alias("n")),
     f"SELECT e.id, (SELECT count(*) FROM emp e2 WHERE e2.id = e.id AND ({L2} OR e2.salary IS NOT NULL)) FROM emp e"),
    ("count where per department", lambda e, e2, mg, d: where(e.dept == d).select(
        d.id, count(e).where(e.salary > 4).per(d).alias("n")),
     "SELECT x.id, (SELECT count(*) FROM emp e2 WHERE e2.dept_id = x.id AND e2.salary > 4) FROM dept x "
     "WHERE EXISTS (SELECT 1 FROM emp e WHERE e.dept_id = x.id)"),
    ("count where no salary per department", lambda e, e2, mg, d: where(e.dept == d).select(
        d.id, count(e).where(not_(e.salary())).per(d).alias("n")),
     "SELECT x.id, (SELECT count(*) FROM emp e2 WHERE e2.dept_id = x.id AND e2.salary IS NULL) FROM dept x "
     "WHERE EXISTS (SELECT 1 FROM emp e WHERE e.dept_id = x.id)"),
    ("a check or a check selected", lambda e, e2, mg, d: select(e.id, (e.dept() | e.salary()).alias("t")),
     f"SELECT e.id, {L} OR e.salary IS NOT NULL FROM emp e"),
    ("a check or a check selected unnamed", lambda e, e2, mg, d: select(e.id, e.dept() | e.salary()),
     f"SELECT e.id, {L} OR e.salary IS NOT NULL FROM emp e"),
    ("a link or a check selected beside a value", lambda e, e2, mg, d: select(
        e.salary, (e.dept | e.salary()).alias("t")), f"SELECT e.salary, {L} OR e.salary IS NOT NULL FROM emp e"),
    ("a check selected beside a value", lambda e, e2, mg, d: select(e.salary, e.dept().alias("t")),
     f"SELECT e.salary, {L} FROM emp e"),
    ("a default of the stored key", lambda e, e2, mg, d: select(e.id, (e.dept | 0).alias("x")),
     "SELECT e.id, coalesce(e.dept_id, 0) FROM emp e"),
    ("subtype", lambda e, e2, mg, d: where(mg.dept).select(mg.id),
     f"SELECT e.id FROM emp e JOIN manager USING (id) WHERE {L}"),
    ("subtype negated", lambda e, e2, mg, d: where(not_(mg.dept)).select(mg.id),
     f"SELECT e.id FROM emp e JOIN manager USING (id) WHERE NOT {L}"),
    ("exists where", lambda e, e2, mg, d: where(exists(e2).where(e2.dept, e2.salary > e.salary)).select(e.id),
     f"SELECT e.id FROM emp e WHERE EXISTS (SELECT 1 FROM emp e2 WHERE {L2} AND e2.salary > e.salary)"),
    ("same department", lambda e, e2, mg, d: where(e.dept == e2.dept, e.id < e2.id).select(e.id, e2.id),
     f"SELECT e.id, e2.id FROM emp e, emp e2 WHERE e.dept_id = e2.dept_id AND {L} AND e.id < e2.id"),
    ("other department", lambda e, e2, mg, d: where(e.dept != e2.dept, e.id < e2.id).select(e.id, e2.id),
     f"SELECT e.id, e2.id FROM emp e, emp e2 WHERE e.dept_id <> e2.dept_id AND {L} AND {L2} AND e.id < e2.id"),
    ("not the same department", lambda e, e2, mg, d: where(not_(e.dept == e2.dept), e.id < e2.id).select(e.id, e2.id),
     f"SELECT e.id, e2.id FROM emp e, emp e2 WHERE e.id < e2.id AND "
     f"(NOT {L} OR ({L2} AND e.dept_id <> e2.dept_id))"),
    ("a colleague", lambda e, e2, mg, d: where(exists(e2).where(e2.dept == e.dept, e2.id != e.id)).select(e.id),
     f"SELECT e.id FROM emp e WHERE {L} AND EXISTS (SELECT 1 FROM emp e2 WHERE e2.dept_id = e.dept_id "
     f"AND e2.id <> e.id)"),
    ("a department", lambda e, e2, mg, d: where(e.dept == d).select(e.id, d.id),
     "SELECT e.id, x.id FROM emp e JOIN dept x ON x.id = e.dept_id"),
    ("not that department", lambda e, e2, mg, d: where(e.dept != d).select(e.id, d.id),
     f"SELECT e.id, x.id FROM emp e, dept x WHERE e.dept_id <> x.id AND {L}"),
    ("not equal to that department", lambda e, e2, mg, d: where(not_(e.dept == d)).select(e.id, d.id),
     f"SELECT e.id, x.id FROM emp e, dept x WHERE NOT {L} OR e.dept_id <> x.id"),
    ("strictly not that department", lambda e, e2, mg, d: where(not_sql(e.dept == d)).select(e.id, d.id),
     f"SELECT e.id, x.id FROM emp e, dept x WHERE e.dept_id <> x.id AND {L}"),
    ("a stored key", lambda e, e2, mg, d: where(e.dept == 2).select(e.id),
     f"SELECT e.id FROM emp e WHERE e.dept_id = 2 AND {L}"),
    ("a dangling key", lambda e, e2, mg, d: where(e.dept == 6).select(e.id),
     f"SELECT e.id FROM emp e WHERE e.dept_id = 6 AND {L}"),
    ("another key", lambda e, e2, mg, d: where(e.dept != 2).select(e.id),
     f"SELECT e.id FROM emp e WHERE e.dept_id <> 2 AND {L}"),
    ("not a key", lambda e, e2, mg, d: where(not_(e.dept == 2)).select(e.id),
     f"SELECT e.id FROM emp e WHERE NOT {L} OR e.dept_id <> 2"),
    ("not another key", lambda e, e2, mg, d: where(not_(e.dept != 2)).select(e.id),
     f"SELECT e.id FROM emp e WHERE e.dept_id = 2 AND {L}"),
    ("keys among", lambda e, e2, mg, d: where(e.dept.isin([1, 6])).select(e.id),
     f"SELECT e.id FROM emp e WHERE e.dept_id IN (1, 6) AND {L}"),
    ("keys not among", lambda e, e2, mg, d: where(not_(e.dept.isin([1, 6]))).select(e.id),
     f"SELECT e.id FROM emp e WHERE NOT {L} OR e.dept_id NOT IN (1, 6)"),
    ("a path", lambda e, e2, mg, d: where(e.dept.name).select(e.id),
     "SELECT e.id FROM emp e JOIN dept x ON x.id = e.dept_id WHERE x.name IS NOT NULL"),
    ("selected, the stored key", lambda e, e2, mg, d: select(e.id, e.dept),
     "SELECT e.id, e.dept_id FROM emp e"),
]


def _plain(value):
    if pd.isna(value):
        return None
    return value.item() if hasattr(value, "item") else value


def _rows(frame):
    return sorted((tuple(_plain(v) for v in row) for row in frame.itertuples(index=False)), key=repr)


@pytest.mark.parametrize("seed", range(4))
def test_link_conditions_match_existing_departments_only(staff, seed):
    m, dept, emp, manager = staff
    rng = random.Random(seed)
    employees = _fill(m, rng)
    e, e2, d = emp.ref("e"), emp.ref("e2"), dept.ref("d")
    for step in range(4):
        for name, build, sql in CASES:
            want = sorted((tuple(r) for r in m.con.execute(sql).fetchall()), key=repr)
            query = build(e, e2, manager, d)
            assert _rows(query.to_df()) == want, (step, name)
            assert sorted(m.con.execute(query.to_sql()).fetchall(), key=repr) == want, (step, name, "to_sql")
        _write(m, rng, employees)


def _violation(model):
    """The number of offending rows the check reports, or 0 when every requirement holds."""
    try:
        model.check_requirements()
    except ValueError as exc:
        found = re.search(r"violated by (\d+) rows?", str(exc))
        assert found is not None, str(exc)
        return int(found.group(1))
    return 0


# (form, the requirement stated on the model, the SQL condition of its offenders)
REQUIREMENTS = [
    ("bare", lambda m, emp, manager: m.require(emp.dept, name="placed"), f"NOT {L}"),
    ("check", lambda m, emp, manager: m.require(emp.dept(), name="placed"), f"NOT {L}"),
    ("scoped bare", lambda m, emp, manager: m.where(emp.salary > 3).require(emp.dept, name="placed"),
     f"NOT {L} AND e.salary > 3"),
    ("subtype", lambda m, emp, manager: m.require(manager.dept, name="placed"),
     f"NOT {L} AND e.id IN (SELECT id FROM manager)"),
    ("a value's check", lambda m, emp, manager: m.require(emp.salary(), name="paid"), "e.salary IS NULL"),
]


@pytest.mark.parametrize("form,state,offends", REQUIREMENTS, ids=[r[0] for r in REQUIREMENTS])
@pytest.mark.parametrize("seed", range(3))
def test_a_required_link_is_violated_by_every_employee_without_a_department(staff, seed, form, state, offends):
    m, dept, emp, manager = staff
    rng = random.Random(seed)
    employees = _fill(m, rng)
    state(m, emp, manager)
    for _ in range(4):
        want = m.con.execute(f"SELECT count(*) FROM emp e WHERE {offends}").fetchone()[0]
        assert _violation(m) == want
        _write(m, rng, employees)


# (name, the body's conditions over (emp, second emp reference), the SQL of the employees the rule derives)
RULES = [
    ("bare", lambda e, e2: [e.dept], f"SELECT e.id FROM emp e WHERE {L}"),
    ("negated", lambda e, e2: [not_(e.dept)], f"SELECT e.id FROM emp e WHERE NOT {L}"),
    ("or", lambda e, e2: [e.dept | (e.salary > 4)], f"SELECT e.id FROM emp e WHERE {L} OR e.salary > 4"),
    ("or a check", lambda e, e2: [e.dept | e.salary()], f"SELECT e.id FROM emp e WHERE {L} OR e.salary IS NOT NULL"),
    ("same department", lambda e, e2: [e.dept == e2.dept, e.id != e2.id],
     f"SELECT DISTINCT e.id FROM emp e, emp e2 WHERE e.dept_id = e2.dept_id AND {L} AND e.id <> e2.id"),
]


@pytest.mark.parametrize("name,body,sql", RULES, ids=[r[0] for r in RULES])
@pytest.mark.parametrize("seed", range(2))
def test_a_rule_body_reads_links_to_existing_departments(staff, seed, name, body, sql):
    m, dept, emp, manager = staff
    rng = random.Random(seed)
    employees = _fill(m, rng)
    derived = m.Concept("Derived", extends=[emp])
    e, e2 = emp.ref("e"), emp.ref("e2")
    m.where(*body(e, e2)).define(derived(e))
    for _ in range(4):
        want = sorted((tuple(r) for r in m.con.execute(sql).fetchall()), key=repr)
        assert _rows(where(derived).select(derived.id).to_df()) == want
        _write(m, rng, employees)


# Rules whose head counts an employee's rows meeting a condition on its link: (name, the count over the employee
# reference `e`, the SQL of each employee's count over the employee `e2`).
COUNT_RULES = [
    ("linked", lambda e: count(e).where(e.dept).per(e), L2),
    ("linked, called", lambda e: count(e).where(e.dept()).per(e), L2),
    ("not linked", lambda e: count(e).where(not_(e.dept)).per(e), f"NOT {L2}"),
    ("linked or paid", lambda e: count(e).where(e.dept | e.salary()).per(e), f"({L2} OR e2.salary IS NOT NULL)"),
]


@pytest.mark.parametrize("name,counted,sql", COUNT_RULES, ids=[r[0] for r in COUNT_RULES])
@pytest.mark.parametrize("seed", range(2))
def test_a_rule_counts_zero_for_an_employee_its_condition_drops(staff, seed, name, counted, sql):
    m, dept, emp, manager = staff
    rng = random.Random(seed)
    employees = _fill(m, rng)
    w = m.Concept("W", identify_by={"id": Integer})
    w.n = m.Property(f"{w} has n {Integer:n}")
    e = emp.ref("e")
    m.where(e).define(w.new(id=e.id, n=counted(e)))
    for _ in range(4):
        want = sorted((tuple(r) for r in m.con.execute(
            f"SELECT e.id, (SELECT count(*) FROM emp e2 WHERE e2.id = e.id AND {sql}) FROM emp e").fetchall()),
            key=repr)
        assert _rows(where(w).select(w.id, w.n).to_df()) == want
        _write(m, rng, employees)


LIKED = "EXISTS (SELECT 1 FROM likes l JOIN dept x ON x.id = l.d WHERE l.e = e.id)"


@pytest.mark.parametrize("seed", range(3))
def test_a_bridge_link_as_a_condition_counts_each_employee_once(staff, seed):
    m, dept, emp, manager = staff
    emp.likes = m.Relationship(f"{emp} likes {dept}", mapped_to=JoinTable("likes", "e", "d"))
    rng = random.Random(seed)
    employees = _fill(m, rng)
    for e in employees:
        for d in rng.sample(range(1, 8), rng.randint(0, 3)):
            m.con.execute("INSERT INTO likes VALUES (?, ?)", [e, d])
    e = emp.ref("e")
    cases = [
        (where(e.likes).select(e.id), f"SELECT e.id FROM emp e WHERE {LIKED}"),
        (where(not_(e.likes)).select(e.id), f"SELECT e.id FROM emp e WHERE NOT {LIKED}"),
        (select(count(e).where(e.likes).alias("n")), f"SELECT count(*) FROM emp e WHERE {LIKED}"),
    ]
    for _ in range(3):
        for query, sql in cases:
            assert _rows(query.to_df()) == sorted((tuple(r) for r in m.con.execute(sql).fetchall()), key=repr), sql
        _write(m, rng, employees)


# A link kept off its source's row: in a link table of its own, or in the bridge a plain relationship keeps.
# (name, the mapping, the table, its employee column, its department column)
LIKES_STORAGE = [
    ("link table", lambda: JoinTable("likes", "e", "d"), "likes", "e", "d"),
    ("bridge", lambda: None, "rel_emp_likes_dept", "source_id", "target_id"),
]


def _liked(storage, e, condition=""):
    """SQL: employee ``e`` likes an existing department x meeting ``condition``."""
    _, _, table, source, target = storage
    return (f"EXISTS (SELECT 1 FROM {table} l JOIN dept x ON x.id = l.{target} WHERE l.{source} = {e}.id "
            f"{condition})")


def _liked_by(storage, e, condition=""):
    """SQL: employee ``e`` likes an existing department x2 meeting ``condition`` (which may read x)."""
    _, _, table, source, target = storage
    return (f"EXISTS (SELECT 1 FROM {table} l2 JOIN dept x2 ON x2.id = l2.{target} WHERE l2.{source} = {e}.id "
            f"{condition})")


# (name, query over (emp, second emp reference, dept reference), the SQL it answers given the storage)
LIKED_CASES = [
    ("a liked key", lambda e, e2, d: where(e.likes == 2).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id = 2')}"),
    ("a dangling liked key", lambda e, e2, d: where(e.likes == 6).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id = 6')}"),
    ("another liked key", lambda e, e2, d: where(e.likes != 2).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id <> 2')}"),
    ("a liked key above", lambda e, e2, d: where(e.likes > 2).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id > 2')}"),
    ("liked keys among", lambda e, e2, d: where(e.likes.isin([1, 6])).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id IN (1, 6)')}"),
    ("not a liked key", lambda e, e2, d: where(not_(e.likes == 2)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE NOT {_liked(s, 'e', 'AND x.id = 2')}"),
    ("not a dangling liked key", lambda e, e2, d: where(not_(e.likes == 6)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE NOT {_liked(s, 'e', 'AND x.id = 6')}"),
    ("not another liked key", lambda e, e2, d: where(not_(e.likes != 2)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e')} AND NOT {_liked(s, 'e', 'AND x.id <> 2')}"),
    ("strictly not a liked key", lambda e, e2, d: where(not_sql(e.likes == 2)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e')} AND NOT {_liked(s, 'e', 'AND x.id = 2')}"),
    ("liked keys not among", lambda e, e2, d: where(not_(e.likes.isin([1, 6]))).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE NOT {_liked(s, 'e', 'AND x.id IN (1, 6)')}"),
    ("a liked key or a salary", lambda e, e2, d: where((e.likes == 3) | (e.salary > 4)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id = 3')} OR e.salary > 4"),
    ("not a liked key and a salary", lambda e, e2, d: where(not_((e.likes == 3) & (e.salary > 4))).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE NOT {_liked(s, 'e', 'AND x.id = 3')} OR NOT (e.salary > 4)"),
    ("a liked salary", lambda e, e2, d: where(e.likes == e.salary).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id = e.salary')}"),
    ("not a liked salary", lambda e, e2, d: where(not_(e.likes == e.salary)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE NOT {_liked(s, 'e', 'AND x.id = e.salary')} "
               f"AND (e.salary IS NOT NULL OR NOT {_liked(s, 'e')})"),
    ("a liked department", lambda e, e2, d: where(e.likes == d).select(e.id, d.id),
     lambda s: f"SELECT e.id, y.id FROM emp e, dept y WHERE {_liked(s, 'e', 'AND x.id = y.id')}"),
    ("another department", lambda e, e2, d: where(e.likes != d).select(e.id, d.id),
     lambda s: f"SELECT e.id, y.id FROM emp e, dept y WHERE {_liked(s, 'e', 'AND x.id <> y.id')}"),
    ("not a liked department", lambda e, e2, d: where(not_(e.likes == d)).select(e.id, d.id),
     lambda s: f"SELECT e.id, y.id FROM emp e, dept y WHERE NOT {_liked(s, 'e', 'AND x.id = y.id')}"),
    ("strictly not a liked department", lambda e, e2, d: where(not_sql(e.likes == d)).select(e.id, d.id),
     lambda s: f"SELECT e.id, y.id FROM emp e, dept y WHERE {_liked(s, 'e')} "
               f"AND NOT {_liked(s, 'e', 'AND x.id = y.id')}"),
    ("not a liked department and a salary",
     lambda e, e2, d: where(not_((e.likes == d) & (e.salary > 4))).select(e.id, d.id),
     lambda s: f"SELECT e.id, y.id FROM emp e, dept y WHERE NOT {_liked(s, 'e', 'AND x.id = y.id')} "
               f"OR NOT (e.salary > 4)"),
    ("likes the own department", lambda e, e2, d: where(e.likes == e.dept).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id = e.dept_id')}"),
    ("not the own department", lambda e, e2, d: where(not_(e.likes == e.dept)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE NOT {_liked(s, 'e', 'AND x.id = e.dept_id')} "
               f"AND ({L} OR NOT {_liked(s, 'e')})"),
    ("a shared liking", lambda e, e2, d: where(e.likes == e2.likes, e.id < e2.id).select(e.id, e2.id),
     lambda s: f"SELECT e.id, e2.id FROM emp e, emp e2 WHERE e.id < e2.id "
               f"AND {_liked(s, 'e', 'AND ' + _liked_by(s, 'e2', 'AND x2.id = x.id'))}"),
    ("different likings", lambda e, e2, d: where(e.likes != e2.likes, e.id < e2.id).select(e.id, e2.id),
     lambda s: f"SELECT e.id, e2.id FROM emp e, emp e2 WHERE e.id < e2.id "
               f"AND {_liked(s, 'e', 'AND ' + _liked_by(s, 'e2', 'AND x2.id <> x.id'))}"),
    ("no shared liking", lambda e, e2, d: where(not_(e.likes == e2.likes), e.id < e2.id).select(e.id, e2.id),
     lambda s: f"SELECT e.id, e2.id FROM emp e, emp e2 WHERE e.id < e2.id "
               f"AND NOT {_liked(s, 'e', 'AND ' + _liked_by(s, 'e2', 'AND x2.id = x.id'))} "
               f"AND ({_liked_by(s, 'e2')} OR NOT {_liked(s, 'e')})"),
    ("count where", lambda e, e2, d: select(count(e).where(e.likes == 2).alias("n")),
     lambda s: f"SELECT count(*) FROM emp e WHERE {_liked(s, 'e', 'AND x.id = 2')}"),
    ("count where dangling", lambda e, e2, d: select(count(e).where(e.likes == 6).alias("n")),
     lambda s: f"SELECT count(*) FROM emp e WHERE {_liked(s, 'e', 'AND x.id = 6')}"),
    ("sum where not", lambda e, e2, d: select(sum(e.salary).where(not_(e.likes == 2)).alias("s")),
     lambda s: f"SELECT sum(e.salary) FROM emp e WHERE NOT {_liked(s, 'e', 'AND x.id = 2')}"),
    ("exists where", lambda e, e2, d: where(exists(e2).where(e2.likes == 2, e2.id != e.id)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE EXISTS (SELECT 1 FROM emp e2 WHERE e2.id <> e.id "
               f"AND {_liked(s, 'e2', 'AND x.id = 2')})"),
    ("exists where dangling", lambda e, e2, d: where(exists(e2).where(e2.likes == 6)).select(e.id),
     lambda s: f"SELECT e.id FROM emp e WHERE EXISTS (SELECT 1 FROM emp e2 "
               f"WHERE {_liked(s, 'e2', 'AND x.id = 6')})"),
]


def _with_likes(m, dept, emp, storage, rng, employees):
    """Declare `emp.likes` in ``storage`` and store some likes per employee, some naming no department (5..7)."""
    _, mapping, table, source, target = storage
    emp.likes = m.Relationship(f"{emp} likes {dept}", mapped_to=mapping())
    for e in employees:
        for d in rng.sample(range(1, 8), rng.randint(0, 3)):
            m.con.execute(f"INSERT INTO {table} ({source}, {target}) VALUES (?, ?)", [e, d])


@pytest.mark.parametrize("storage", LIKES_STORAGE, ids=[s[0] for s in LIKES_STORAGE])
@pytest.mark.parametrize("seed", range(3))
def test_compared_likes_read_existing_departments_only(staff, seed, storage):
    m, dept, emp, manager = staff
    rng = random.Random(seed)
    employees = _fill(m, rng)
    _with_likes(m, dept, emp, storage, rng, employees)
    e, e2, d = emp.ref("e"), emp.ref("e2"), dept.ref("d")
    for step in range(3):
        for name, build, sql in LIKED_CASES:
            want = sorted((tuple(r) for r in m.con.execute(sql(storage)).fetchall()), key=repr)
            query = build(e, e2, d)
            assert _rows(query.to_df()) == want, (step, name)
            assert sorted(m.con.execute(query.to_sql()).fetchall(), key=repr) == want, (step, name, "to_sql")
        _write(m, rng, employees)


# (form, the requirement over (model, emp), the SQL condition of its offenders given the storage)
LIKED_REQUIREMENTS = [
    ("no liked key", lambda m, emp: m.require(not_(emp.likes == 2), name="no2"),
     lambda s: _liked(s, "e", "AND x.id = 2")),
    ("no dangling liked key", lambda m, emp: m.require(not_(emp.likes == 6), name="no6"),
     lambda s: _liked(s, "e", "AND x.id = 6")),
    ("only liked keys below", lambda m, emp: m.require(emp.likes < 3, name="low"),
     lambda s: f"{_liked(s, 'e')} AND NOT {_liked(s, 'e', 'AND x.id < 3')}"),
]


@pytest.mark.parametrize("form,state,offends", LIKED_REQUIREMENTS, ids=[r[0] for r in LIKED_REQUIREMENTS])
@pytest.mark.parametrize("storage", LIKES_STORAGE, ids=[s[0] for s in LIKES_STORAGE])
@pytest.mark.parametrize("seed", range(2))
def test_a_requirement_on_compared_likes_reads_existing_departments(staff, seed, storage, form, state, offends):
    m, dept, emp, manager = staff
    rng = random.Random(seed)
    employees = _fill(m, rng)
    _with_likes(m, dept, emp, storage, rng, employees)
    state(m, emp)
    for _ in range(3):
        want = m.con.execute(f"SELECT count(*) FROM emp e WHERE {offends(storage)}").fetchone()[0]
        assert _violation(m) == want
        _write(m, rng, employees)


# (name, the body's conditions over (emp, second emp reference), the SQL of the employees derived given the storage)
LIKED_RULES = [
    ("a liked key", lambda e, e2: [e.likes == 2],
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id = 2')}"),
    ("a dangling liked key", lambda e, e2: [e.likes == 6],
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id = 6')}"),
    ("not a liked key", lambda e, e2: [not_(e.likes == 2)],
     lambda s: f"SELECT e.id FROM emp e WHERE NOT {_liked(s, 'e', 'AND x.id = 2')}"),
    ("another liked key", lambda e, e2: [e.likes != 2],
     lambda s: f"SELECT e.id FROM emp e WHERE {_liked(s, 'e', 'AND x.id <> 2')}"),
    ("a shared liking", lambda e, e2: [e.likes == e2.likes, e.id != e2.id],
     lambda s: f"SELECT DISTINCT e.id FROM emp e, emp e2 WHERE e.id <> e2.id "
               f"AND {_liked(s, 'e', 'AND ' + _liked_by(s, 'e2', 'AND x2.id = x.id'))}"),
]


@pytest.mark.parametrize("name,body,sql", LIKED_RULES, ids=[r[0] for r in LIKED_RULES])
@pytest.mark.parametrize("storage", LIKES_STORAGE, ids=[s[0] for s in LIKES_STORAGE])
@pytest.mark.parametrize("seed", range(2))
def test_a_rule_body_compares_likes_of_existing_departments(staff, seed, storage, name, body, sql):
    m, dept, emp, manager = staff
    rng = random.Random(seed)
    employees = _fill(m, rng)
    _with_likes(m, dept, emp, storage, rng, employees)
    derived = m.Concept("Derived", extends=[emp])
    e, e2 = emp.ref("e"), emp.ref("e2")
    m.where(*body(e, e2)).define(derived(e))
    for _ in range(3):
        want = sorted((tuple(r) for r in m.con.execute(sql(storage)).fetchall()), key=repr)
        assert _rows(where(derived).select(derived.id).to_df()) == want
        _write(m, rng, employees)
