"""A path from an optional partner (`b.dept.region`, `b.works_on.cost`) reaches the partner's own rows: filtered
or selected, it is outer-joined with the partner, so every employee stays, each once per row the partner's path
gives, the partner missing where none meets the condition. Each query against DuckDB's SQL for the same question,
with random writes between rounds.
"""

import pytest

from duckdb_answers import assert_answers_as_duckdb
from veldra_duckdb import ForeignKey, Integer, JoinTable, where

# A lead's row with its inherited members.
_LEADS = "(SELECT l.eid, le.sal, le.dept_id, le.boss_id FROM lead l JOIN emp le ON le.eid = l.eid)"


@pytest.fixture
def office(seeded_model):
    m, rng = seeded_model
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.region = m.Property(f"{dept} has {Integer:region}")
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.sal = m.Property(f"{emp} has {Integer:sal}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = m.Concept("Proj", identify_by={"pid": Integer})
    proj.cost = m.Property(f"{proj} has {Integer:cost}")
    proj.owner = m.Property(f"{proj} run by {dept:owner}", mapped_to=ForeignKey("owner_id"))
    emp.on_proj = m.Relationship(f"{emp} is on {proj}", mapped_to=JoinTable("on_proj", "emp_id", "proj_id"))
    lead = m.Concept("Lead", extends=[emp])
    emp.boss = m.Property(f"{emp} reports to {lead:boss}", mapped_to=ForeignKey("boss_id"))
    m.con.executemany("INSERT INTO dept (did, region) VALUES (?, ?)",
                      [(i, rng.choice([None, 1, 2, 2])) for i in range(1, 5)])
    m.con.executemany("INSERT INTO proj (pid, cost, owner_id) VALUES (?, ?, ?)",
                      [(i, rng.choice([None, 2, 5, 9]), rng.choice([None, 1, 2, 3, 4, 77])) for i in range(1, 6)])
    for i in range(1, 11):
        m.con.execute("INSERT INTO emp (eid, sal, dept_id, boss_id) VALUES (?, ?, ?, ?)",
                      [i, rng.choice([None, 1, 4, 8]), rng.choice([None, 1, 2, 3, 4, 99]),
                       rng.choice([None, 98, *range(1, 11)])])
    m.con.executemany("INSERT OR IGNORE INTO lead (eid) VALUES (?)", [(i,) for i in rng.sample(range(1, 11), 5)])
    for _ in range(14):
        m.con.execute("INSERT OR IGNORE INTO on_proj VALUES (?, ?)", [rng.randint(1, 11), rng.choice([1, 2, 3, 4, 5, 7])])
    return m, rng, dept, emp, proj, lead


def _change_tables(m, rng):
    kind = rng.choice(["sal", "boss", "region", "owner", "link", "lead"])
    if kind == "sal":
        m.con.execute("UPDATE emp SET sal = ? WHERE eid = ?", [rng.choice([None, 2, 8]), rng.randint(1, 10)])
    elif kind == "boss":
        m.con.execute("UPDATE emp SET boss_id = ? WHERE eid = ?", [rng.choice([None, 98, *range(1, 11)]),
                                                                    rng.randint(1, 10)])
    elif kind == "region":
        m.con.execute("UPDATE dept SET region = ? WHERE did = ?", [rng.choice([None, 1, 2]), rng.randint(1, 4)])
    elif kind == "owner":
        m.con.execute("UPDATE proj SET owner_id = ? WHERE pid = ?", [rng.choice([None, 1, 2, 77]), rng.randint(1, 5)])
    elif kind == "link":
        m.con.execute("INSERT OR IGNORE INTO on_proj VALUES (?, ?)", [rng.randint(1, 11), rng.randint(1, 7)])
    else:
        m.con.execute("INSERT OR IGNORE INTO lead (eid) VALUES (?)", [rng.randint(1, 10)])


_BOSS = "SELECT e.eid, x.eid{} FROM emp e LEFT JOIN ({}) x ON x.eid = e.boss_id"
_PROJECTS = "SELECT e.eid, x.pid FROM emp e LEFT JOIN ({}) x ON x.emp_id = e.eid"


@pytest.mark.parametrize(("build", "sql"), [
    pytest.param(lambda emp, e, b, p: where(emp.boss(e, b.optional()), b.dept.region == 2).select(e.eid, b.eid),
                 _BOSS.format("", f"SELECT b.eid FROM {_LEADS} b JOIN dept d ON d.did = b.dept_id WHERE d.region = 2"),
                 id="inherited-key-of-a-subtype"),
    pytest.param(lambda emp, e, b, p: where(emp.boss(e, b.optional()), b.boss.sal > 3).select(e.eid, b.eid),
                 _BOSS.format("", f"SELECT b.eid FROM {_LEADS} b JOIN {_LEADS} bb ON bb.eid = b.boss_id "
                                  "WHERE bb.sal > 3"),
                 id="a-subtype-reached-from-a-subtype"),
    pytest.param(lambda emp, e, b, p: where(emp.boss(e, b.optional()), b.on_proj.cost > 3).select(e.eid, b.eid),
                 _BOSS.format("", f"SELECT b.eid FROM {_LEADS} b JOIN on_proj w ON w.emp_id = b.eid "
                                  "JOIN proj q ON q.pid = w.proj_id WHERE q.cost > 3"),
                 id="through-a-join-table"),
    pytest.param(lambda emp, e, b, p: where(emp.boss(e, b.optional())).select(e.eid, b.eid, b.dept.region),
                 _BOSS.format(", x.region", f"SELECT b.eid, d.region FROM {_LEADS} b JOIN dept d ON d.did = b.dept_id"),
                 id="selected"),
    pytest.param(lambda emp, e, b, p: where(emp.on_proj(e, p.optional()), p.owner.region == 2).select(e.eid, p.pid),
                 _PROJECTS.format("SELECT w.emp_id, q.pid FROM on_proj w JOIN proj q ON q.pid = w.proj_id "
                                  "JOIN dept d ON d.did = q.owner_id WHERE d.region = 2"),
                 id="from-a-partner-through-a-join-table"),
])
def test_a_path_from_an_optional_partner_keeps_every_row(office, build, sql):
    m, rng, dept, emp, proj, lead = office
    for _ in range(5):
        assert_answers_as_duckdb(m, build(emp, emp.ref(), lead.ref(), proj.ref()), sql)
        _change_tables(m, rng)
