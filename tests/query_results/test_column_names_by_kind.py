"""Every kind of select expression, and the name its unaliased column takes: the member or expression as the user
wrote it, never the SQL the engine answers it by (a correlated subquery, a window form, a derived table's column, a
hop's alias). Each case is checked by its names and by its rows against DuckDB's own SQL over the same tables.

A member read alone is named by its name (`dname`, through a path too); inside an expression or an aggregate, by its
reference and its name (`sum(E.salary)`), a member reached through a path by the path (`max(emp.dept.dname)`), a
member an unconditional define computes as read (`length(dept.shout)`). An aggregate is named by its call whatever
`.per(...)` and `.where(...)` it carries and however the engine computes it, a member whose name is a word of DuckDB's
grammar quoted as DuckDB quotes it in every form (`max(proj."cost")`). A union's column is named as the union
names it (`did`, `total`), alone and inside an expression (`avg(total)`), not by its place (`col_2`).
"""

import pandas as pd
import pytest

from veldra_duckdb import ForeignKey, distinct, std, union, where
from veldra_duckdb.std.aggregates import (
    asc, avg, avg_over, bottom, count, desc, max, rank, row_number, sum, top,
)
from veldra_duckdb.std.strings import upper
from veldra_duckdb.types import Float, Integer, String


@pytest.fixture
def staff(model):
    dept = model.Concept("Dept", identify_by={"did": Integer})
    dept.dname = model.Property(f"{dept} named {String:dname}")
    emp = model.Concept("Emp", identify_by={"eid": Integer})
    emp.name = model.Property(f"{emp} has {String:name}")
    emp.salary = model.Property(f"{emp} earns {Float:salary}")
    emp.dept = model.Property(f"{emp} works in {dept}", mapped_to=ForeignKey("dept_id"))
    proj = model.Concept("Proj", identify_by={"pid": Integer})
    proj.title = model.Property(f"{proj} titled {String:title}")
    proj.cost = model.Property(f"{proj} costs {Float:cost}")
    proj.dept = model.Property(f"{proj} run by {dept}", mapped_to=ForeignKey("dept_id"))
    emp.assigned = model.Relationship(f"{emp} assigned to {proj} for {Float:hours}")
    dept.shout = model.Property(f"{dept} has {String:shout}")
    emp.band = model.Property(f"{emp} in {String:band}")
    model.define(*[dept.new(did=i, dname=n) for i, n in [(1, "eng"), (2, "ops"), (3, "hr")]])
    model.define(*[emp.new(eid=i, name=n, salary=s, dept=dept.lookup(did=d)) for i, n, s, d in
                   [(1, "ann", 3.0, 1), (2, "bob", 5.0, 1), (3, "cy", 4.0, 2), (4, "di", None, 2)]])
    model.define(*[proj.new(pid=i, title=t, cost=c, dept=dept.lookup(did=d)) for i, t, c, d in
                   [(1, "x", 1.0, 1), (2, "y", 2.0, 1), (3, "z", 4.0, 2)]])
    model.define(dept.shout(upper(dept.dname)))
    where(emp.salary > 3.5).define(emp.band("high"))
    model.con.execute("INSERT INTO rel_emp_assigned_proj VALUES (1, 1, 2.0), (2, 1, 6.0), (3, 3, 1.0)")
    return model, dept, emp, proj


