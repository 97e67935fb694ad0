"""A member check (`p.salary()`, "p has a salary") read where a value is read is refused there, and changes nothing.

Read as a value the check is its truth value: `count(p.salary())` counted every person, `sum(...)` the people with a
salary, `max(...)` was TRUE, `isin([10.0])` kept nobody, `top(1, p.salary())` sorted by presence and
`concat(p.name(), "!")` wrote 'true!', each looking like an answer. Every such use is refused in the words a
comparison of a check is refused in, naming the form that reads the member's value; queries, rules and requirements
alike. The check keeps its meaning as a condition, which the second half compares with DuckDB's own SQL over a copy
of random rows with missing values.
"""

import random

import duckdb
import pytest

from club_schema import rows
from veldra_duckdb import not_, std, where
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Boolean, Float, Integer, String

_COLUMNS = "id, salary, ok, name, num, flag, dept_id"


def _random_rows(seed):
    """Twelve people of three departments; every member sometimes missing."""
    pick = random.Random(seed)

    def maybe(value):
        return None if pick.random() < 0.3 else value

    return [(i, maybe(pick.choice([0.0, 10.0, 10.0, 30.0, -5.0])), maybe(pick.random() < 0.5),
             maybe(pick.choice(["", "a", "b"])), maybe(float(pick.randint(0, 3))), maybe(pick.random() < 0.5),
             maybe(pick.randint(1, 3))) for i in range(1, 13)]


def _sql_value(value):
    if value is None:
        return "NULL"
    if isinstance(value, str):
        return "'" + value.replace("'", "''") + "'"
    return str(value).upper() if isinstance(value, bool) else repr(value)


def _insert(con, people):
    con.execute("INSERT INTO dept (id) VALUES (1), (2), (3)")
    values = ", ".join("(" + ", ".join(_sql_value(v) for v in row) + ")" for row in people)
    con.execute(f"INSERT INTO person ({_COLUMNS}) VALUES {values}")


def _staff(seed, monkeypatch):
    """The model, its concepts, and an oracle: a separate DuckDB database holding the same rows."""
    from veldra_duckdb import ForeignKey
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    dept = m.Concept("Dept", identify_by={"id": Integer})
    p = m.Concept("Person", identify_by={"id": Integer})
    p.salary = m.Property(f"{p} earns {Float:salary}")
    p.ok = m.Property(f"{p} is ok {Boolean:ok}")
    p.name = m.Property(f"{p} has {String:name}")
    p.num = m.Property(f"{p} has num {Float:num}")
    p.flag = m.Property(f"{p} has flag {Boolean:flag}")
    p.dept = m.Property(f"{p} works in {dept}", mapped_to=ForeignKey("dept_id"))
    people = _random_rows(seed)
    _insert(m.con, people)
    oracle = duckdb.connect()
    oracle.execute("CREATE TABLE dept (id INTEGER)")
    oracle.execute("CREATE TABLE person (id INTEGER, salary DOUBLE, ok BOOLEAN, name VARCHAR, num DOUBLE, "
                   "flag BOOLEAN, dept_id INTEGER)")
    _insert(oracle, people)
    return m, p, dept, oracle


@pytest.fixture
def staff(monkeypatch):
    m, p, dept, oracle = _staff(3, monkeypatch)
    yield m, p, dept, oracle
    oracle.close()


@pytest.fixture(params=[3, 17, 40], ids=lambda seed: f"seed{seed}")
def random_staff(request, monkeypatch):
    m, p, dept, oracle = _staff(request.param, monkeypatch)
    yield m, p, dept, oracle
    oracle.close()


def _contents(m):
    return {table: sorted(m.con.execute(f"SELECT * FROM {table}").fetchall(), key=repr) for table in ("person", "dept")}


def _run(use):
    """Run a use: a query answers, a rule or requirement is registered on the model and settled."""
    def go(m, p, d):
        made = use(m, p, d)
        if hasattr(made, "to_df"):
            made.to_df()
    return go


_P = "Person"


# What a check holds for: a value present, or, for the link to a department, a department reached.
_HOLDS = {"dept": "links a Dept"}


