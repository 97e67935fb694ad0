"""Inside `model.deferred_evaluation()` the user's writes take effect in the order they are made: a define queued
before a statement (a looked-up value) is written before that statement runs; the rules settle when the block ends."""

import pytest

from veldra_duckdb.types import Integer

LINKS = "SELECT * FROM rel_emp_works_in_dept ORDER BY ALL"


@pytest.fixture
def staff(model):
    dept = model.Concept("Dept", identify_by={"id": Integer})
    emp = model.Concept("Emp", identify_by={"eid": Integer})
    model.Relationship("{Concept:Emp} works in {Concept:Dept}")
    model.Relationship("{Concept:Emp} placed {Concept:Dept}")
    model.define(dept.new(id=7), dept.new(id=8), emp.new(eid=1), emp.new(eid=2))
    e, d = emp.ref(), dept.ref()
    model.where(emp.works_in(e, d)).define(emp.placed(e, d))
    return model, emp, dept


@pytest.mark.parametrize(("statement", "links_after"), [
    ("DELETE FROM rel_emp_works_in_dept", []),
    ("DELETE FROM rel_emp_works_in_dept WHERE target_id = 8", [(1, 7)]),
    ("INSERT INTO rel_emp_works_in_dept VALUES (2, 8)", [(1, 7), (1, 8), (2, 8)]),
])
def test_a_statement_after_a_looked_up_define_sees_it(staff, statement, links_after):
    model, emp, dept = staff
    with model.deferred_evaluation():
        model.define(emp.works_in(emp.lookup(eid=1), dept.lookup(id=7)))
        model.define(emp.works_in(emp.lookup(eid=1), dept.lookup(id=8)))
        assert model.con.execute(LINKS).fetchall() == [(1, 7), (1, 8)]
        model.con.execute(statement)
        assert model.con.execute("SELECT count(*) FROM rel_emp_placed_dept").fetchone() == (0,)
    assert model.con.execute(LINKS).fetchall() == links_after
    assert model.con.execute("SELECT * FROM rel_emp_placed_dept ORDER BY ALL").fetchall() == links_after
