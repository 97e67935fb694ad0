"""Unary flag columns and foreign-key columns, for declaring concepts and their subtypes."""

import pytest

from rel_support import columns, registrations, rows
from veldra_duckdb.property import ForeignKey
from veldra_duckdb.types import Integer, String


def test_unary_flag_column_on_the_concept_and_its_existing_subtypes(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    student = model.Concept("Student", extends=[person])
    model.con.execute("INSERT INTO person VALUES (1), (2)")
    model.con.execute('ALTER TABLE student ADD COLUMN "ACTIVE" BOOLEAN')
    rel = model.Relationship("{Concept:Person} is active", short_name="active")
    assert columns(model, "person")[-1] == ("active", "BOOLEAN")
    assert rows(model, "person") == [(1, False), (2, False)]
    assert columns(model, "student")[-1] == ("ACTIVE", "BOOLEAN")
    assert student.properties["active"] is rel
    assert registrations(model, "vesk_register_relationship") == []
    issued = len(model.con.statements)
    rel._sync_schema(person)
    assert not [s for s in model.con.statements[issued:] if s.startswith(("ALTER", "UPDATE"))]


@pytest.mark.parametrize("fk_on_source, table, column_type, fk, mapping", [
    (True, "employee", "VARCHAR", ("employee", "manager_id", "manager", "id"), "FK:manager_id"),
    (False, "manager", "BIGINT", ("manager", "manager_id", "employee", "id"), "FKT:manager_id"),
])
def test_foreign_key_column_side_type_and_registrations(model, fk_on_source, table, column_type, fk, mapping):
    model.Concept("Employee", identify_by={"id": Integer})
    model.Concept("Manager", identify_by={"id": String})
    model.Relationship("{Concept:Employee} reports to {Concept:Manager:boss}", mapped_to=ForeignKey("manager_id"),
                       fk_on_source=fk_on_source)
    assert ("manager_id", column_type) in columns(model, table)
    assert registrations(model, "vesk_register_fk") == [fk]
    assert registrations(model, "vesk_register_relationship") == [("Employee", "boss", "Manager", mapping)]


def test_self_reference_registers_fk_on_its_one_table(model):
    model.Concept("Employee", identify_by={"id": Integer})
    model.Relationship("{Concept:Employee} reports to {Concept:Employee:boss}", mapped_to=ForeignKey("boss_id"))
    assert ("boss_id", "BIGINT") in columns(model, "employee")
    assert registrations(model, "vesk_register_relationship")[0][3] == "FK:boss_id"


@pytest.mark.parametrize("fk_on_source, expected_fks", [
    (False, [("manager", "manager_id", "employee", "id")]),
    (True, [("employee", "manager_id", "manager", "id"), ("intern", "manager_id", "manager", "id")]),
])
def test_subtype_keeps_the_parents_key_registration(model, fk_on_source, expected_fks):
    employee = model.Concept("Employee", identify_by={"id": Integer})
    model.Concept("Manager", identify_by={"id": String})
    model.Relationship("{Concept:Employee} reports to {Concept:Manager:boss}", mapped_to=ForeignKey("manager_id"),
                       fk_on_source=fk_on_source)
    model.Concept("Intern", extends=[employee])
    assert registrations(model, "vesk_register_fk") == expected_fks
    assert registrations(model, "vesk_register_relationship")[-1] == (
        "Intern", "boss", "Manager", "FK:manager_id" if fk_on_source else "FKT:manager_id")
    assert [c for c, _ in columns(model, "manager")].count("manager_id") == (0 if fk_on_source else 1)


def test_relationship_waits_for_its_target_concept(model):
    model.Concept("Employee", identify_by={"id": Integer})
    model.Relationship("{Concept:Employee} reports to {Concept:Manager:boss}", mapped_to=ForeignKey("manager_id"))
    assert model._schema_dirty and registrations(model, "vesk_register_relationship") == []
    model.Concept("Manager", identify_by={"id": String})
    assert ("manager_id", "BIGINT") in columns(model, "manager")
    assert registrations(model, "vesk_register_relationship") == [("Employee", "boss", "Manager", "FKT:manager_id")]


def test_unsynced_concept_gets_no_storage(model):
    model.Concept("Ghost", sync=False)
    model.Relationship("{Concept:Ghost} has {Primitive:String:tag}")
    assert model._schema_dirty is True
    assert registrations(model, "vesk_register_relationship") == []