def _has(member):
    holds = _HOLDS.get(member, "is present")
    return f"{_P}.{member}() checks that {_P}.{member} {holds}: it is a condition, not a value, and cannot be "


# Each: how the check is used (given the model, the person concept and the department), where the refusal says the
# check cannot be, and the form it names. The sentence after it reads "To <verb> the member's value, write <form>."
_REFUSED = [
    # Aggregates, grouped and over the whole.
    *[pytest.param(lambda m, p, d, f=f: where(p.id > 0).select(getattr(agg, f)(p.salary())), "salary",
                   f"aggregated by {f}()", "aggregate", f"{f}({_P}.salary)", id=f)
      for f in ("count", "sum", "min", "max", "avg", "product", "stddev_samp", "median", "mode", "entropy",
                "stddev_pop", "var_pop", "var_samp", "approx_count_distinct")],
    pytest.param(lambda m, p, d: where(p.id > 0).select(agg.string_join(p.name(), sep="-")), "name",
                 "aggregated by string_join()", "aggregate", f"string_join({_P}.name)", id="string_join"),
    pytest.param(lambda m, p, d: where(p.dept == d).select(d.id, agg.sum(p.salary()).per(d)), "salary",
                 "aggregated by sum()", "aggregate", f"sum({_P}.salary)", id="sum-per"),
    pytest.param(lambda m, p, d: where(p.dept == d).select(d.id, agg.per(d).avg(p.salary())), "salary",
                 "aggregated by avg()", "aggregate", f"avg({_P}.salary)", id="per-builder"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, agg.count(p).per(p.salary())), "salary",
                 "a grouping key of .per()", "group by", f".per({_P}.salary)", id="aggregate-per-key"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, agg.sum(p.num).per(p.dept())), "dept",
                 "a grouping key of .per()", "group by", f".per({_P}.dept)", id="aggregate-per-reference"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(agg.count(p.salary()).where(p.ok())), "salary",
                 "aggregated by count()", "aggregate", f"count({_P}.salary)", id="count-with-where"),
    # List tests.
    pytest.param(lambda m, p, d: where(p.salary().isin([10.0])).select(p.id), "salary", "compared with [10.0]",
                 "compare", f"{_P}.salary.isin([10.0])", id="isin"),
    pytest.param(lambda m, p, d: where(p.salary().not_in([10.0, 30.0])).select(p.id), "salary",
                 "compared with [10.0, 30.0]", "compare", f"{_P}.salary.not_in([10.0, 30.0])", id="not_in"),
    # Sort keys of limits, orders and ranks.
    *[pytest.param(lambda m, p, d, f=f: where(getattr(agg, f)(1, p.salary(), p.id)).select(p.id), "salary",
                   f"a sort key of {f}()", "sort by", f"{f}(1, {_P}.salary, {_P}.id)", id=f)
      for f in ("top", "bottom", "top_distinct", "bottom_distinct", "limit")],
    pytest.param(lambda m, p, d: where(agg.top(2, agg.desc(p.salary()))).select(p.id), "salary",
                 "a sort key of desc()", "sort by", f"desc({_P}.salary)", id="desc"),
    pytest.param(lambda m, p, d: where(agg.bottom(2, agg.asc(p.salary()))).select(p.id), "salary",
                 "a sort key of asc()", "sort by", f"asc({_P}.salary)", id="asc"),
    pytest.param(lambda m, p, d: where(agg.order_by(p.salary())).select(p.id), "salary",
                 "a sort key of order_by()", "sort by", f"order_by({_P}.salary)", id="order_by"),
    *[pytest.param(lambda m, p, d, f=f: where(p.id > 0).select(p.id, getattr(agg, f)(p.salary(), p.id)), "salary",
                   f"a sort key of {f}()", "sort by", f"{f}({_P}.salary, {_P}.id)", id=f)
      for f in ("rank", "dense_rank", "percent_rank", "cume_dist", "row_number")],
    pytest.param(lambda m, p, d: where(agg.top(1, p.id).per(p.dept())).select(p.id), "dept",
                 "a grouping key of .per()", "group by", f".per({_P}.dept)", id="top-per-key"),
    # Windows: the value read and the sort keys.
    *[pytest.param(lambda m, p, d, f=f: where(p.id > 0).select(p.id, getattr(agg, f)(p.salary(), p.id)), "salary",
                   f"passed to {f}()", "pass", f"{f}({_P}.salary, {_P}.id)", id=f)
      for f in ("cumsum_asc", "cummax_asc", "cummin_asc", "lag", "lead", "first_value", "last_value")],
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, agg.cumsum_asc(p.num, p.salary())), "salary",
                 "a sort key of cumsum_asc()", "sort by", f"cumsum_asc({_P}.num, {_P}.salary)", id="window-key"),
    *[pytest.param(lambda m, p, d, f=f: where(p.id > 0).select(p.id, getattr(agg, f)(p.salary())), "salary",
                   f"aggregated by {f}()", "aggregate", f"{f}({_P}.salary)", id=f)
      for f in ("sum_over", "avg_over", "min_over", "max_over", "count_over")],
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, agg.sum_over(p.num).per(p.salary())), "salary",
                 "a grouping key of .per()", "group by", f".per({_P}.salary)", id="window-per-key"),
    # Library functions.
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, std.strings.concat(p.name(), "!")), "name",
                 "passed to concat()", "pass", f"concat({_P}.name, '!')", id="concat"),
    pytest.param(lambda m, p, d: where(std.strings.length(p.name()) > 0).select(p.id), "name",
                 "passed to length()", "pass", f"length({_P}.name)", id="length"),
    pytest.param(lambda m, p, d: where(std.strings.like(p.name(), "a%")).select(p.id), "name",
                 "passed to like()", "pass", f"like({_P}.name, 'a%')", id="like"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, std.math.abs(p.salary())), "salary",
                 "passed to abs()", "pass", f"abs({_P}.salary)", id="abs"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, std.math.round(p.salary(), 1)), "salary",
                 "passed to round()", "pass", f"round({_P}.salary, 1)", id="round"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, std.math.coalesce(p.num, p.salary())), "salary",
                 "passed to coalesce()", "pass", f"coalesce({_P}.num, {_P}.salary)", id="coalesce"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.salary() % 2), "salary", "computed with 2",
                 "compute with", f"{_P}.salary % 2", id="python-remainder"),
    # The default after `|`, the value of another member, the check of a reference compared with an entity.
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.num | p.salary()), "salary",
                 f"the default value of {_P}.num", "give", f"{_P}.num | {_P}.salary", id="default"),
    pytest.param(lambda m, p, d: where(p.num(p.salary())).select(p.id), "salary", f"given to {_P}.num", "give",
                 f"{_P}.num({_P}.salary)", id="member-value"),
    pytest.param(lambda m, p, d: where(p.dept() == d).select(p.id), "dept", "compared with Dept", "compare",
                 f"{_P}.dept == Dept", id="reference-check-equal-to-entity"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, d.lookup(id=p.salary()).id), "salary",
                 "given to Dept.lookup", "give", f"Dept.lookup(id={_P}.salary)", id="lookup-field"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.salary(), agg.count(p)).rollup(p.salary()), "salary",
                 "a grouping key of rollup()", "group by", f"rollup({_P}.salary)", id="rollup"),
    # Rules and requirements.
    pytest.param(lambda m, p, d: m.where(p.id > 0).define(p.num(agg.sum(p.salary()).per(p))), "salary",
                 "aggregated by sum()", "aggregate", f"sum({_P}.salary)", id="rule-aggregate"),
    pytest.param(lambda m, p, d: m.where(p.id > 0).define(p.num(p.salary())), "salary", f"given to {_P}.num",
                 "give", f"{_P}.num({_P}.salary)", id="rule-value"),
    pytest.param(lambda m, p, d: m.where(p.ok()).define(p.new(id=p.id, num=p.salary())), "salary",
                 f"given to {_P}.new", "give", f"{_P}.new(num={_P}.salary)", id="rule-entity-field"),
    pytest.param(lambda m, p, d: m.where(p.ok()).define(d(p.salary())), "salary", "given to Dept.new", "give",
                 f"Dept.new(id={_P}.salary)", id="rule-entity-of-a-key"),
    pytest.param(lambda m, p, d: m.where(p.ok()).define(p.name(std.strings.upper(p.name()))), "name",
                 "passed to upper()", "pass", f"upper({_P}.name)", id="rule-function"),
    pytest.param(lambda m, p, d: m.where(p.dept == d).require(agg.count(p.salary()).per(d) >= 0), "salary",
                 "aggregated by count()", "aggregate", f"count({_P}.salary)", id="requirement"),
]