def _cases(dept, emp, proj):
    E, P, D = emp.ref("E"), proj.ref("P"), dept.ref("D")
    h = Float.ref("h")
    emp_dept = "FROM emp JOIN dept ON emp.dept_id = dept.did"
    totals = union(where(emp.dept == dept).select(dept.did, emp.eid, sum(emp.salary).per(dept, emp).alias("total")))
    totals_sql = f"(SELECT did, eid, sum(salary) AS total {emp_dept} GROUP BY did, eid)"
    names = union(where(emp.salary > 3).select(emp.name), where(emp.salary < 3).select(emp.name))
    return {
        "member": (lambda: where().select(emp.name), ["name"], "SELECT name FROM emp"),
        "member through a path": (lambda: where().select(emp.name, emp.dept.dname), ["name", "dname"],
                                  f"SELECT name, dname {emp_dept}"),
        "member through a foreign key": (lambda: where(emp.dept == dept).select(emp.name, dept.dname),
                                         ["name", "dname"], f"SELECT name, dname {emp_dept}"),
        "aggregates of the whole": (lambda: where().select(sum(emp.salary), count(emp)),
                                    ["sum(emp.salary)", "count(emp)"], "SELECT sum(salary), count(*) FROM emp"),
        "aggregate per group": (lambda: where(emp.dept == dept).select(dept.dname, sum(emp.salary).per(dept)),
                                ["dname", "sum(emp.salary)"], f"SELECT dname, sum(salary) {emp_dept} GROUP BY did, dname"),
        "aggregate per group beside rows": (
            lambda: where(emp.dept == dept).select(emp.name, sum(emp.salary).per(dept)),
            ["name", "sum(emp.salary)"], f"SELECT name, sum(salary) OVER (PARTITION BY did) {emp_dept}"),
        "row minus its group's average": (
            lambda: where(emp.dept == dept).select(emp.name, emp.salary - avg(emp.salary).per(dept)),
            ["name", "(emp.salary - avg(emp.salary))"],
            f"SELECT name, salary - avg(salary) OVER (PARTITION BY did) {emp_dept}"),
        "row's share of the whole": (lambda: where().select(emp.name, emp.salary / sum(emp.salary)),
                                     ["name", "(emp.salary / sum(emp.salary))"],
                                     "SELECT name, salary / sum(salary) OVER () FROM emp"),
        "count with a where of its own per group": (
            lambda: where().select(dept.dname, count(E).per(dept).where(E.dept == dept)), ["dname", "count(E)"],
            "SELECT dname, (SELECT count(*) FROM emp WHERE dept_id = did) FROM dept"),
        "sum with a where of its own per group": (
            lambda: where().select(dept.dname, sum(E.salary).per(dept).where(E.dept == dept)),
            ["dname", "sum(E.salary)"], "SELECT dname, (SELECT sum(salary) FROM emp WHERE dept_id = did) FROM dept"),
        "count with a where of its own and no group": (
            lambda: where().select(dept.dname, count(E).where(E.salary > 3)), ["dname", "count(E)"],
            "SELECT dname, (SELECT count(*) FROM emp WHERE salary > 3) FROM dept"),
        "aggregate over a path per group": (
            lambda: where(emp.dept == dept).select(dept.did, max(emp.dept.dname).per(dept)),
            ["did", "max(emp.dept.dname)"], f"SELECT did, max(dname) {emp_dept} GROUP BY did"),
        "aggregate over a path beside an unrelated concept": (
            lambda: where().select(dept.dname, count(emp.dept.dname)), ["dname", "count(emp.dept.dname)"],
            f"SELECT dname, (SELECT count(dname) {emp_dept}) FROM dept"),
        "aggregate over a link's path per entity": (
            lambda: where().select(emp.name, sum(emp.assigned.cost).per(emp)), ["name", "sum(emp.assigned.cost)"],
            "SELECT name, sum(cost) FROM emp LEFT JOIN rel_emp_assigned_proj ON source_id = eid "
            "LEFT JOIN proj ON pid = target_id GROUP BY eid, name"),
        "two concepts counted per a shared group": (
            lambda: where(E.dept == D, P.dept == D).select(D.dname, count(E).per(D), count(P).per(D)),
            ["dname", "count(E)", "count(P)"],
            "SELECT dname, (SELECT count(*) FROM emp WHERE dept_id = did), (SELECT count(*) FROM proj "
            "WHERE dept_id = did) FROM dept WHERE did IN (SELECT dept_id FROM emp) AND did IN (SELECT dept_id FROM proj)"),
        "two concepts counted per a shared group by its identity": (
            lambda: where(E.dept == D, P.dept == D).select(D.did, count(E).per(D), count(P).per(D)),
            ["did", "count(E)", "count(P)"],
            "SELECT did, (SELECT count(*) FROM emp WHERE dept_id = did), (SELECT count(*) FROM proj "
            "WHERE dept_id = did) FROM dept WHERE did IN (SELECT dept_id FROM emp) AND did IN (SELECT dept_id FROM proj)"),
        "aggregate of a member named by a keyword per group": (
            lambda: where(proj.dept == dept).select(dept.did, max(proj.cost).per(dept)), ["did", 'max(proj."cost")'],
            "SELECT did, max(cost) FROM proj JOIN dept ON proj.dept_id = did GROUP BY did"),
        "that aggregate with a where of its own": (
            lambda: where().select(dept.did, max(P.cost).per(dept).where(P.dept == dept)), ["did", 'max(P."cost")'],
            "SELECT did, (SELECT max(cost) FROM proj WHERE dept_id = did) FROM dept"),
        "that aggregate with a where over the query's rows": (
            lambda: where(proj.dept == dept).select(dept.did, max(proj.cost).per(dept).where(proj.cost > 1)),
            ["did", 'max(proj."cost")'],
            "SELECT did, max(cost) FILTER (WHERE cost > 1) FROM proj JOIN dept ON proj.dept_id = did GROUP BY did"),
        "sum with a where over the query's rows": (
            lambda: where(emp.dept == dept).select(dept.did, sum(emp.salary).per(dept).where(emp.salary > 3)),
            ["did", "sum(emp.salary)"],
            f"SELECT did, sum(salary) FILTER (WHERE salary > 3) {emp_dept} GROUP BY did"),
        "that aggregate beside rows": (
            lambda: where(proj.dept == dept).select(proj.pid, max(proj.cost).per(dept)), ["pid", 'max(proj."cost")'],
            "SELECT pid, max(cost) OVER (PARTITION BY did) FROM proj JOIN dept ON proj.dept_id = did"),
        "row's share of the whole of a member named by a keyword": (
            lambda: where().select(proj.pid, proj.cost / sum(proj.cost)), ["pid", '(proj."cost" / sum(proj."cost"))'],
            "SELECT pid, cost / sum(cost) OVER () FROM proj"),
        "rank": (lambda: where().select(emp.name, rank(desc(emp.salary))),
                 ["name", "rank() OVER (ORDER BY emp.salary DESC NULLS LAST)"],
                 "SELECT name, rank() OVER (ORDER BY salary DESC NULLS LAST) FROM emp"),
        "row number": (lambda: where().select(emp.name, row_number(asc(emp.eid))),
                       ["name", "row_number() OVER (ORDER BY emp.eid ASC NULLS LAST)"],
                       "SELECT name, row_number() OVER (ORDER BY eid) FROM emp"),
        "top": (lambda: where(top(2, desc(emp.salary))).select(emp.name, emp.salary), ["name", "salary"],
                "SELECT name, salary FROM emp ORDER BY salary DESC NULLS LAST LIMIT 2"),
        "bottom": (lambda: where(bottom(1, emp.salary)).select(emp.name), ["name"],
                   "SELECT name FROM emp ORDER BY salary LIMIT 1"),
        "distinct": (lambda: where().select(distinct(emp.dept.dname)), ["dname"], f"SELECT DISTINCT dname {emp_dept}"),
        "window aggregate per group": (
            lambda: where(emp.dept == dept).select(emp.name, avg_over(emp.salary).per(dept)),
            ["name", "avg(emp.salary) OVER (PARTITION BY dept.did)"],
            f"SELECT name, avg(salary) OVER (PARTITION BY did) {emp_dept}"),
        "member an unconditional define computes": (lambda: where().select(dept.did, dept.shout), ["did", "shout"],
                                                    "SELECT did, upper(dname) FROM dept"),
        "that member through a reference": (lambda: where().select(D.did, D.shout), ["did", "shout"],
                                            "SELECT did, upper(dname) FROM dept"),
        "that member through a path": (lambda: where().select(emp.name, emp.dept.shout), ["name", "shout"],
                                       f"SELECT name, upper(dname) {emp_dept}"),
        "that member inside a call": (lambda: where().select(dept.did, std.strings.length(dept.shout)),
                                      ["did", "length(dept.shout)"], "SELECT did, length(dname) FROM dept"),
        "member a conditional define gives": (lambda: where().select(emp.name, emp.band), ["name", "band"],
                                              "SELECT name, CASE WHEN salary > 3.5 THEN 'high' END FROM emp"),
        "value of a link": (lambda: where(emp.assigned(proj, h)).select(emp.name, h), ["name", "hours"],
                            "SELECT name, hours FROM emp JOIN rel_emp_assigned_proj ON source_id = eid"),
        "sum of a link's value per entity": (
            lambda: where(emp.assigned(proj, h)).select(emp.name, sum(h).per(emp)), ["name", "sum(hours)"],
            "SELECT name, sum(hours) FROM emp JOIN rel_emp_assigned_proj ON source_id = eid GROUP BY eid, name"),
        "aliases": (lambda: where().select(emp.name.alias("who"), (emp.salary * 2).alias("double")),
                    ["who", "double"], "SELECT name, salary * 2 FROM emp"),
        "arithmetic of members": (lambda: where().select(emp.salary * 2 + 1, emp.salary - emp.eid),
                                  ["((emp.salary * 2) + 1)", "(emp.salary - emp.eid)"],
                                  "SELECT salary * 2 + 1, salary - eid FROM emp"),
        "library calls": (lambda: where().select(upper(emp.name), std.math.abs(emp.salary)),
                          ["upper(emp.name)", "abs(emp.salary)"], "SELECT upper(name), abs(salary) FROM emp"),
        "union of two queries": (lambda: names, ["name"],
                                 "SELECT name FROM emp WHERE salary > 3 UNION SELECT name FROM emp WHERE salary < 3"),
        "column of a union": (lambda: where().select(names[0]), ["name"],
                              "SELECT name FROM emp WHERE salary > 3 UNION SELECT name FROM emp WHERE salary < 3"),
        "aggregate of a union's column": (lambda: where().select(totals[0], avg(totals[2]).per(totals[0])),
                                          ["did", "avg(total)"], f"SELECT did, avg(total) FROM {totals_sql} GROUP BY did"),
        "arithmetic of a union's columns": (lambda: where().select(totals[0], totals[1], totals[2] * 2),
                                            ["did", "eid", "(total * 2)"], f"SELECT did, eid, total * 2 FROM {totals_sql}"),
    }


