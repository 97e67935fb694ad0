"""Aggregates over paths from the query's employees, alone and side by side, against DuckDB's own SQL written apart
from the compiler.

An aggregate over a path (`sum(e.works_on.budget)`, `max(e.works_on.owner.name)`, `sum(e.lead.budget)`) or over a
member with many values (`count(e.works_on)`) reads the path as a left join of its own: grouped per employee, an
employee that reaches nothing is a row (count 0, the others missing); grouped per department (`e.dept == d`), it is
over the paths of the department's employees, a department whose employees reach nothing a row too; over the whole
query it is the aggregate of every row the path gives. Grouped by values the query selects (a department's name or
key) or per a department beside each employee's row, it is over the rows of each group, a group whose employees
reach nothing a row too; beside an aggregate grouped by `.per(...)`, one without is over the whole query. A count of
links counts the projects they name that exist. Each column is compared with SQL that computes that column alone, so
an aggregate selected beside it cannot change it. Employees, projects, owners and links are filled afresh at random
each round: employees with no, one or several projects, links naming no project, missing budgets and names at the
end of the path, lead and owner keys naming no row, employees of no department or of a missing one, departments
sharing a name or missing one.
"""

import pytest

from veldra_duckdb import Float, ForeignKey, Integer, String, distinct, where
from veldra_duckdb.std.aggregates import avg, count, max, min, sum

_ROUNDS = 3