@pytest.mark.parametrize(("use", "member", "cannot_be", "verb", "form"), _REFUSED)
def test_a_member_check_read_as_a_value_is_refused_and_changes_nothing(staff, use, member, cannot_be, verb, form):
    m, p, d, _oracle = staff
    before = _contents(m)
    requirements = len(m.requirements)
    with pytest.raises(TypeError) as refused:
        _run(use)(m, p, d)
    assert str(refused.value).startswith(f"{_has(member)}{cannot_be}. To {verb} the member's value, write {form}.")
    m.flush_and_evaluate()
    m.check_requirements()
    assert len(m.requirements) == requirements
    assert _contents(m) == before


def test_a_counted_check_names_the_count_of_the_entities_that_have_it(staff):
    _m, p, _d, _oracle = staff
    with pytest.raises(TypeError) as refused:
        agg.count(p.salary())
    assert str(refused.value).endswith(f"To count the entities that have it, write count({_P}).where({_P}.salary()).")


@pytest.mark.parametrize("use", [
    pytest.param(lambda p, q: agg.count(p.dept(q)), id="count-of-a-reference-call"),
    pytest.param(lambda p, q: agg.sum(p.salary(10.0)), id="sum-of-a-value-check"),
    pytest.param(lambda p, q: std.strings.upper(p.name("a")), id="function-of-a-value-check"),
])
def test_a_check_with_arguments_is_refused_as_a_value_too(staff, use):
    _m, p, d, _oracle = staff
    with pytest.raises(TypeError, match=r"checks that the member holds what it names: it is a condition, not a value"):
        use(p, d.ref())