def _sorted_rows(frame):
    return sorted((tuple(None if pd.isna(v) else round(v, 9) if isinstance(v, float) else v for v in row)
                   for row in frame.itertuples(index=False, name=None)), key=repr)


CASES = [
    "member", "member through a path", "member through a foreign key", "aggregates of the whole",
    "aggregate per group", "aggregate per group beside rows", "row minus its group's average",
    "row's share of the whole", "count with a where of its own per group", "sum with a where of its own per group",
    "count with a where of its own and no group", "aggregate over a path per group",
    "aggregate over a path beside an unrelated concept",
    "aggregate over a link's path per entity", "two concepts counted per a shared group",
    "two concepts counted per a shared group by its identity", "aggregate of a member named by a keyword per group",
    "that aggregate with a where of its own", "that aggregate with a where over the query's rows",
    "sum with a where over the query's rows", "that aggregate beside rows",
    "row's share of the whole of a member named by a keyword", "rank", "row number", "top", "bottom", "distinct",
    "window aggregate per group", "member an unconditional define computes", "that member through a reference",
    "that member through a path", "that member inside a call", "member a conditional define gives",
    "value of a link", "sum of a link's value per entity", "aliases", "arithmetic of members", "library calls",
    "union of two queries", "column of a union", "aggregate of a union's column", "arithmetic of a union's columns",
]


