"""A top-k, a bottom-k or a rank chooses among the rows every other filter of the query keeps, a comparison with an
aggregate among them: `where(e.dept == d, e.salary >= avg(e.salary), bottom(1, e.salary).per(d))` keeps the lowest
salary of each department among those at or above the average, as it does beside a constant comparison. The
comparisons themselves read the rows the plain filters keep, each aggregate its own (the whole's or a group's), and a
rank selected beside the rows ranks the rows the filters keep.

Each shape runs on random departments and employees with tied and missing salaries, employees without a department,
before and after a write, against DuckDB's SQL of the same question on a copy of the data held apart: the plain
filters' rows, the comparisons as correlated subqueries over them, then the ordering's window over what is left.
"""

import duckdb
import pytest

from duckdb_answers import bag
from veldra_duckdb import ForeignKey, where
from veldra_duckdb.std.aggregates import asc, avg, bottom, count, desc, max, min, rank, sum, top
from veldra_duckdb.types import Integer, String

_SALARIES = [10, 20, 20, 30, 15, None]


@pytest.fixture
def staff(seeded_model):
    """Departments and employees in the model and, apart, in a DuckDB database of its own with the same rows."""
    model, rng = seeded_model
    dept = model.Concept("Dept", identify_by={"id": Integer})
    dept.dname = model.Property(f"{dept} has {String:dname}")
    emp = model.Concept("Emp", identify_by={"id": Integer})
    emp.salary = model.Property(f"{emp} earns {Integer:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    depts = [(k, rng.choice(["a", "b"])) for k in range(1, 5)]
    emps = [(k, rng.choice(_SALARIES), rng.choice([1, 1, 2, 3, 4, None])) for k in range(1, 13)]
    apart = duckdb.connect()
    for con in (model.con, apart):
        if con is apart:
            con.execute("CREATE TABLE dept (id BIGINT, dname VARCHAR)")
            con.execute("CREATE TABLE emp (id BIGINT, salary BIGINT, dept_id BIGINT)")
        con.executemany("INSERT INTO dept (id, dname) VALUES (?, ?)", depts)
        con.executemany("INSERT INTO emp (id, salary, dept_id) VALUES (?, ?, ?)", emps)
    yield model, rng, dept, emp, apart
    apart.close()


# The writes run on both databases between two readings of each query.
_WRITES = [
    "UPDATE emp SET salary = NULL WHERE id = {k}",
    "DELETE FROM emp WHERE id = {k}",
    "UPDATE emp SET salary = 20, dept_id = 1 WHERE id = {k}",
    "INSERT INTO emp (id, salary, dept_id) VALUES (100 + {k}, 30, 2)",
]

# Each: the library's comparison, and DuckDB's over the plain filters' row r; {all} is the FROM of all those rows,
# {group} of those of r's department.
_COMPARISONS = [
    pytest.param(lambda e, d: e.salary >= avg(e.salary), "r.sal >= (SELECT avg(sal) {all})", id="at-least-average"),
    pytest.param(lambda e, d: e.salary >= avg(e.salary).per(d), "r.sal >= (SELECT avg(sal) {group})",
                 id="at-least-dept-average"),
    pytest.param(lambda e, d: e.salary < max(e.salary), "r.sal < (SELECT max(sal) {all})", id="below-the-best"),
    pytest.param(lambda e, d: e.salary > min(e.salary).per(d), "r.sal > (SELECT min(sal) {group})",
                 id="above-dept-least"),
    pytest.param(lambda e, d: count(e).per(d) >= 3, "(SELECT count(DISTINCT eid) {group}) >= 3", id="dept-of-three"),
    pytest.param(lambda e, d: e.salary * 3 >= sum(e.salary).per(d), "r.sal * 3 >= (SELECT sum(sal) {group})",
                 id="third-of-dept-total"),
    pytest.param(lambda e, d: e.salary * count(e) >= sum(e.salary),
                 "r.sal * (SELECT count(DISTINCT eid) {all}) >= (SELECT sum(sal) {all})", id="share-of-count"),
]

# Each: the library's ordering filter for a limit k, and DuckDB's window over the compared rows f that keeps the same
# rows (missing salaries last; bottom reverses each key, its tie-breaker desc(e.id) too).
_ORDERINGS = [
    pytest.param(lambda e, d, k: bottom(k, e.salary, desc(e.id)).per(d),
                 "row_number() OVER (PARTITION BY did ORDER BY sal ASC NULLS LAST, eid ASC) <= {k}",
                 id="bottom-per-dept"),
    pytest.param(lambda e, d, k: top(k, desc(e.salary), asc(e.id)).per(d),
                 "row_number() OVER (PARTITION BY did ORDER BY sal DESC NULLS LAST, eid ASC) <= {k}",
                 id="top-per-dept"),
    pytest.param(lambda e, d, k: top(k, desc(e.salary), asc(e.id)),
                 "row_number() OVER (ORDER BY sal DESC NULLS LAST, eid ASC) <= {k}", id="top"),
    pytest.param(lambda e, d, k: bottom(k, e.salary, desc(e.id)),
                 "row_number() OVER (ORDER BY sal ASC NULLS LAST, eid ASC) <= {k}", id="bottom"),
    pytest.param(lambda e, d, k: rank(asc(e.salary)) <= k, "rank() OVER (ORDER BY sal ASC NULLS LAST) <= {k}",
                 id="rank"),
    pytest.param(lambda e, d, k: rank(desc(e.salary)).per(d) <= k,
                 "rank() OVER (PARTITION BY did ORDER BY sal DESC NULLS LAST) <= {k}", id="rank-per-dept"),
]

# Each: what the query selects, and DuckDB's select over the chosen rows o.
_SELECTIONS = [
    (lambda e, d: (e.id, d.id), "SELECT o.eid, o.did FROM {chosen} o"),
    (lambda e, d: (d.id, sum(e.salary).per(d), count(e).per(d)),
     "SELECT o.did, sum(o.sal), count(DISTINCT o.eid) FROM {chosen} o GROUP BY o.did"),
]


def _plain_rows(with_filter):
    """DuckDB's rows the plain filters keep: employees joined to their department, some of them only."""
    extra = " WHERE e.id > 2" if with_filter else ""
    return ("(SELECT e.id AS eid, e.salary AS sal, d.id AS did FROM emp e JOIN dept d ON e.dept_id = d.id"
            f"{extra})")


def _assert_before_and_after_a_write(staff, query_of, sql):
    """``query_of()``'s rows and columns, through `to_df()` and through its `to_sql()` text, are DuckDB's rows for
    ``sql`` on the copy apart, before and after a random write on both databases."""
    model, rng, _dept, _emp, apart = staff
    for reading in range(2):
        if reading == 1:
            write = rng.choice(_WRITES).format(k=rng.randint(1, 12))
            model.con.execute(write)
            apart.execute(write)
        want = bag(apart.execute(sql).fetchall())
        query = query_of()
        frame = query.to_df()
        assert bag(frame.itertuples(index=False)) == want, sql
        text = model.con.execute(query.to_sql())
        assert bag(text.fetchall()) == want, sql
        # Named as written, by either road: no column of the engine's own making shows.
        assert [column[0] for column in text.description] == list(frame.columns)
        assert not any(name.startswith(("vesk_", "__")) for name in frame.columns), list(frame.columns)


@pytest.mark.parametrize(("ordering", "ordering_sql"), _ORDERINGS)
@pytest.mark.parametrize(("comparison", "comparison_sql"), _COMPARISONS)
def test_an_ordering_chooses_among_the_rows_a_comparison_keeps(staff, comparison, comparison_sql, ordering,
                                                               ordering_sql):
    _model, rng, dept, emp, _apart = staff
    k = rng.choice([1, 2])
    with_filter = rng.choice([False, True])
    selection, selection_sql = rng.choice(_SELECTIONS)
    plain = _plain_rows(with_filter)
    compared = (f"(SELECT * FROM {plain} r WHERE " +
                comparison_sql.format(all=f"FROM {plain} g", group=f"FROM {plain} g WHERE g.did = r.did") + ")")
    chosen = f"(SELECT * FROM {compared} f QUALIFY {ordering_sql.format(k=k)})"

    def query_of():
        e, d = emp.ref(), dept.ref()
        plain_filters = [e.dept == d] + ([e.id > 2] if with_filter else [])
        return where(*plain_filters, comparison(e, d), ordering(e, d, k)).select(*selection(e, d))

    _assert_before_and_after_a_write(staff, query_of, selection_sql.format(chosen=chosen))


@pytest.mark.parametrize(("ranked", "ranked_sql"), [
    pytest.param(lambda e, d: rank(asc(e.salary)), "rank() OVER (ORDER BY sal ASC NULLS LAST)", id="rank"),
    pytest.param(lambda e, d: rank(desc(e.salary)).per(d),
                 "rank() OVER (PARTITION BY did ORDER BY sal DESC NULLS LAST)", id="rank-per-dept"),
])
@pytest.mark.parametrize(("comparison", "comparison_sql"), _COMPARISONS)
def test_a_rank_selected_beside_a_comparison_ranks_the_rows_it_keeps(staff, comparison, comparison_sql, ranked,
                                                                     ranked_sql):
    _model, _rng, dept, emp, _apart = staff
    plain = _plain_rows(False)
    compared = (f"(SELECT * FROM {plain} r WHERE " +
                comparison_sql.format(all=f"FROM {plain} g", group=f"FROM {plain} g WHERE g.did = r.did") + ")")

    def query_of():
        e, d = emp.ref(), dept.ref()
        return where(e.dept == d, comparison(e, d)).select(e.id, ranked(e, d))

    _assert_before_and_after_a_write(staff, query_of, f"SELECT f.eid, {ranked_sql} FROM {compared} f")


@pytest.mark.parametrize(("ordering", "ordering_sql"), _ORDERINGS)
def test_a_query_of_the_keys_alone_keeps_one_row_per_group_an_ordering_chooses_from(staff, ordering, ordering_sql):
    """A group's test beside a query that reads only the group's key keeps the groups: here those that hold a row
    the ordering chooses among the rows of the groups of three or more."""
    _model, rng, dept, emp, _apart = staff
    k = rng.choice([1, 2])
    plain = _plain_rows(False)
    compared = f"(SELECT * FROM {plain} r WHERE (SELECT count(DISTINCT eid) FROM {plain} g WHERE g.did = r.did) >= 3)"
    chosen = f"(SELECT * FROM {compared} f QUALIFY {ordering_sql.format(k=k)})"

    def query_of():
        e, d = emp.ref(), dept.ref()
        return where(e.dept == d, count(e).per(d) >= 3, ordering(e, d, k)).select(d.id)

    _assert_before_and_after_a_write(staff, query_of, f"SELECT DISTINCT o.did FROM {chosen} o")


def test_a_rank_beside_an_aggregate_of_the_rows_and_a_comparison_is_refused(staff):
    """The rank reads the rows the comparison keeps, the whole's sum beside the rows those it reads: one statement
    cannot give both, and the query says so."""
    _model, _rng, dept, emp, _apart = staff
    e, d = emp.ref(), dept.ref()
    query = where(e.dept == d, e.salary >= avg(e.salary)).select(e.id, rank(asc(e.salary)), e.salary / sum(e.salary))
    with pytest.raises(Exception, match="one statement cannot give both"):
        query.to_df()