def _oracle_rows(oracle, sql, kind):
    return rows(oracle.execute(sql).fetchall(), kind)


# Each: a query that uses a member check as a condition, or reads the member's value without the call, and the same
# question in DuckDB's SQL over the copy.
_MEANT = [
    pytest.param(lambda m, p, d: where(p.salary()).select(p.id), "SELECT id FROM person WHERE salary IS NOT NULL",
                 id="has"),
    pytest.param(lambda m, p, d: where(not_(p.salary())).select(p.id), "SELECT id FROM person WHERE salary IS NULL",
                 id="has-not"),
    pytest.param(lambda m, p, d: where(p.salary() | p.ok()).select(p.id),
                 "SELECT id FROM person WHERE salary IS NOT NULL OR ok IS TRUE", id="either"),
    pytest.param(lambda m, p, d: where(p.salary() & not_(p.name())).select(p.id),
                 "SELECT id FROM person WHERE salary IS NOT NULL AND name IS NULL", id="both"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.salary()),
                 "SELECT id, salary IS NOT NULL FROM person", id="selected"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(agg.count(p.salary)), "SELECT count(salary) FROM person",
                 id="count-of-values"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(agg.sum(p.salary), agg.max(p.salary), agg.min(p.salary)),
                 "SELECT sum(salary), max(salary), min(salary) FROM person", id="sum-max-min"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(agg.count(p).where(p.salary())),
                 "SELECT count(*) FILTER (WHERE salary IS NOT NULL) FROM person", id="count-where-has"),
    pytest.param(lambda m, p, d: where(p.dept == d).select(d.id, agg.count(p).where(not_(p.salary())).per(d)),
                 "SELECT DISTINCT d.id, (SELECT count(*) FROM person q WHERE q.dept_id = d.id AND q.salary IS NULL) "
                 "FROM person p JOIN dept d ON p.dept_id = d.id", id="count-where-has-not-per"),
    pytest.param(lambda m, p, d: where(agg.exists(p.salary())).select(p.id),
                 "SELECT id FROM person WHERE salary IS NOT NULL", id="exists"),
    pytest.param(lambda m, p, d: where(p.salary.isin([10.0, -5.0])).select(p.id),
                 "SELECT id FROM person WHERE salary IN (10.0, -5.0)", id="isin-of-values"),
    pytest.param(lambda m, p, d: where(p.salary() == True).select(p.id),  # noqa: E712
                 "SELECT id FROM person WHERE salary IS NOT NULL", id="equal-to-true"),
    pytest.param(lambda m, p, d: where(p.salary(), p.id > 0).select(p.id, agg.rank(agg.desc(p.salary), p.id)),
                 "SELECT id, rank() OVER (ORDER BY salary DESC, id ASC) FROM person WHERE salary IS NOT NULL",
                 id="rank-of-those-with-it"),
]