@pytest.mark.parametrize("case", CASES)
def test_each_kind_of_column_is_named_as_written_and_answers_as_duckdb(staff, case):
    model, dept, emp, proj = staff
    make, names, sql = _cases(dept, emp, proj)[case]
    frame = make().to_df()
    assert list(frame.columns) == names
    assert _sorted_rows(frame) == _sorted_rows(model.con.execute(sql).df())


def test_queries_answered_block_by_block_keep_each_ones_own_key_name(staff):
    """Two queries of one shape that differ only in the key they select: each keeps its own key's name and values,
    however the names of the first were remembered."""
    model, dept, emp, proj = staff
    E, P, D = emp.ref("E"), proj.ref("P"), dept.ref("D")
    for name, values in [("dname", {"eng", "ops"}), ("did", {1, 2}), ("dname", {"eng", "ops"})]:
        frame = where(E.dept == D, P.dept == D).select(getattr(D, name), count(E).per(D), count(P).per(D)).to_df()
        assert list(frame.columns) == [name, "count(E)", "count(P)"]
        assert set(frame[name]) == values


def test_columns_named_alike_are_told_apart_by_suffix(staff):
    """A group's total and the whole's total beside rows are both `sum(emp.salary)` as written: the second takes the
    suffix DuckDB gives a repeated name, and each column keeps its own values."""
    model, dept, emp, proj = staff
    frame = where(emp.dept == dept).select(emp.name, sum(emp.salary).per(dept), sum(emp.salary)).to_df()
    assert list(frame.columns) == ["name", "sum(emp.salary)", "sum(emp.salary)_1"]
    expected = model.con.execute("SELECT name, sum(salary) OVER (PARTITION BY did), sum(salary) OVER () "
                                 "FROM emp JOIN dept ON dept_id = did").df()
    assert _sorted_rows(frame) == _sorted_rows(expected)


