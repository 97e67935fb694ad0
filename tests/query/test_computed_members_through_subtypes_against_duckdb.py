"""A member computed by a define without conditions, read through a subtype that keeps its own rows and through a
view subtype, against DuckDB's SQL over the parent's table.

Employees have a salary (missing values included) and a monthly pay that a define computes from it; leads extend
employees in a table of their own, and seniors extend employees as a view of the employees paid over 20. Each query
reads the monthly pay through a lead or a senior (selected, compared, tested for presence, aggregated); random writes
(employees inserted, deleted and given new salaries, leads added) change the tables between queries, and every
DELETE of employees is followed by the leads' rows and, through its query, by the view.
"""

import pytest

from duckdb_answers import assert_answers_as_duckdb
from veldra_duckdb import Float, Integer, where
from veldra_duckdb.std.aggregates import count, sum

_OWN_ROWS = {"Lead": "lead s JOIN emp e ON e.eid = s.eid", "Senior": "emp e WHERE e.sal > 20"}


@pytest.fixture
def payroll(seeded_model):
    m, rng = seeded_model
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.sal = m.Property(f"{emp} has {Integer:sal}")
    emp.monthly = m.Property(f"{emp} earns {Float:monthly} a month")
    m.define(emp.monthly(emp.sal / 12))
    lead = m.Concept("Lead", extends=[emp])
    lead.level = m.Property(f"{lead} has {Integer:level}")
    senior = m.Concept("Senior", extends=[emp])
    x = emp.ref()
    m.define(senior, m.where(x.sal > 20).select(x.eid.alias("eid")))
    m.con.executemany("INSERT INTO emp (eid, sal) VALUES (?, ?)",
                      [(i, rng.choice([None, 6, 24, 36, 60])) for i in range(1, 11)])
    m.con.executemany("INSERT INTO lead VALUES (?, ?)", [(i, rng.choice([None, 1, 2])) for i in rng.sample(range(1, 11), 4)])
    return m, rng, {"Lead": lead, "Senior": senior}


def _change_tables(m, rng, next_id):
    kind = rng.choice(["insert", "delete", "update", "lead"])
    if kind == "insert":
        m.con.execute("INSERT INTO emp (eid, sal) VALUES (?, ?)", [next_id, rng.choice([None, 12, 48])])
    elif kind == "delete":
        m.con.execute("DELETE FROM emp WHERE eid = ?", [rng.randint(1, next_id)])
    elif kind == "update":
        m.con.execute("UPDATE emp SET sal = ? WHERE eid = ?", [rng.choice([None, 3, 30]), rng.randint(1, next_id)])
    else:
        m.con.execute("INSERT OR IGNORE INTO lead (eid, level) SELECT eid, 1 FROM emp WHERE eid = ?",
                      [rng.randint(1, next_id)])


def _case(rng, subtype, name):
    s, t = subtype.ref(), rng.choice([1, 2, 3])
    rows = _OWN_ROWS[name]
    where_or_and = " AND " if "WHERE" in rows else " WHERE "
    shape = rng.choice(["select", "compare", "present", "aggregate"])
    if shape == "select":
        return where(s).select(s.eid, s.monthly), f"SELECT e.eid, e.sal / 12 FROM {rows}"
    if shape == "compare":
        return (where(s.monthly > t).select(s.eid, s.monthly),
                f"SELECT e.eid, e.sal / 12 FROM {rows}{where_or_and}e.sal / 12 > {t}")
    if shape == "present":
        return where(s.monthly()).select(s.eid), f"SELECT e.eid FROM {rows}{where_or_and}e.sal IS NOT NULL"
    return (where(s).select(sum(s.monthly).alias("total"), count(s).alias("n")),
            f"SELECT sum(e.sal / 12), count(*) FROM {rows}")


def test_a_computed_member_reads_through_subtypes_as_duckdb(payroll):
    m, rng, subtypes = payroll
    for step in range(24):
        name = rng.choice(sorted(subtypes))
        query, sql = _case(rng, subtypes[name], name)
        assert_answers_as_duckdb(m, query, sql)
        _change_tables(m, rng, 11 + step)