@pytest.mark.parametrize(("query", "sql"), _MEANT)
def test_a_member_check_as_a_condition_answers_as_duckdb(random_staff, query, sql):
    m, p, d, oracle = random_staff
    frame = query(m, p, d).to_df()
    assert rows(frame.itertuples(index=False)) == _oracle_rows(oracle, sql, "bag"), sql


def test_a_check_written_into_a_boolean_member_by_a_rule_is_whether_the_member_is_present(random_staff):
    m, p, _d, oracle = random_staff
    m.where(p.salary()).define(p.flag(p.salary()))
    q = p.ref()
    got = rows(where(q.flag == True).select(q.id).to_df().itertuples(index=False), "set")  # noqa: E712
    assert got == _oracle_rows(oracle, "SELECT id FROM person WHERE flag IS TRUE OR salary IS NOT NULL", "set")


# The check of a Boolean member is a truth value: TRUE where the member is TRUE, FALSE where it is FALSE or missing
# (never NULL), so compared with a truth value or another check, in a list test, selected or negated it answers as
# DuckDB's `ok IS TRUE`. A call with a value, `p.ok(False)`, tests the value, and a missing one is neither.
_TRUTH = [
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.ok()), "SELECT id, ok IS TRUE FROM person",
                 id="selected"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.ok(p)), "SELECT id, ok IS TRUE FROM person",
                 id="selected-called-on-its-entity"),
    pytest.param(lambda m, p, d: where(p.ok() == True).select(p.id),  # noqa: E712
                 "SELECT id FROM person WHERE ok IS TRUE", id="equal-to-true"),
    pytest.param(lambda m, p, d: where(p.ok() == False).select(p.id),  # noqa: E712
                 "SELECT id FROM person WHERE ok IS NOT TRUE", id="equal-to-false"),
    pytest.param(lambda m, p, d: where(False == p.ok()).select(p.id),  # noqa: E712
                 "SELECT id FROM person WHERE ok IS NOT TRUE", id="false-equal-to-it"),
    pytest.param(lambda m, p, d: where(p.ok() != True).select(p.id),  # noqa: E712
                 "SELECT id FROM person WHERE ok IS NOT TRUE", id="unequal-to-true"),
    pytest.param(lambda m, p, d: where(p.ok() != False).select(p.id),  # noqa: E712
                 "SELECT id FROM person WHERE ok IS TRUE", id="unequal-to-false"),
    pytest.param(lambda m, p, d: where(p.ok().isin([True])).select(p.id), "SELECT id FROM person WHERE ok IS TRUE",
                 id="isin-true"),
    pytest.param(lambda m, p, d: where(p.ok().isin([False])).select(p.id),
                 "SELECT id FROM person WHERE ok IS NOT TRUE", id="isin-false"),
    pytest.param(lambda m, p, d: where(p.ok().not_in([True])).select(p.id),
                 "SELECT id FROM person WHERE ok IS NOT TRUE", id="not_in-true"),
    pytest.param(lambda m, p, d: where(p.ok() == p.flag()).select(p.id),
                 "SELECT id FROM person WHERE (ok IS TRUE) = (flag IS TRUE)", id="equal-to-another-check"),
    pytest.param(lambda m, p, d: where(p.ok() != p.flag()).select(p.id),
                 "SELECT id FROM person WHERE (ok IS TRUE) != (flag IS TRUE)", id="unequal-to-another-check"),
    pytest.param(lambda m, p, d: where(p.ok() == p.ok()).select(p.id), "SELECT id FROM person",
                 id="equal-to-itself"),
    pytest.param(lambda m, p, d: where(p.ok() == p.salary()).select(p.id),
                 "SELECT id FROM person WHERE (ok IS TRUE) = (salary IS NOT NULL)", id="equal-to-a-presence"),
    pytest.param(lambda m, p, d: where(p.ok()).select(p.id), "SELECT id FROM person WHERE ok IS TRUE", id="has"),
    pytest.param(lambda m, p, d: where(not_(p.ok())).select(p.id), "SELECT id FROM person WHERE ok IS NOT TRUE",
                 id="has-not"),
    pytest.param(lambda m, p, d: where(not_(p.ok() == False)).select(p.id),  # noqa: E712
                 "SELECT id FROM person WHERE ok IS TRUE", id="not-equal-to-false"),
    pytest.param(lambda m, p, d: where(p.ok() | p.flag()).select(p.id),
                 "SELECT id FROM person WHERE ok IS TRUE OR flag IS TRUE", id="either"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.ok() == False),  # noqa: E712
                 "SELECT id, ok IS NOT TRUE FROM person", id="selected-equal-to-false"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, not_(p.ok())), "SELECT id, ok IS NOT TRUE FROM person",
                 id="selected-negated"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.ok() | p.flag()),
                 "SELECT id, ok IS TRUE OR flag IS TRUE FROM person", id="selected-either"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.ok() & p.flag()),
                 "SELECT id, ok IS TRUE AND flag IS TRUE FROM person", id="selected-both"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(agg.count(p).where(p.ok())),
                 "SELECT count(*) FILTER (WHERE ok IS TRUE) FROM person", id="count-where-has"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(agg.count(p).where(not_(p.ok()))),
                 "SELECT count(*) FILTER (WHERE ok IS NOT TRUE) FROM person", id="count-where-has-not"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(agg.count(p).where(p.ok() == False)),  # noqa: E712
                 "SELECT count(*) FILTER (WHERE ok IS NOT TRUE) FROM person", id="count-where-equal-to-false"),
    pytest.param(lambda m, p, d: where(p.dept == d).select(d.id, agg.count(p).where(p.ok() != p.flag()).per(d)),
                 "SELECT DISTINCT d.id, (SELECT count(*) FROM person q WHERE q.dept_id = d.id AND "
                 "(q.ok IS TRUE) != (q.flag IS TRUE)) FROM person p JOIN dept d ON p.dept_id = d.id",
                 id="count-where-checks-differ-per"),
    pytest.param(lambda m, p, d: where(p.ok(False)).select(p.id), "SELECT id FROM person WHERE ok = FALSE",
                 id="valued-false"),
    pytest.param(lambda m, p, d: where(p.id > 0).select(p.id, p.ok(False), p.ok(True)),
                 "SELECT id, ok = FALSE, ok = TRUE FROM person", id="selected-valued"),
]


