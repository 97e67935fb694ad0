"""A rank per group and the top row per group, against the same questions in DuckDB SQL.

Run: .venv/bin/python benchmarks/ranks_per_group.py [rows]   (default 1,000,000 employees in 1,000 departments)
Each library run fetches the frame of a plan-cached query: the rank's frame is read column-wise, as any other.
"""

from __future__ import annotations

import sys

from harness import Ratio, median_seconds, print_table

from veldra_duckdb import ForeignKey, Model, where
from veldra_duckdb.std.aggregates import desc, rank, sum, top
from veldra_duckdb.types import Float, Integer

ROWS = 1_000_000
DEPARTMENTS = 1_000


def _model(rows: int):
    model = Model("bench_ranks")
    dept = model.Concept("Dept", identify_by={"did": Integer})
    emp = model.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = model.Property(f"{emp} has {Float:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    model.con.execute(f"INSERT INTO dept SELECT i FROM range({DEPARTMENTS}) t(i)")
    model.con.execute(
        "INSERT INTO emp SELECT i, CASE WHEN i % 97 = 0 THEN NULL ELSE (i * 7919) % 100003 END, "
        f"(i * 31) % {DEPARTMENTS} FROM range({rows}) t(i)"
    )
    return model, dept, emp


def measure(rows: int = ROWS) -> list[Ratio]:
    model, dept, emp = _model(rows)
    raw = model.con
    size = f"{rows:,}"
    joined = "FROM emp e JOIN dept d ON e.dept_id = d.did"
    cases = [
        (
            "rank per department",
            lambda: where(emp.dept == dept).select(emp.eid, rank(desc(emp.salary)).per(dept).alias("r")).to_df(),
            f"SELECT e.eid, rank() OVER (PARTITION BY d.did ORDER BY e.salary DESC NULLS LAST) AS r {joined}",
        ),
        (
            "top 1 per department",
            lambda: where(emp.dept == dept, top(1, desc(emp.salary)).per(dept)).select(dept.did, emp.salary).to_df(),
            f"SELECT d.did, e.salary {joined} QUALIFY row_number() OVER (PARTITION BY d.did ORDER BY e.salary DESC "
            "NULLS LAST) <= 1",
        ),
        (
            "sum of the top 3 per department",
            lambda: where(emp.dept == dept, top(3, desc(emp.salary)).per(dept)).select(
                dept.did, sum(emp.salary).per(dept)).to_df(),
            f"SELECT did, sum(salary) FROM (SELECT d.did, e.salary {joined} QUALIFY row_number() OVER (PARTITION BY "
            "d.did ORDER BY e.salary DESC NULLS LAST) <= 3) GROUP BY did",
        ),
        (
            "top 3 per department",
            lambda: where(emp.dept == dept, top(3, desc(emp.salary)).per(dept)).select(dept.did, emp.salary).to_df(),
            f"SELECT d.did, e.salary {joined} QUALIFY row_number() OVER (PARTITION BY d.did ORDER BY e.salary DESC "
            "NULLS LAST) <= 3",
        ),
    ]
    results = []
    for label, library, sql in cases:
        library_s = median_seconds(library)
        sql_s = median_seconds(lambda: raw.execute(sql).df())
        results.append(Ratio("ranks per group", label, size, library_s, sql_s))
    return results


if __name__ == "__main__":
    print_table(measure(int(sys.argv[1]) if len(sys.argv) > 1 else ROWS))
