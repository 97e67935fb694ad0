"""A top-k or bottom-k keeps rows as a condition of the query, and the aggregates selected beside it read only the
rows it keeps: missing values rank last whichever way, other conditions choose the rows before they are ranked, and
`.per(...)` ranks within each partition. As a condition of an aggregate's own `.where(...)`, of `exists(...)`, of a
requirement's scope, or nested in another condition without a partition, a ranking cannot mean that, and is refused
by name rather than left out.

Employees with tied and missing salaries, some without a department, before and after writes; each ranked query
against DuckDB's ROW_NUMBER over a separate copy of the rows, and against the rows the same ranking keeps, aggregated
in pandas.
"""

import duckdb
import pytest

from duckdb_answers import bag
from veldra_duckdb import ForeignKey, not_, require, select, where
from veldra_duckdb.std.aggregates import (
    asc, avg, bottom, count, desc, exists, max, min, rank, row_number, string_join, sum, sum_over, top,
)
from veldra_duckdb.types import Integer

_SALARIES = [10, 20, 20, 30, None]


@pytest.fixture
def staff(seeded_model):
    """The model, its generator, Dept and Emp, and a plain DuckDB copy of the same rows."""
    model, rng = seeded_model
    dept = model.Concept("Dept", identify_by={"id": Integer})
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.salary = model.Property(f"{emp} earns {Integer:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    copy = duckdb.connect()
    copy.execute("CREATE TABLE dept (id BIGINT)")
    copy.execute("CREATE TABLE emp (id BIGINT, salary BIGINT, dept_id BIGINT)")
    depts = [(k,) for k in range(1, 5)]
    emps = [(k, rng.choice(_SALARIES), rng.choice([1, 1, 2, 2, 3, None])) for k in range(1, 13)]
    for con in (model.con, copy):
        con.executemany("INSERT INTO dept (id) VALUES (?)", depts)
        con.executemany("INSERT INTO emp (id, salary, dept_id) VALUES (?, ?, ?)", emps)
    yield model, rng, dept, emp, copy
    copy.close()


def _write(model, copy, rng):
    """The same random changes to both copies: new salaries (ties and missing ones), moves, a new employee."""
    changes = [(rng.choice(_SALARIES), rng.choice([1, 2, 3, None]), k) for k in rng.sample(range(1, 13), 4)]
    for con in (model.con, copy):
        con.executemany("UPDATE emp SET salary = ?, dept_id = ? WHERE id = ?", changes)
        con.execute("INSERT INTO emp (id, salary, dept_id) VALUES (13, 30, 2)")


# Each: the query's own conditions, its ranking for a limit k; DuckDB's test of the same conditions, its window over
# the rows they keep, and its test of the row number `rn`. Every ranking's kept rows have a count and salary totals
# that do not depend on how ties are broken (ties of one salary are all alike, or the id breaks them).
_RANKINGS = [
    pytest.param(lambda e, d: [], lambda e, d, k: top(k, desc(e.salary)).per(d),
                 "TRUE", "PARTITION BY e.dept_id ORDER BY e.salary DESC NULLS LAST", "rn <= {k}", id="top-per-dept"),
    pytest.param(lambda e, d: [], lambda e, d, k: bottom(k, e.salary).per(d),
                 "TRUE", "PARTITION BY e.dept_id ORDER BY e.salary ASC NULLS LAST", "rn <= {k}",
                 id="bottom-per-dept"),
    pytest.param(lambda e, d: [], lambda e, d, k: bottom(k, asc(e.salary)).per(d),
                 "TRUE", "PARTITION BY e.dept_id ORDER BY e.salary DESC NULLS LAST", "rn <= {k}",
                 id="bottom-of-asc"),
    pytest.param(lambda e, d: [e.salary < 30], lambda e, d, k: top(k, desc(e.salary), asc(e.id)).per(d),
                 "e.salary < 30", "PARTITION BY e.dept_id ORDER BY e.salary DESC NULLS LAST, e.id ASC", "rn <= {k}",
                 id="other-condition-first-two-keys"),
    pytest.param(lambda e, d: [], lambda e, d, k: top(k, desc(e.salary), asc(e.id)),
                 "TRUE", "ORDER BY e.salary DESC NULLS LAST, e.id ASC", "rn <= {k}", id="whole-query-limit"),
    pytest.param(lambda e, d: [e.id > 3], lambda e, d, k: bottom(k, e.salary, desc(e.id)),
                 "e.id > 3", "ORDER BY e.salary ASC NULLS LAST, e.id ASC", "rn <= {k}", id="whole-query-bottom"),
    pytest.param(lambda e, d: [], lambda e, d, k: not_(top(k, desc(e.salary), asc(e.id)).per(d)),
                 "TRUE", "PARTITION BY e.dept_id ORDER BY e.salary DESC NULLS LAST, e.id ASC", "rn > {k}",
                 id="all-but-the-top"),
]


def _pandas_totals(rows):
    """Per department: the count of employees and the sum, min, max and mean of their salaries (None when all are
    missing)."""
    def total(salaries):
        return None if salaries.isna().all() else salaries.sum()

    groups = rows.groupby("dept_id")["salary"]
    frame = groups.agg(["min", "max", "mean"])
    frame.insert(0, "total", groups.apply(total))
    frame.insert(0, "n", rows.groupby("dept_id")["emp_id"].count())
    return bag(frame.reset_index().itertuples(index=False))


@pytest.mark.parametrize(("conditions_of", "ranking_of", "sql_condition", "window", "kept"), _RANKINGS)
def test_aggregates_beside_a_ranking_read_the_rows_it_keeps(staff, conditions_of, ranking_of, sql_condition, window,
                                                            kept):
    model, rng, d, e, copy = staff
    for written in (False, True):
        if written:
            _write(model, copy, rng)
        for k in (0, 1, 2, 20):
            ranked = (f"SELECT e.* FROM (SELECT e.*, row_number() OVER ({window}) AS rn FROM emp e JOIN dept d "
                      f"ON e.dept_id = d.id WHERE {sql_condition}) e WHERE {kept.format(k=k)}")
            want = bag(copy.execute(
                "SELECT dept_id, count(*), sum(salary), min(salary), max(salary), avg(salary) "
                f"FROM ({ranked}) GROUP BY dept_id").fetchall())
            grouped = where(e.dept == d, *conditions_of(e, d), ranking_of(e, d, k)).select(
                d.id, count(e).per(d), sum(e.salary).per(d), min(e.salary).per(d), max(e.salary).per(d),
                avg(e.salary).per(d))
            assert bag(grouped.to_df().itertuples(index=False)) == want, (k, written)
            rows = where(e.dept == d, *conditions_of(e, d), ranking_of(e, d, k)).select(
                d.id.alias("dept_id"), e.id.alias("emp_id"), e.salary.alias("salary")).to_df()
            assert _pandas_totals(rows) == want, (k, written)


# Each builds an aggregate whose own conditions hold a ranking or another window value; each once answered as if the
# ranking were not there (`count(e).where(top(2, desc(e.salary)))` counted every employee).
_AGGREGATES_OVER_RANKINGS = [
    pytest.param(lambda e, d: count(e).where(top(2, desc(e.salary))), id="count-top"),
    pytest.param(lambda e, d: count(e).per(d).where(e.dept == d, top(1, desc(e.salary)).per(d)), id="count-per-top-per"),
    pytest.param(lambda e, d: sum(e.salary).per(d).where(e.dept == d, top(1, desc(e.salary))), id="sum-per-top"),
    pytest.param(lambda e, d: min(e.salary).where(e.salary > 10, bottom(2, e.salary)), id="min-bottom"),
    pytest.param(lambda e, d: max(e.salary).where(bottom(1, asc(e.salary))), id="max-bottom-asc"),
    pytest.param(lambda e, d: avg(e.salary).where(top(3, desc(e.salary), asc(e.id))), id="avg-two-keys"),
    pytest.param(lambda e, d: string_join(e.id).where(top(2, desc(e.salary))), id="string-join-top"),
    pytest.param(lambda e, d: count(e).where(rank(desc(e.salary)) <= 1), id="count-rank"),
    pytest.param(lambda e, d: sum(e.salary).where(e.dept == d, row_number(desc(e.salary)).per(d) == 1),
                 id="sum-row-number"),
    pytest.param(lambda e, d: count(e).where((e.id == 1) | top(1, desc(e.salary))), id="top-inside-or"),
    pytest.param(lambda e, d: count(e).where(e.salary * 4 > sum_over(e.salary)), id="window-total"),
    pytest.param(lambda e, d: exists(e).where(e.dept == d, top(0, desc(e.salary))), id="exists-top"),
]


@pytest.mark.parametrize("aggregate_of", _AGGREGATES_OVER_RANKINGS)
def test_a_ranking_among_an_aggregates_own_conditions_is_refused(staff, aggregate_of):
    model, _rng, d, e, copy = staff
    with pytest.raises(ValueError, match=r"cannot be a condition of an aggregate's own \.where"):
        aggregate_of(e, d)


def test_a_refused_ranking_leaves_the_aggregates_earlier_conditions(staff):
    model, _rng, d, e, copy = staff
    well_paid = count(e).where(e.salary >= 20)
    with pytest.raises(ValueError, match="top"):
        well_paid.where(e.id > 2, top(1, desc(e.salary)))
    want = copy.execute("SELECT count(*) FROM emp WHERE salary >= 20").fetchall()
    assert bag(select(well_paid.alias("n")).to_df().itertuples(index=False)) == bag(want)


# Each puts a top-k without a partition inside another condition, where it limits no rows of the query.
_NESTED_LIMITS = [
    pytest.param(lambda e, d: where(not_(top(1, desc(e.salary)))).select(e.id), id="negated"),
    pytest.param(lambda e, d: where((e.id == 1) | bottom(2, e.salary)).select(e.id), id="inside-or"),
    pytest.param(lambda e, d: where(e.id > 0).where(e.dept == d, not_(top(2, e.salary), e.id > 4)).select(e.id),
                 id="negated-conjunction-added-later"),
    pytest.param(lambda e, d: require(top(1, desc(e.salary))), id="requirement"),
]


@pytest.mark.parametrize("build", _NESTED_LIMITS)
def test_a_query_limit_nested_in_another_condition_is_refused(staff, build):
    model, _rng, d, e, copy = staff
    with pytest.raises(ValueError, match=r"without \.per\(\.\.\.\) limits the rows of the whole query"):
        build(e, d)


def test_a_ranking_cannot_narrow_a_requirement(staff):
    model, _rng, d, e, copy = staff
    paid = require(e.salary > 0)
    for ranking in (top(1, desc(e.salary)), bottom(2, e.salary).per(d), rank(desc(e.salary)) == 1):
        with pytest.raises(ValueError, match="cannot narrow a requirement"):
            paid.where(e.dept == d, ranking)