@pytest.mark.parametrize(("query", "sql"), _TRUTH)
def test_a_boolean_member_check_is_false_where_the_member_is_missing(random_staff, query, sql):
    m, p, d, oracle = random_staff
    frame = query(m, p, d).to_df()
    assert rows(frame.itertuples(index=False)) == _oracle_rows(oracle, sql, "bag"), sql


@pytest.mark.parametrize(("condition", "sql"), [
    pytest.param(lambda p: p.ok() == False, "ok IS NOT TRUE", id="equal-to-false"),  # noqa: E712
    pytest.param(lambda p: p.ok().isin([False]), "ok IS NOT TRUE", id="isin-false"),
    pytest.param(lambda p: p.ok() == p.flag(), "(ok IS TRUE) = (flag IS TRUE)", id="equal-to-another-check"),
    pytest.param(lambda p: not_(p.ok()), "ok IS NOT TRUE", id="has-not"),
    pytest.param(lambda p: p.ok(), "ok IS TRUE", id="has"),
])
def test_a_rule_conditioned_on_a_boolean_member_check_marks_where_it_holds(random_staff, condition, sql):
    m, p, _d, oracle = random_staff
    p.marked = m.Relationship(f"{p} is marked")
    m.where(condition(p)).define(p.marked())
    q = p.ref()
    got = rows(where(q.marked()).select(q.id).to_df().itertuples(index=False), "set")
    assert got == _oracle_rows(oracle, f"SELECT id FROM person WHERE {sql}", "set")


