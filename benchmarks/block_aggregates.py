"""Grouped aggregates over concepts related only through their key, against the same question in DuckDB SQL.

Run: .venv/bin/python benchmarks/block_aggregates.py [rows]   (default 1,000,000 employees and as many projects)
Each library run compiles one sub-query per block (served by the plan cache after the first), joins them in one
statement and fetches the frame; the hand-written SQL aggregates each table on its own and full-joins the results
(reading the department's name afterwards where the query selects it).

Where the time of "count of employees and of projects per department name" goes (1,000,000 rows, medians of 41-61
runs taking the library, its own `to_sql()` text run directly and the hand-written SQL in turn, load 36-42 on 15
cores): each block already groups its table by its foreign key before the one join to the departments. Before, the
statement ran 1.07-1.28x the hand-written SQL (each block counted `count(eid)`, reading the key column, where the SQL
counts rows), and 5.7-8.4 ms per run went to compiling the three block queries again (served by the plan cache, but
each computing its plan-cache key) beside the settle and requirement checks: 20.1-25.0 ms against 11.5-15.5 ms,
1.57-1.80x. Now the split statement is kept in the plan cache under the query's own key, and a count of entities
over one table whose primary key is the concept's key reads count(*): the statement runs 0.97-1.07x the SQL and 3.2-
5.2 ms remain per run (the query's plan-cache key, about 2 ms of it, the shape analysis, the checks): 17.4-19.8 ms
against 12.7-15.0 ms, 1.28-1.37x. This script's own five-run medians, taken one side after the other, swing from 1.3x
to 2.0x under such load; compare alternating runs.
"""

from __future__ import annotations

import sys

from harness import Ratio, median_seconds, print_table

from veldra_duckdb import ForeignKey, Model, where
from veldra_duckdb.std.aggregates import avg, count, sum
from veldra_duckdb.types import Integer, String

ROWS = 1_000_000
DEPARTMENTS = 1_000


def _model(rows: int):
    model = Model("bench_blocks")
    dept = model.Concept("Dept", identify_by={"did": Integer})
    dept.dname = model.Property(f"{dept} has {String:dname}")
    emp = model.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = model.Property(f"{emp} has {Integer:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = model.Concept("Proj", identify_by={"pid": Integer})
    proj.budget = model.Property(f"{proj} has {Integer:budget}")
    proj.dept = model.Property(f"{proj} belongs to {dept}", mapped_to=ForeignKey("dept_id"))
    model.con.execute(f"INSERT INTO dept SELECT i, 'dept ' || i FROM range({DEPARTMENTS}) t(i)")
    model.con.execute(
        f"INSERT INTO emp SELECT i, (i * 7919) % 1000, (i * 31) % {DEPARTMENTS - 100} FROM range({rows}) t(i)"
    )
    model.con.execute(
        f"INSERT INTO proj SELECT i, (i * 104729) % 5000, 100 + (i * 17) % {DEPARTMENTS - 100} FROM range({rows}) t(i)"
    )
    return model, dept, emp, proj


def measure(rows: int = ROWS) -> list[Ratio]:
    model, dept, emp, proj = _model(rows)
    raw = model.con

    def per_department(*employee_aggregates):
        def run():
            d, e, p = dept.ref(), emp.ref(), proj.ref()
            columns = [build(e).per(d).alias(name) for name, build in employee_aggregates]
            return where(e.dept(d), p.dept(d)).select(d.did, *columns, count(p).per(d).alias("projects")).to_df()

        return run

    def by_hand(employee_sql):
        return (
            f"SELECT coalesce(e.did, p.did) AS did, {', '.join(f'e.{name}' for name, _ in employee_sql)}, "
            f"coalesce(p.projects, 0) AS projects FROM (SELECT d.did, "
            f"{', '.join(f'{sql} AS {name}' for name, sql in employee_sql)} FROM emp JOIN dept d ON emp.dept_id = "
            "d.did GROUP BY d.did) e FULL OUTER JOIN (SELECT d.did, count(DISTINCT pid) AS projects FROM proj JOIN "
            "dept d ON proj.dept_id = d.did GROUP BY d.did) p ON e.did = p.did"
        )

    def counts_by_name():
        d, e, p = dept.ref(), emp.ref(), proj.ref()
        return where(e.dept == d, p.dept == d).select(
            d.dname, count(e).per(d).alias("staff"), count(p).per(d).alias("projects")).to_df()

    counts_by_hand = (
        "SELECT d.dname, coalesce(e.n, 0) AS staff, coalesce(p.n, 0) AS projects FROM dept d LEFT JOIN (SELECT "
        "dept_id, count(*) AS n FROM emp GROUP BY dept_id) e ON e.dept_id = d.did LEFT JOIN (SELECT dept_id, "
        "count(*) AS n FROM proj GROUP BY dept_id) p ON p.dept_id = d.did WHERE e.n IS NOT NULL OR p.n IS NOT NULL"
    )
    cases = [
        ("count of employees and of projects per department name", counts_by_name, counts_by_hand),
        ("sum of employees, count of projects per department",
         per_department(("paid", lambda e: sum(e.salary))), by_hand([("paid", "sum(salary)")])),
        ("sum and mean of employees, count of projects per department",
         per_department(("paid", lambda e: sum(e.salary)), ("mean", lambda e: avg(e.salary))),
         by_hand([("paid", "sum(salary)"), ("mean", "avg(salary)")])),
    ]
    results = []
    for label, library, sql in cases:
        library_s = median_seconds(library)
        sql_s = median_seconds(lambda: raw.execute(sql).df())
        results.append(Ratio("block aggregates", label, f"{rows:,}", library_s, sql_s))
    return results


if __name__ == "__main__":
    print_table(measure(int(sys.argv[1]) if len(sys.argv) > 1 else ROWS))
