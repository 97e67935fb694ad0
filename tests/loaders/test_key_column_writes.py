"""Foreign-key members written under their declared column, lookups written as keys, and one define as one unit."""

import pandas as pd
import pytest

from loader_support import rows
from veldra_duckdb.property import ForeignKey
from veldra_duckdb.relationship import Relationship
from veldra_duckdb.types import Integer, String


def _declare_property(model, person, company):
    model.Property("{Concept:Person} works for {Concept:Company:employer}", mapped_to=ForeignKey("boss_id"))


def _declare_source_side_relationship(model, person, company):
    person.employer = Relationship(model, f"{person} works for {company}", mapped_to=ForeignKey("boss_id"),
                                   fk_on_source=True)


def _declare_target_side_relationship(model, person, company):
    person.employer = model.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("boss_id"))


@pytest.fixture(params=[
    (_declare_property, "SELECT id, boss_id FROM person", [(1, 10), (2, 11), (3, 12), (4, 13)]),
    (_declare_source_side_relationship, "SELECT id, boss_id FROM person", [(1, 10), (2, 11), (3, 12), (4, 13)]),
    (_declare_target_side_relationship, "SELECT boss_id, id FROM company", [(1, 10), (2, 11), (3, 12), (4, 13)]),
], ids=["property", "relationship", "relationship-keyed-on-the-target"])
def staff(model, request):
    declare, stored_sql, stored = request.param
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    model.Property("{Concept:Company} has {Primitive:String:name}")
    declare(model, person, company)
    model.define(company.new(id=10, name="Acme"), company.new(id=11, name="Beta"), company.new(id=12, name="Gamma"))
    return person, company, stored_sql, stored


def test_foreign_key_member_is_written_and_read_under_its_declared_column(model, staff):
    person, company, stored_sql, stored = staff
    frame = model.data(pd.DataFrame({"id": [1, 2], "co": [10, 11]}))
    model.define(person.new(id=frame.id, employer=company.lookup(id=frame.co)))
    model.define(person.new(id=3, employer=company.lookup(name="Gamma")))
    model.define(person.new(id=4, employer=company.lookup(name="Delta")), company.new(id=13, name="Delta"))
    assert sorted(model.con.execute(stored_sql).fetchall()) == stored
    p, c = person.ref(), company.ref()
    got = model.where(p.employer(c)).select(p.id, c.name).to_df()
    assert sorted(got.itertuples(index=False, name=None)) == [(1, "Acme"), (2, "Beta"), (3, "Gamma"), (4, "Delta")]


@pytest.fixture
def reporting(model):
    employee = model.Concept("Employee", identify_by={"eid": Integer})
    manager = model.Concept("Manager", identify_by={"mid": String})
    model.Property("{Concept:Manager} has {Primitive:String:name}")
    employee.manager = Relationship(model, f"{employee} reports to {manager}", mapped_to=ForeignKey("manager_id"),
                                    fk_on_source=True)
    model.Relationship("{Concept:Employee} trusts {Concept:Manager:trusted}")
    model.define(employee.new(eid=1), employee.new(eid=2), manager.new(mid="M1", name="Ann"),
                 manager.new(mid="M2", name="Bob Inc"))
    return employee, manager


def test_relationship_facts_write_the_target_key_into_the_source_table(model, reporting):
    employee, manager = reporting
    model.define(employee.manager(employee.lookup(eid=1), manager.lookup(mid="M1")))
    model.define(employee.manager(employee.lookup(eid=2), manager.lookup(name="Bob Inc")))
    assert rows(model, "employee") == [(1, "M1"), (2, "M2")]
    model.define(employee.trusted(employee.lookup(eid=1), manager.lookup(name="Bob Inc")))
    assert rows(model, "rel_employee_trusted_manager") == [(1, "M2")]
    e, m = employee.ref(), manager.ref()
    got = model.where(e.manager(m)).select(e.eid, m.name).to_df()
    assert sorted(got.itertuples(index=False, name=None)) == [(1, "Ann"), (2, "Bob Inc")]


def test_relationship_fact_through_a_lookup_that_finds_no_row_writes_nothing(model, reporting):
    employee, manager = reporting
    model.define(employee.manager(employee.lookup(eid=1), manager.lookup(mid="M1")),
                 employee.manager(employee.lookup(eid=2), manager.lookup(name="Nobody")))
    with pytest.raises(ValueError, match=r"Manager\.lookup\(name='Nobody'\) matches no row.*Nothing was written"):
        model.flush_pending_rules()
    (result,) = model.flush_pending_rules(on_error="skip")
    assert isinstance(result.error, ValueError)
    assert rows(model, "employee") == [(1, None), (2, None)]


def test_a_repeated_relationship_fact_keeps_one_row(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Relationship("{Concept:Person} likes {Concept:Person:liked}")
    model.define(person.new(pid=1), person.new(pid=2))
    for _ in range(2):
        model.define(person.liked(person.lookup(pid=1), person.lookup(pid=2)))
    assert rows(model, "rel_person_liked_person") == [(1, 2)]
    assert rows(model, "person") == [(1,), (2,)]


def test_one_define_over_two_concepts_is_all_or_nothing(model):
    airline = model.Concept("Airline", identify_by={"carrier": String})
    airport = model.Concept("Airport", identify_by={"faa": String})
    model.Property("{Concept:Airport} has {Primitive:Integer:alt}")
    model.define(airline.new(carrier="AA"))
    frame = model.data(pd.DataFrame({"carrier": ["B6", "DL"]}))
    for first in (airline.new(carrier="UA"), airline.new(carrier=frame.carrier)):
        with pytest.raises(Exception, match="Could not convert string 'high'"):
            model.define(first, airport.new(faa="JFK", alt=13), airport.new(faa="BAD", alt="high"))
        assert rows(model, "airline") == [("AA",)]
        assert rows(model, "airport") == []
    model.define(airline.new(carrier="UA"), airline.new(carrier=frame.carrier))
    assert rows(model, "airline") == [("AA",), ("B6",), ("DL",), ("UA",)]


def test_member_calls_on_a_value_bridge_through_lookups_are_written(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.label = model.Relationship(f"{person} has label {String:label}")
    model.define(person.new(pid=1), person.new(pid=2))
    model.define(person.lookup(pid=1).label("x"))
    model.define(person.label(person.lookup(pid=2), "y"), person.lookup(pid=2).label("z"))
    assert rows(model, "rel_person_label") == [(1, "x"), (2, "y"), (2, "z")]
    p, s = person.ref(), String.ref("s")
    got = model.where(p.label(s)).select(p.pid, s).to_df()
    assert sorted(got.itertuples(index=False, name=None)) == [(1, "x"), (2, "y"), (2, "z")]