def test_a_boolean_check_written_into_a_boolean_member_by_a_rule_is_false_where_the_member_is_missing(random_staff):
    m, p, _d, oracle = random_staff
    p.copied = m.Property(f"{p} has copied {Boolean:copied}")
    m.where(p.id > 0).define(p.copied(p.ok()))
    q = p.ref()
    got = rows(where(q.id > 0).select(q.id, q.copied).to_df().itertuples(index=False))
    assert got == _oracle_rows(oracle, "SELECT id, ok IS TRUE FROM person", "bag")


@pytest.mark.parametrize(("condition", "sql"), [
    pytest.param(lambda p: p.ok() == False, "ok IS NOT TRUE", id="equal-to-false"),  # noqa: E712
    pytest.param(lambda p: p.ok() != True, "ok IS NOT TRUE", id="unequal-to-true"),  # noqa: E712
    pytest.param(lambda p: p.ok().isin([False]), "ok IS NOT TRUE", id="isin-false"),
    pytest.param(lambda p: p.ok() == p.flag(), "(ok IS TRUE) = (flag IS TRUE)", id="equal-to-another-check"),
    pytest.param(lambda p: not_(p.ok()), "ok IS NOT TRUE", id="has-not"),
    pytest.param(lambda p: p.ok(), "ok IS TRUE", id="has"),
])
def test_a_requirement_on_a_boolean_member_check_is_broken_where_the_check_is_false(random_staff, condition, sql):
    m, p, _d, oracle = random_staff
    m.where(p.id > 0).require(condition(p), name="checked")
    offenders = rows(m.con.execute(m.constraints["checked"]).fetchall(), "set", 1)
    assert offenders == _oracle_rows(oracle, f"SELECT id FROM person WHERE NOT ({sql})", "set")


@pytest.mark.parametrize(("condition", "sql"), [
    pytest.param(lambda q: q.ok() == False, "ok IS NOT TRUE", id="equal-to-false"),  # noqa: E712
    pytest.param(lambda q: q.ok().isin([False]), "ok IS NOT TRUE", id="isin-false"),
    pytest.param(lambda q: q.ok() != q.flag(), "(ok IS TRUE) != (flag IS TRUE)", id="unequal-to-another-check"),
    pytest.param(lambda q: q.ok(), "ok IS TRUE", id="has"),
])
def test_a_recursive_rule_through_a_boolean_member_check_reaches_as_duckdb(random_staff, condition, sql):
    from veldra_duckdb import JoinTable

    m, p, _d, oracle = random_staff
    p.boss = m.Relationship(f"{p} reports to {p:boss}", mapped_to=JoinTable("reports", "src", "dst"))
    p.chain = m.Relationship(f"{p} answers to {p:top}", mapped_to=JoinTable("chain", "src", "dst"))
    pick = random.Random(len(sql))
    edges = sorted({(pick.randint(1, 12), pick.randint(1, 12)) for _ in range(16)})
    oracle.execute("CREATE TABLE reports (src INTEGER, dst INTEGER)")
    a, b, c = p.ref(), p.ref(), p.ref()
    m.where(p.boss(a, b), condition(b)).define(p.chain(a, b))
    m.where(p.chain(a, b), p.boss(b, c), condition(c)).define(p.chain(a, c))
    closure = ("WITH RECURSIVE kept AS (SELECT r.src, r.dst FROM reports r JOIN person q ON q.id = r.dst "
               f"WHERE {sql}), chain AS (SELECT src, dst FROM kept UNION SELECT chain.src, kept.dst FROM chain "
               "JOIN kept ON kept.src = chain.dst) SELECT src, dst FROM chain")
    for batch in (edges[:10], edges[10:]):
        for con in (m.con, oracle):
            con.executemany("INSERT INTO reports VALUES (?, ?)", batch)
        s, t = p.ref(), p.ref()
        got = rows(where(p.chain(s, t)).select(s.id, t.id).to_df().itertuples(index=False), "set")
        assert got == _oracle_rows(oracle, closure, "set")
