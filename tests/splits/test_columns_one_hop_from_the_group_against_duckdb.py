"""A column of an entity the group's own foreign key reaches (the region of a department) selected or partitioned by
beside per-department aggregates: one value per group, so the query answers as DuckDB's GROUP BY over both does.

Random regions, departments and employees with missing links and values; the hop written as a comparison
(`d.region == r`) and as a link (`d.region(r)`); every query compared through `to_df()` and `to_sql()`.
"""

import random

import pytest

from split_support import rows
from veldra_duckdb import ForeignKey, where
from veldra_duckdb.std.aggregates import avg_over, count, desc, rank, sum, top
from veldra_duckdb.types import Float, Integer, String

_JOINED = ("FROM emp e JOIN dept d ON e.dept_id = d.did JOIN region r ON d.region_id = r.rid")
_PER_DEPT = ("SELECT r.rid, r.rname, d.did, count(DISTINCT e.eid) AS n, sum(e.pay) AS total " + _JOINED
             + " GROUP BY r.rid, r.rname, d.did")


@pytest.fixture(params=range(4), ids=lambda seed: f"seed{seed}")
def regions(request, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    rng = random.Random(request.param)
    m = Model()
    region = m.Concept("Region", identify_by={"rid": Integer})
    region.rname = m.Property(f"{region} has {String:rname}")
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.region = m.Property(f"{dept} lies in {region}", mapped_to=ForeignKey("region_id"))
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.pay = m.Property(f"{emp} has {Float:pay}")
    emp.dept = m.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    m.con.executemany("INSERT INTO region (rid, rname) VALUES (?, ?)", [(i, f"r{i}") for i in range(1, 4)])
    m.con.executemany("INSERT INTO dept (did, region_id) VALUES (?, ?)",
                      [(i, rng.choice([None, 1, 2, 3, 4])) for i in range(1, 8)])
    m.con.executemany("INSERT INTO emp (eid, pay, dept_id) VALUES (?, ?, ?)",
                      [(i, rng.choice([None, 1.0, 2.0, 4.0]), rng.choice([None] + list(range(1, 9))))
                       for i in range(1, 25)])
    return m, region, dept, emp


def _assert_roads_match(m, query, sql):
    """The rows of `to_df()` and of the `to_sql()` text (its internal "__" columns left out) are DuckDB's."""
    want = rows(m.con.execute(sql).fetchall())
    assert rows(query.to_df().itertuples(index=False)) == want, sql
    text = m.con.execute(query.to_sql()).df()
    shown = text[[name for name in text.columns if not name.startswith("__")]]
    assert rows(shown.itertuples(index=False)) == want, sql


def _cases(region, dept, emp):
    r, d, e = region, dept, emp
    n = count(e).per(d)
    return [
        (lambda: (r.rname, d.did, count(e).per(d)), None, "SELECT rname, did, n FROM g"),
        (lambda: (r.rname, d.did, avg_over(sum(e.pay).per(d)).per(r)), None,
         "SELECT rname, did, avg(total) OVER (PARTITION BY rid) FROM g"),
        (lambda: (r.rname, d.did, rank(desc(count(e).per(d))).per(r).alias("place")), None,
         "SELECT rname, did, rank() OVER (PARTITION BY rid ORDER BY n DESC) FROM g"),
        # The kept department of a tie is either one: its region and its count tell.
        (lambda: (r.rname, count(e).per(d)), lambda: top(1, n).per(r),
         "SELECT rname, max(n) FROM g GROUP BY rid, rname"),
    ]


@pytest.mark.parametrize("hop", ["compared", "linked"])
@pytest.mark.parametrize("case", range(4))
def test_a_column_one_hop_from_the_group_is_read_per_group(regions, hop, case):
    m, region, dept, emp = regions
    columns, limit, sql = _cases(region, dept, emp)[case]
    filters = [emp.dept == dept, dept.region == region if hop == "compared" else dept.region(region)]
    if limit is not None:
        filters.append(limit())
    query = where(*filters).select(*columns())
    _assert_roads_match(m, query, "WITH g AS (" + _PER_DEPT + ") " + sql)