# A member selected again through the same reference is the same column named again: the repeat takes DuckDB's
# suffix; only one name read through two references, or shared with another column, is told apart by reference.
_REPEATS = [
    pytest.param(lambda emp, dept, E, F: where().select(emp.salary, emp.salary), ["salary", "salary_1"],
                 "SELECT salary, salary FROM emp", id="a member twice"),
    pytest.param(lambda emp, dept, E, F: where().select(E.eid, E.salary, E.salary, E.salary),
                 ["eid", "salary", "salary_1", "salary_2"], "SELECT eid, salary, salary, salary FROM emp E",
                 id="through a named reference three times"),
    pytest.param(lambda emp, dept, E, F: where(emp.dept == dept).select(dept.dname, emp.name, dept.dname),
                 ["dname", "name", "dname_1"], "SELECT dname, name, dname FROM emp JOIN dept ON dept_id = did",
                 id="apart from each other"),
    pytest.param(lambda emp, dept, E, F: where(E.dept == F.dept).select(E.salary, F.salary, E.salary),
                 ["E_salary", "F_salary", "E_salary_1"],
                 "SELECT E.salary AS E_salary, F.salary AS F_salary, E.salary AS E_salary FROM emp E "
                 "JOIN emp F ON E.dept_id = F.dept_id", id="two references"),
    pytest.param(lambda emp, dept, E, F: where().select(E.salary, (E.salary * 2).alias("salary")),
                 ["E_salary", "salary"], "SELECT E.salary AS E_salary, E.salary * 2 AS salary FROM emp E",
                 id="an alias of the same name"),
]


@pytest.mark.parametrize(("make", "names", "sql"), _REPEATS)
def test_a_column_selected_again_takes_duckdbs_suffix(staff, make, names, sql):
    model, dept, emp, proj = staff
    query = make(emp, dept, emp.ref("E"), emp.ref("F"))
    frame = query.to_df()
    assert list(frame.columns) == names
    assert _sorted_rows(frame) == _sorted_rows(model.con.execute(sql).df())
    # The text names its columns as the frame does, before DuckDB's suffixes.
    assert [column[0] for column in model.con.execute(query.to_sql()).description] == \
        [column[0] for column in model.con.execute(sql).description]