@pytest.fixture
def staff(seeded_model):
    model, rng = seeded_model
    owner = model.Concept("Owner", identify_by={"oid": Integer})
    owner.name = model.Property(f"{owner} is named {String:name}")
    proj = model.Concept("Proj", identify_by={"pid": Integer})
    proj.budget = model.Property(f"{proj} has {Float:budget}")
    proj.owner = model.Property(f"{proj} is owned by {owner}", mapped_to=ForeignKey("owner_id"))
    emp = model.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = model.Property(f"{emp} earns {Float:salary}")
    emp.lead = model.Property(f"{emp} leads {proj}", mapped_to=ForeignKey("lead_id"))
    emp.works_on = model.Relationship(f"{emp} works on {proj}")
    dept = model.Concept("Dept", identify_by={"did": Integer})
    dept.dname = model.Property(f"{dept} is named {String:dname}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    return model, rng, emp, dept, proj


def _fill(model, rng):
    run, run_many = model.con.execute, model.con.executemany
    for table in ("rel_emp_works_on_proj", "emp", "proj", "owner", "dept"):
        run(f"DELETE FROM {table}")
    depts = rng.randint(1, 4)
    run_many("INSERT INTO dept (did, dname) VALUES (?, ?)",
             [(i, rng.choice([None, "x", "y"])) for i in range(1, depts + 1)])
    owners = rng.randint(0, 3)
    if owners > 0:
        run_many("INSERT INTO owner (oid, name) VALUES (?, ?)",
                 [(i, rng.choice([None, "ann", "bob", "cy"])) for i in range(1, owners + 1)])
    projs = rng.randint(0, 5)
    if projs > 0:
        run_many("INSERT INTO proj (pid, budget, owner_id) VALUES (?, ?, ?)",
                 [(i, rng.choice([None, 1.0, 2.5, 5.0, 5.0]), rng.choice([None, 99, *range(1, owners + 1)]))
                  for i in range(1, projs + 1)])
    emps = rng.randint(1, 6)
    run_many("INSERT INTO emp (eid, salary, lead_id, dept_id) VALUES (?, ?, ?, ?)",
             [(i, rng.choice([None, 0.5, 1.0, 2.0, 4.0]), rng.choice([None, 77, *range(1, projs + 1)]),
               rng.choice([None, 55, *range(1, depts + 1)])) for i in range(1, emps + 1)])
    links = {(rng.randint(1, emps), rng.randint(1, projs)) for _ in range(rng.randint(0, 3 * projs))} if projs else set()
    # Links naming no project: a key never stored.
    links |= {(rng.randint(1, emps), rng.choice([80, 81])) for _ in range(rng.randint(0, 2))}
    if len(links) > 0:
        run_many("INSERT INTO rel_emp_works_on_proj (source_id, target_id) VALUES (?, ?)", sorted(links))


# Each column: (the aggregate over the employee `e`, grouped by `per` when given; the SQL aggregate and the joins that
# give its rows from the employee `x`; the SQL condition of its own `.where(...)`, or None).
_PROJECTS = "JOIN rel_emp_works_on_proj r ON r.source_id = x.eid JOIN proj p ON p.pid = r.target_id"
_OWNERS = _PROJECTS + " JOIN owner o ON o.oid = p.owner_id"
_LEAD = "JOIN proj p ON p.pid = x.lead_id"
_COLUMNS = {
    "count(e)": (lambda e: count(e), "count(*)", "", None),
    "sum(e.salary)": (lambda e: sum(e.salary), "sum(x.salary)", "", None),
    "min(e.salary)": (lambda e: min(e.salary), "min(x.salary)", "", None),
    "max(e.salary)": (lambda e: max(e.salary), "max(x.salary)", "", None),
    "avg(e.salary)": (lambda e: avg(e.salary), "avg(x.salary)", "", None),
    "count(distinct(e.salary))": (lambda e: count(distinct(e.salary)), "count(DISTINCT x.salary)", "", None),
    "count(e.works_on)": (lambda e: count(e.works_on), "count(*)", _PROJECTS, None),
    "count(distinct(e.works_on))": (lambda e: count(distinct(e.works_on)), "count(DISTINCT p.pid)", _PROJECTS, None),
    "count(e.works_on.budget)": (lambda e: count(e.works_on.budget), "count(p.budget)", _PROJECTS, None),
    "sum(e.works_on.budget)": (lambda e: sum(e.works_on.budget), "sum(p.budget)", _PROJECTS, None),
    "min(e.works_on.budget)": (lambda e: min(e.works_on.budget), "min(p.budget)", _PROJECTS, None),
    "max(e.works_on.budget)": (lambda e: max(e.works_on.budget), "max(p.budget)", _PROJECTS, None),
    "avg(e.works_on.budget)": (lambda e: avg(e.works_on.budget), "avg(p.budget)", _PROJECTS, None),
    "count(distinct(e.works_on.budget))": (lambda e: count(distinct(e.works_on.budget)), "count(DISTINCT p.budget)",
                                           _PROJECTS, None),
    "max(e.works_on.owner.name)": (lambda e: max(e.works_on.owner.name), "max(o.name)", _OWNERS, None),
    "count(e.works_on.owner.name)": (lambda e: count(e.works_on.owner.name), "count(o.name)", _OWNERS, None),
    "sum(e.lead.budget)": (lambda e: sum(e.lead.budget), "sum(p.budget)", _LEAD, None),
    "count(e.lead.budget)": (lambda e: count(e.lead.budget), "count(p.budget)", _LEAD, None),
    "sum(e.works_on.budget).where(e.salary > 1.5)": (lambda e: sum(e.works_on.budget).where(e.salary > 1.5),
                                                    "sum(p.budget)", _PROJECTS, "x.salary > 1.5"),
    "count(e.works_on.budget).where(e.works_on.budget > 2)": (
        lambda e: count(e.works_on.budget).where(e.works_on.budget > 2), "count(p.budget)",
        _PROJECTS + " JOIN rel_emp_works_on_proj r2 ON r2.source_id = x.eid JOIN proj p2 ON p2.pid = r2.target_id",
        "p2.budget > 2"),
}
# The selects: one column, or two side by side.
_SELECTS = [
    ("count(e.works_on.budget)",),
    ("sum(e.works_on.budget)",),
    ("max(e.works_on.owner.name)",),
    ("sum(e.lead.budget)",),
    ("sum(e.works_on.budget).where(e.salary > 1.5)",),
    ("count(e.works_on.budget).where(e.works_on.budget > 2)",),
    ("count(e)", "sum(e.works_on.budget)"),
    ("count(e.works_on)", "sum(e.works_on.budget)"),
    ("sum(e.salary)", "count(e.works_on)"),
    ("sum(e.salary)", "avg(e.works_on.budget)"),
    ("min(e.works_on.budget)", "count(distinct(e.works_on.budget))"),
    ("count(e.works_on.owner.name)", "sum(e.lead.budget)"),
    ("count(e.lead.budget)", "max(e.works_on.budget)"),
    ("count(e)", "sum(e.works_on.budget).where(e.salary > 1.5)"),
    ("sum(e.salary)", "sum(e.works_on.budget)"),
    ("count(e.works_on)",),
    ("count(distinct(e.works_on))", "count(e)"),
    ("min(e.salary)", "max(e.salary)", "avg(e.salary)", "count(distinct(e.salary))"),
]
# The query's filters over the employee `e` and the project `p`, and the same in SQL over the employee named by `{e}`.
_FILTERS = {
    "every employee": (lambda e, p: [e], "TRUE"),
    "earning more than 0.5": (lambda e, p: [e.salary > 0.5], "{e}.salary > 0.5"),
    "leading a project": (lambda e, p: [e.lead == p], "EXISTS (SELECT 1 FROM proj q WHERE q.pid = {e}.lead_id)"),
}
# How the aggregates are grouped: per an entity, by values the query selects, per a department beside each
# employee's row, over the whole query (alone, or without `.per(...)` beside an aggregate grouped per employee).
_GROUPINGS = ("per employee", "per department", "whole query", "by department name", "by department key",
              "each employee per department", "whole beside per employee")
# The key columns each grouping selects.
_KEYS = {"per employee": ["eid"], "per department": ["did"], "by department name": ["dname"],
         "by department key": ["did"], "each employee per department": ["eid", "did"],
         "whole beside per employee": ["eid"]}


def _plain(value):
    import math

    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    return round(float(value), 9) if isinstance(value, (int, float)) else value


def _column_sql(name, filter_sql, grouping):
    """The SQL of one column alone: its grouping's key columns, then the value."""
    _, aggregate, joins, own = _COLUMNS[name]
    own = "" if own is None else f" AND {own}"
    kept, kept_x = filter_sql.format(e="e"), filter_sql.format(e="x")
    whole = f"SELECT {aggregate} FROM emp e JOIN emp x ON x.eid = e.eid {joins} WHERE {kept}{own}"
    of_department = f"(SELECT {aggregate} FROM emp x {joins} WHERE x.dept_id = d.did AND {kept_x}{own})"
    if grouping == "per employee":
        return (f"SELECT e.eid, (SELECT {aggregate} FROM emp x {joins} WHERE x.eid = e.eid{own}) "
                f"FROM emp e WHERE {kept}")
    if grouping in ("per department", "by department key"):
        return (f"SELECT d.did, {of_department} "
                f"FROM dept d WHERE EXISTS (SELECT 1 FROM emp e WHERE e.dept_id = d.did AND {kept})")
    if grouping == "by department name":
        return (f"SELECT g.dname, (SELECT {aggregate} FROM emp x JOIN dept y ON y.did = x.dept_id {joins} "
                f"WHERE y.dname IS NOT DISTINCT FROM g.dname AND {kept_x}{own}) "
                f"FROM (SELECT DISTINCT d.dname FROM emp e JOIN dept d ON d.did = e.dept_id WHERE {kept}) g")
    if grouping == "each employee per department":
        return f"SELECT e.eid, d.did, {of_department} FROM emp e JOIN dept d ON d.did = e.dept_id WHERE {kept}"
    if grouping == "whole beside per employee":
        return f"SELECT e.eid, ({whole}) FROM emp e WHERE {kept}"
    return whole


def _query(emp, dept, proj, names, filters, grouping):
    e, d, p = emp.ref("e"), dept.ref("d"), proj.ref("p")
    key = {"per employee": e, "per department": d, "each employee per department": d}.get(grouping)
    columns = []
    for name in names:
        aggregate = _COLUMNS[name][0](e)
        columns.append((aggregate if key is None else aggregate.per(key)).alias(f"c{len(columns)}"))
    kept = filters(e, p)
    if grouping in ("per department", "by department key"):
        return where(e.dept == d, *kept).select(d.did, *columns)
    if grouping == "by department name":
        return where(e.dept == d, *kept).select(d.dname, *columns)
    if grouping == "each employee per department":
        return where(e.dept == d, *kept).select(e.eid, d.did, *columns)
    if grouping == "whole beside per employee":
        return where(*kept).select(e.eid, count(e).per(e).alias("n"), *columns)
    return where(*kept).select(*([] if key is None else [e.eid]), *columns)


@pytest.mark.parametrize("grouping", _GROUPINGS)
@pytest.mark.parametrize("names", _SELECTS, ids=[" + ".join(names) for names in _SELECTS])
def test_each_column_is_its_aggregate_alone(staff, names, grouping):
    model, rng, emp, dept, proj = staff
    keys = _KEYS.get(grouping, [])
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for filter_name, (filters, filter_sql) in _FILTERS.items():
            frame = _query(emp, dept, proj, names, filters, grouping).to_df()
            for position, name in enumerate(names):
                sql = _column_sql(name, filter_sql, grouping)
                want = sorted((tuple(_plain(v) for v in row) for row in model.con.execute(sql).fetchall()), key=repr)
                got = sorted((tuple(_plain(v) for v in row) for row in frame[keys + [f"c{position}"]].itertuples(
                    index=False)), key=repr)
                assert got == want, (filter_name, name, sql)


@pytest.fixture
def two_employees(monkeypatch):
    """Employee 1 on no project, employee 2 on project 1 (budget 5.0); salaries 1.0 and 2.0."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    proj = model.Concept("Proj", identify_by={"pid": Integer})
    proj.budget = model.Property(f"{proj} has {Float:budget}")
    emp = model.Concept("Emp", identify_by={"eid": Integer})
    emp.salary = model.Property(f"{emp} earns {Float:salary}")
    emp.works_on = model.Relationship(f"{emp} works on {proj}")
    model.define(proj.new(pid=1, budget=5.0), emp.new(eid=1, salary=1.0), emp.new(eid=2, salary=2.0))
    model.define(emp.works_on(emp.lookup(eid=2), proj.lookup(pid=1)))
    return model, emp


# (the selected columns over the employees `e`, their names, the rows).
_SMALL_CASES = {
    "a count over a path, per employee": (
        lambda e: [e.eid, count(e.works_on.budget).per(e)], ["eid", "count(emp.works_on.budget)"],
        [(1, 0), (2, 1)]),
    "a sum over a path, per employee": (
        lambda e: [e.eid, sum(e.works_on.budget).per(e)], ["eid", "sum(emp.works_on.budget)"],
        [(1, None), (2, 5.0)]),
    "a count of links beside a sum over a path": (
        lambda e: [e.eid, count(e.works_on).per(e), sum(e.works_on.budget).per(e)],
        ["eid", "count(target_id)", "sum(emp.works_on.budget)"], [(1, 0, None), (2, 1, 5.0)]),
    "a count of employees beside a sum over a path": (
        lambda e: [count(e), sum(e.works_on.budget)], ["count(emp)", "sum(emp.works_on.budget)"], [(2, 5.0)]),
    "a sum over the whole query beside a count per employee": (
        lambda e: [e.eid, sum(e.salary), count(e).per(e)], ["eid", "sum(emp.salary)", "count(emp)"],
        [(1, 3.0, 1), (2, 3.0, 1)]),
    "a count over the whole query beside a sum per employee": (
        lambda e: [e.eid, count(e), sum(e.salary).per(e)], ["eid", "count(emp)", "sum(emp.salary)"],
        [(1, 2, 1.0), (2, 2, 2.0)]),
    "a least and a distinct count over the whole query beside a count per employee": (
        lambda e: [e.eid, min(e.salary), count(distinct(e.salary)), count(e).per(e)],
        ["eid", "min(emp.salary)", "count(DISTINCT emp.salary)", "count(emp)"], [(1, 1.0, 2, 1), (2, 1.0, 2, 1)]),
    "a sum over a path with a condition of its own, alone": (
        lambda e: [sum(e.works_on.budget).where(e.salary > 0.5)], ["sum(emp.works_on.budget)"], [(5.0,)]),
}


@pytest.mark.parametrize("case", list(_SMALL_CASES))
def test_employees_that_reach_nothing_keep_their_rows(two_employees, case):
    model, emp = two_employees
    columns, names, rows = _SMALL_CASES[case]
    query = where(emp).select(*columns(emp))
    frame = query.to_df()
    assert list(frame.columns) == names
    assert sorted(tuple(_plain(v) for v in row) for row in frame.itertuples(index=False)) == rows
    text_rows = model.con.execute(query.to_sql()).fetchall()
    assert sorted(tuple(_plain(v) for v in row) for row in text_rows) == rows


# Filters on an aggregate over a path per employee: (the filter over `e`, the same in SQL over `e`).
_BUDGETS_OF_E = f"(SELECT {{}} FROM emp x {_PROJECTS} WHERE x.eid = e.eid)"
_PATH_FILTERS = {
    "reaching no budget": (lambda e: count(e.works_on.budget).per(e) == 0, _BUDGETS_OF_E.format("count(p.budget)")
                           + " = 0"),
    "largest budget below 3": (lambda e: max(e.works_on.budget).per(e) < 3, _BUDGETS_OF_E.format("max(p.budget)")
                               + " < 3"),
    "budgets summing to at most 5": (lambda e: sum(e.works_on.budget).per(e) <= 5,
                                     _BUDGETS_OF_E.format("sum(p.budget)") + " <= 5"),
}


@pytest.mark.parametrize("kept", list(_PATH_FILTERS))
def test_a_filter_on_a_path_aggregate_per_employee_tests_every_employee(staff, kept):
    model, rng, emp, _, _ = staff
    condition, condition_sql = _PATH_FILTERS[kept]
    for _ in range(_ROUNDS):
        _fill(model, rng)
        e = emp.ref("e")
        query = where(condition(e)).select(e.eid, e.salary)
        want = sorted((tuple(_plain(v) for v in row) for row in model.con.execute(
            f"SELECT e.eid, e.salary FROM emp e WHERE {condition_sql}").fetchall()), key=repr)
        assert sorted((tuple(_plain(v) for v in row) for row in query.to_df().itertuples(index=False)),
                      key=repr) == want


# Aggregates over paths on the roads besides a query alone: (the road, the query's rows as it gives them from the
# query `q` built afresh by `make`, how many times each row of `q` comes back).
def _union_of(make):
    from veldra_duckdb import union

    return union(make(), make())


def _concat_of(make):
    from veldra_duckdb import concat

    return concat(make(), make())


_ROADS = {"union(q, q)": (_union_of, 1), "concat(q, q)": (_concat_of, 2)}
_ROAD_FORMS = [
    ("count(e.works_on.budget)", "per employee"),
    ("sum(e.works_on.budget)", "per employee"),
    ("count(e.works_on)", "per employee"),
    ("max(e.works_on.owner.name)", "per employee"),
    ("count(e.lead.budget)", "per employee"),
    ("sum(e.works_on.budget)", "per department"),
    ("avg(e.works_on.budget)", "per department"),
    ("sum(e.works_on.budget)", "by department name"),
    ("count(e.works_on.budget)", "each employee per department"),
]


def _rows(frame_or_rows):
    rows = frame_or_rows.itertuples(index=False) if hasattr(frame_or_rows, "itertuples") else frame_or_rows
    return sorted((tuple(_plain(v) for v in row) for row in rows), key=repr)


@pytest.mark.parametrize("road", list(_ROADS))
@pytest.mark.parametrize("form", _ROAD_FORMS, ids=[" ".join(form) for form in _ROAD_FORMS])
def test_a_set_operation_of_queries_gives_each_query_s_rows(staff, road, form):
    model, rng, emp, dept, proj = staff
    name, grouping = form
    combine, times = _ROADS[road]
    for _ in range(_ROUNDS):
        _fill(model, rng)
        for filter_name, (filters, filter_sql) in _FILTERS.items():
            query = combine(lambda: _query(emp, dept, proj, [name], filters, grouping))
            want = _rows(model.con.execute(_column_sql(name, filter_sql, grouping)).fetchall() * times)
            assert _rows(query.to_df()) == want, (filter_name, road)
            assert _rows(model.con.execute(query.to_sql()).fetchall()) == want, (filter_name, road)


@pytest.mark.parametrize("form", _ROAD_FORMS, ids=[" ".join(form) for form in _ROAD_FORMS])
def test_a_view_concept_gives_its_query_s_rows(staff, form):
    model, rng, emp, dept, proj = staff
    name, grouping = form
    keys = _KEYS[grouping]
    view = model.Concept("V", identify_by={**{key: String if key == "dname" else Integer for key in keys},
                                           "c0": Integer})
    model.define(view, _query(emp, dept, proj, [name], _FILTERS["every employee"][0], grouping))
    for _ in range(_ROUNDS):
        _fill(model, rng)
        v = view.ref()
        got = where(v).select(*[getattr(v, key) for key in keys], v.c0).to_df()
        want = _rows(model.con.execute(_column_sql(name, "TRUE", grouping)).fetchall())
        assert _rows(got) == want


# Roads that compile an aggregate over a path as written, refused there: (the define over the employee concept and
# the entity concept `W`).
_REFUSED_DEFINES = {
    "a rule body's count per employee": lambda model, emp, w: where(e := emp.ref("e")).define(
        w.new(eid=e.eid, c=count(e.works_on.budget).per(e))),
    "a rule body's sum per employee": lambda model, emp, w: where(e := emp.ref("e")).define(
        w.new(eid=e.eid, c=sum(e.works_on.budget).per(e))),
    "a member computed as a count per employee": lambda model, emp, w: model.define(
        emp.nb(count(emp.works_on.budget).per(emp))),
    "a rule body's max per employee": lambda model, emp, w: where(e := emp.ref("e")).define(
        w.new(eid=e.eid, c=max(e.lead.budget).per(e))),
    "a rule body setting a member to a count per employee": lambda model, emp, w: where(e := emp.ref("e")).define(
        e.nb(count(e.works_on.budget).per(e))),
}


@pytest.mark.parametrize("case", list(_REFUSED_DEFINES))
def test_a_define_over_a_path_aggregate_per_entity_is_refused(staff, case):
    model, rng, emp, _, _ = staff
    emp.nb = model.Property(f"{emp} has nb {Float:nb}")
    w = model.Concept("W", identify_by={"eid": Integer})
    w.c = model.Property(f"{w} has c {Float:c}")
    with pytest.raises(ValueError, match="Select it in a query instead"):
        _REFUSED_DEFINES[case](model, emp, w)


# Members computed per employee from a path that an entity reaching nothing leaves without a value, as a query does,
# a count of links, 0 for an employee linking no existing project, and aggregates per employee over its own values:
# (the value over the employee concept, the SQL over the employee `e`).
_COMPUTED_MEMBERS = {
    "count(emp.works_on)": (lambda emp: count(emp.works_on).per(emp),
                            f"(SELECT count(*) FROM emp x {_PROJECTS} WHERE x.eid = e.eid)"),
    "sum(emp.works_on.budget)": (lambda emp: sum(emp.works_on.budget).per(emp),
                                 f"(SELECT sum(p.budget) FROM emp x {_PROJECTS} WHERE x.eid = e.eid)"),
    "max(emp.lead.budget)": (lambda emp: max(emp.lead.budget).per(emp),
                             f"(SELECT max(p.budget) FROM emp x {_LEAD} WHERE x.eid = e.eid)"),
    "count(emp.salary)": (lambda emp: count(emp.salary).per(emp),
                          "(SELECT count(x.salary) FROM emp x WHERE x.eid = e.eid)"),
    "max(emp.salary) + 1": (lambda emp: max(emp.salary).per(emp) + 1,
                            "(SELECT max(x.salary) + 1 FROM emp x WHERE x.eid = e.eid)"),
}


@pytest.mark.parametrize("member", list(_COMPUTED_MEMBERS))
def test_a_member_computed_over_a_path_per_employee_is_its_query_s_value(staff, member):
    model, rng, emp, _, _ = staff
    value, sql = _COMPUTED_MEMBERS[member]
    emp.nb = model.Property(f"{emp} has nb {Float:nb}")
    model.define(emp.nb(value(emp)))
    for _ in range(_ROUNDS):
        _fill(model, rng)
        e = emp.ref("e")
        want = _rows(model.con.execute(f"SELECT e.eid, {sql} FROM emp e").fetchall())
        assert _rows(where(e).select(e.eid, e.nb).to_df()) == want


# Rules whose head counts an employee's links: (the define over the employee reference `e`, the entity concept `W` and
# the employee concept, how the counts are read back).
_LINK_COUNT_RULES = {
    "an entity created per employee": lambda e, w, emp: (
        where(e).define(w.new(eid=e.eid, c=count(e.works_on).per(e))), lambda: where(w).select(w.eid, w.c)),
    "a member set per employee": lambda e, w, emp: (
        where(e.salary > 0.5).define(e.nb(count(e.works_on).per(e))),
        lambda: where(x := emp.ref("x"), x.salary > 0.5).select(x.eid, x.nb)),
}


@pytest.mark.parametrize("case", list(_LINK_COUNT_RULES))
def test_a_rule_counts_the_projects_an_employee_s_links_name(staff, case):
    model, rng, emp, _, _ = staff
    emp.nb = model.Property(f"{emp} has nb {Integer:nb}")
    w = model.Concept("W", identify_by={"eid": Integer})
    w.c = model.Property(f"{w} has c {Integer:c}")
    _, read = _LINK_COUNT_RULES[case](emp.ref("e"), w, emp)
    kept = "TRUE" if case == "an entity created per employee" else "e.salary > 0.5"
    for _ in range(_ROUNDS):
        _fill(model, rng)
        want = _rows(model.con.execute(
            f"SELECT e.eid, (SELECT count(*) FROM emp x {_PROJECTS} WHERE x.eid = e.eid) FROM emp e WHERE {kept}"
        ).fetchall())
        assert _rows(read().to_df()) == want
