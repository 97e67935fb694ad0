"""A union read both by its columns (`u[0]`) and as the concept `to_concept()` makes of it, in either order, each
read against DuckDB's SQL for the same question."""

import pytest

from duckdb_answers import bag
from veldra_duckdb import Integer, Parameter, concat, select, union, where
from veldra_duckdb.std.aggregates import count, sum

_ROWS = "(SELECT sal FROM emp WHERE sal > 0 {} SELECT sal FROM emp WHERE sal > 3)"


@pytest.fixture
def staff(seeded_model):
    m, rng = seeded_model
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.sal = m.Property(f"{emp} has {Integer:sal}")
    m.con.executemany("INSERT INTO emp VALUES (?, ?)", [(i, rng.choice([None, 1, 4, 4, 6, 9])) for i in range(1, 10)])
    return m, emp


def _column_reads(u, rows):
    return [(select(sum(u[0]).alias("s")), f"SELECT sum(v) FROM {rows} t(v)"),
            (where(u[0] > 4).select(u[0].alias("v")), f"SELECT v FROM {rows} t(v) WHERE v > 4")]


def _concept_reads(u, rows):
    r = u.to_concept().ref()
    return [(where(r).select(count(r).alias("n")), f"SELECT count(*) FROM {rows}"),
            (where(r.v > 4).select(r.v), f"SELECT v FROM {rows} t(v) WHERE v > 4")]


@pytest.mark.parametrize("combine", [union, concat])
@pytest.mark.parametrize("columns_first", [True, False], ids=["columns-first", "concept-first"])
@pytest.mark.parametrize("parameter", [False, True], ids=["literal", "parameter"])
def test_a_union_answers_by_its_columns_and_as_a_concept(staff, combine, columns_first, parameter):
    m, emp = staff
    e, f = emp.ref(), emp.ref()
    u = combine(where(e.sal > 0).select(e.sal.alias("v")), where(f.sal > (Parameter("t") if parameter else 3)).select(f.sal))
    rows = _ROWS.format("UNION" if combine is union else "UNION ALL")
    params = {"t": 3} if parameter else None
    for _ in range(2):  # again after a write
        reads = [*_column_reads(u, rows), *_concept_reads(u, rows)]
        for query, sql in reads if columns_first else reads[::-1]:
            frame = query.to_df() if params is None else query.to_df(params)
            assert bag(frame.itertuples(index=False)) == bag(m.con.execute(sql).fetchall()), sql
        m.con.execute("UPDATE emp SET sal = 6 WHERE eid % 2 = 0")
