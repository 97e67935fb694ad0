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


def _kept_sql(value, order, condition="TRUE", partition=""):
    """DuckDB's aggregate ``value`` over the employees meeting ``condition`` that rank within the first {k} by
    ``order`` (per ``partition``, and per department where the query reads `d`)."""
    window = f"{partition} ORDER BY {order}"
    return (f"(SELECT {value} FROM (SELECT e.*, row_number() OVER ({window}) AS rn FROM emp e "
            f"WHERE {condition}) e WHERE rn <= {{k}})")


# Each: an aggregate with a ranking among its own conditions for a limit k, selected beside every department or
# alone, and DuckDB's answer. Every value is one that ties do not change.
_AGGREGATES_OVER_KEPT_ROWS = [
    pytest.param(lambda e, d, k: select(count(e).where(top(k, desc(e.salary))).alias("n")),
                 "SELECT " + _kept_sql("count(*)", "salary DESC NULLS LAST"), id="count-top"),
    pytest.param(lambda e, d, k: select(d.id, count(e).per(d).where(e.dept == d, top(k, desc(e.salary)).per(d))),
                 "SELECT d.id, " + _kept_sql("count(*)", "salary DESC NULLS LAST", "e.dept_id = d.id") + " FROM dept d",
                 id="count-per-top-per"),
    pytest.param(lambda e, d, k: select(d.id, sum(e.salary).per(d).where(e.dept == d, top(k, desc(e.salary)))),
                 "SELECT d.id, " + _kept_sql("sum(salary)", "salary DESC NULLS LAST", "e.dept_id = d.id")
                 + " FROM dept d", id="sum-per-ranked-in-its-group"),
    pytest.param(lambda e, d, k: select(d.id, min(e.salary).per(d).where(e.dept == d, e.salary > 10,
                                                                        bottom(k, e.salary))),
                 "SELECT d.id, " + _kept_sql("min(salary)", "salary ASC NULLS LAST", "e.dept_id = d.id AND e.salary > 10")
                 + " FROM dept d", id="min-other-condition-first"),
    pytest.param(lambda e, d, k: select(max(e.salary).where(bottom(k, asc(e.salary))).alias("m")),
                 "SELECT " + _kept_sql("max(salary)", "salary DESC NULLS LAST"), id="max-bottom-of-asc"),
    pytest.param(lambda e, d, k: select(d.id, avg(e.salary).per(d).where(e.dept == d,
                                                                        top(k, desc(e.salary), asc(e.id)))),
                 "SELECT d.id, " + _kept_sql("avg(salary)", "salary DESC NULLS LAST, id ASC", "e.dept_id = d.id")
                 + " FROM dept d", id="avg-two-keys"),
    pytest.param(lambda e, d, k: select(d.id, count(e).per(d).where(e.dept == d,
                                                                   bottom(k, e.id).per(e.salary))),
                 "SELECT d.id, " + _kept_sql("count(*)", "id ASC", "e.dept_id = d.id", "PARTITION BY salary")
                 + " FROM dept d", id="count-ranked-per-salary-in-group"),
    pytest.param(lambda e, d, k: select(sum(e.id).where(e.salary >= 20, top(k, e.salary, asc(e.id))).alias("s")),
                 "SELECT " + _kept_sql("sum(id)", "salary DESC NULLS LAST, id ASC", "e.salary >= 20"),
                 id="sum-of-another-value-ties-broken"),
    pytest.param(lambda e, d, k: where(exists(e).where(top(k, desc(e.salary)))).select(d.id),
                 "SELECT d.id FROM dept d WHERE " + _kept_sql("count(*)", "salary") + " > 0", id="exists-top"),
]


