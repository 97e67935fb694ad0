"""A filter comparing each row with an aggregate over all the rows (`e.salary != min(e.salary)`), run between many
small writes: every answer is DuckDB's, written apart with a scalar subquery, and no statement fails. Beside it, the
aggregates per department are computed over the rows it keeps, one row per department.

DuckDB 1.5 can fail on the window over all rows such a filter used to be written as (QUALIFY ... min(...) OVER ()),
rarely and only after inserts, with an internal error that invalidates the database; the loop runs in a child process
whose address space is capped, as its memory grows with the rows it writes.
"""

import os
import subprocess
import sys
import textwrap

_SCRIPT = r"""
import random, resource, sys
resource.setrlimit(resource.RLIMIT_AS, (12 << 30, 12 << 30))
from veldra_duckdb import ForeignKey, Model, avg, count, min, sum, where
from veldra_duckdb.std.aggregates import desc, top
from veldra_duckdb.types import Float, Integer, String

rng = random.Random(int(sys.argv[1]))
m = Model()
m.con.execute("SET threads = 4")
dept = m.Concept("Dept", identify_by={"did": Integer})
dept.dname = m.Property(f"{dept} has {String:dname}")
emp = m.Concept("Emp", identify_by={"eid": Integer})
emp.salary = m.Property(f"{emp} has {Float:salary}")
emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
m.con.execute("INSERT INTO dept SELECT i, 'd' || i FROM range(1, 6) t(i)")
e, d = emp.ref(), dept.ref()
rows = "FROM emp e JOIN dept d ON e.dept_id = d.did"
cases = [
    (where(e.dept == d, e.salary != min(e.salary)).select(e.eid, e.salary),
     f"SELECT e.eid, e.salary {rows} WHERE e.salary <> (SELECT min(e.salary) {rows})"),
    (where(e.dept == d, e.salary > avg(e.salary)).select(d.dname, e.salary),
     f"SELECT d.dname, e.salary {rows} WHERE e.salary > (SELECT avg(e.salary) {rows})"),
    (where(e.dept == d, e.salary != min(e.salary)).select(d.dname, count(e).per(d), sum(e.salary).per(d)),
     f"SELECT d.dname, count(*), sum(e.salary) {rows} WHERE e.salary <> (SELECT min(e.salary) {rows}) "
     f"GROUP BY d.did, d.dname"),
    (where(e.dept == d, top(1, desc(e.salary)).per(d), e.salary != min(e.salary)).select(d.dname, e.salary),
     f"SELECT dname, salary FROM (SELECT d.did, d.dname, unnest(list(e.salary ORDER BY e.salary DESC NULLS LAST)[1:1]) "
     f"AS salary {rows} GROUP BY d.did, d.dname) WHERE salary <> (SELECT min(e.salary) {rows})"),
]

def normal(found):
    return sorted((tuple(None if v != v else v for v in row) for row in found), key=repr)

next_id = 1
for step in range(int(sys.argv[2])):
    count = rng.choice([1, 2, 5, 40])
    values = ", ".join(
        "(%d, %s, %s)" % (next_id + k, rng.choice(["NULL", str(rng.randint(0, 9))]), rng.choice(["NULL", "1", "2", "3", "7"]))
        for k in range(count))
    next_id += count
    m.con.execute("INSERT INTO emp VALUES " + values)
    if rng.random() < 0.1:
        m.con.execute("DELETE FROM emp WHERE eid % 5 = ?", [rng.randint(0, 4)])
    for query, sql in cases:
        want = normal(m.con.execute(sql).fetchall())
        assert normal(query.to_df().itertuples(index=False)) == want, (step, sql)
        assert normal(m.con.execute(query.to_sql()).fetchall()) == want, (step, sql)
print("ok")
"""


def test_whole_comparisons_between_many_inserts_are_duckdbs_answer():
    source = os.path.join(os.path.dirname(__file__), "..", "..", "src")
    env = dict(os.environ, PYTHONPATH=os.path.abspath(source))
    env.pop("VESK_DB_PATH", None)
    for seed in (1, 2):
        child = subprocess.run([sys.executable, "-c", textwrap.dedent(_SCRIPT), str(seed), "100"],
                               capture_output=True, text=True, timeout=600, env=env)
        assert child.returncode == 0, child.stderr[-3000:]
        assert child.stdout.strip().endswith("ok")