@pytest.mark.parametrize(("query_of", "sql"), _AGGREGATES_OVER_KEPT_ROWS)
def test_an_aggregate_reads_the_rows_its_ranking_keeps(staff, query_of, sql):
    model, rng, d, e, copy = staff
    for written in (False, True):
        if written:
            _write(model, copy, rng)
        for k in (0, 1, 2, 20):
            want = bag(copy.execute(sql.format(k=k)).fetchall())
            query = query_of(e, d, k)
            assert bag(query.to_df().itertuples(index=False)) == want, (k, written)
            assert bag(model.con.execute(query.to_sql()).fetchall()) == want, (k, written)


def test_a_string_join_reads_the_rows_its_ranking_keeps(staff):
    model, rng, d, e, copy = staff
    for written in (False, True):
        if written:
            _write(model, copy, rng)
        for k in (0, 1, 3, 20):
            sql = ("SELECT d.id, " + _kept_sql("list(id)", "salary DESC NULLS LAST, id ASC", "e.dept_id = d.id")
                   + " FROM dept d").format(k=k)
            want = {dept: sorted(ids or []) for dept, ids in copy.execute(sql).fetchall()}
            frame = select(d.id.alias("dept"), string_join(e.id, sep="|").per(d).where(
                e.dept == d, top(k, desc(e.salary), asc(e.id))).alias("ids")).to_df()
            got = {int(row.dept): sorted(int(i) for i in (row.ids.split("|") if isinstance(row.ids, str) else []))
                   for row in frame.itertuples(index=False)}
            assert got == want, (k, written)


# Each builds an aggregate whose own conditions hold a window value other than a ranking standing alone, which once
# was answered as if it were not there (`count(e).where(rank(desc(e.salary)) <= 1)` counted every employee).
_AGGREGATES_OVER_WINDOWS = [
    pytest.param(lambda e, d: count(e).where(rank(desc(e.salary)) <= 1), id="count-rank"),
    pytest.param(lambda e, d: sum(e.salary).where(e.dept == d, row_number(desc(e.salary)).per(d) == 1),
                 id="sum-row-number"),
    pytest.param(lambda e, d: count(e).where((e.id == 1) | top(1, desc(e.salary))), id="top-inside-or"),
    pytest.param(lambda e, d: count(e).where(e.salary * 4 > sum_over(e.salary)), id="window-total"),
]


@pytest.mark.parametrize("aggregate_of", _AGGREGATES_OVER_WINDOWS)
def test_a_window_among_an_aggregates_own_conditions_is_refused(staff, aggregate_of):
    model, _rng, d, e, copy = staff
    with pytest.raises(ValueError, match=r"cannot be a condition of an aggregate's own \.where"):
        aggregate_of(e, d)


# Each ranks an aggregate's rows in a shape whose kept rows are not the rows of one query of its entity and groups.
_UNANSWERED_SHAPES = [
    pytest.param(lambda e, d: where(exists(e).where(e.dept == d, top(0, desc(e.salary)))).select(d.id),
                 id="correlated-without-per"),
    pytest.param(lambda e, d: select(e.id, count(e).where(top(1, desc(e.salary)))), id="rows-read-outside"),
    pytest.param(lambda e, d: select(d.id, count(e).per(d).where(e.dept == d, top(1, desc(e.salary)),
                                                                 bottom(1, e.id))), id="two-rankings"),
    pytest.param(lambda e, d: select(count(e.salary).where(top(1, desc(e.salary))).per(e.salary)),
                 id="grouped-by-a-value"),
]


@pytest.mark.parametrize("query_of", _UNANSWERED_SHAPES)
def test_a_ranking_an_aggregate_cannot_answer_is_refused(staff, query_of):
    model, _rng, d, e, copy = staff
    with pytest.raises(ValueError, match="among the conditions of"):
        query_of(e, d).to_df()


def test_a_refused_ranking_leaves_the_aggregates_earlier_conditions(staff):
    model, _rng, d, e, copy = staff
    well_paid = count(e).where(e.salary >= 20)
    with pytest.raises(ValueError, match="rank"):
        well_paid.where(e.id > 2, rank(desc(e.salary)) <= 1)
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
