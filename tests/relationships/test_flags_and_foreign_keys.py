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
    (True, [("employee", "manager_id", "manager", "id")]),
])
def test_subtype_reads_the_parents_key_column(model, fk_on_source, expected_fks):
    # An intern is the employee of the same key: the relationship stays in the employee's storage, registered there.
    employee = model.Concept("Employee", identify_by={"id": Integer})
    model.Concept("Manager", identify_by={"id": String})
    model.Relationship("{Concept:Employee} reports to {Concept:Manager:boss}", mapped_to=ForeignKey("manager_id"),
                       fk_on_source=fk_on_source)
    model.Concept("Intern", extends=[employee])
    assert registrations(model, "vesk_register_fk") == expected_fks
    assert registrations(model, "vesk_register_relationship")[-1] == (
        "Employee", "boss", "Manager", "FK:manager_id" if fk_on_source else "FKT:manager_id")
    assert "manager_id" not in [c for c, _ in columns(model, "intern")]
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


class _Role:
    def __init__(self, sql_type=None):
        if sql_type:
            self.sql_type = sql_type


@pytest.mark.parametrize("name, target_type, column, column_type, default", [
    ("", None, "unary_flag", "BOOLEAN", False),
    ("nickname", _Role("VARCHAR"), "nickname", "VARCHAR", None),
    ("vip", _Role(), "vip", "BOOLEAN", False),
])
def test_unary_flag_name_type_and_default(model, name, target_type, column, column_type, default):
    person = model.Concept("Person", identify_by={"id": Integer})
    model.con.execute("INSERT INTO person VALUES (1)")
    rel = model.Relationship("{Concept:Person} is flagged")
    rel.name, rel.target_type = name, target_type
    rel._sync_schema(person)
    assert columns(model, "person")[-1] == (column, column_type)
    assert rows(model, "person")[0][-1] == default


@pytest.mark.parametrize("subtype_first", [True, False])
def test_unary_flag_reaches_subtypes_in_either_order(model, subtype_first):
    person = model.Concept("Person", identify_by={"id": Integer})
    if subtype_first:
        model.Concept("Student", extends=[person])
    rel = model.Relationship("{Concept:Person} is active", short_name="active")
    if not subtype_first:
        model.Concept("Student", extends=[person])
    # A student is the person of the same key: the flag stays in the person's column.
    assert ("active", "BOOLEAN") in columns(model, "person")
    assert "active" not in [c for c, _ in columns(model, "student")]
    assert model._concepts["Student"].properties["active"] is rel


def test_mapping_of_another_kind_creates_nothing(model):
    model.Concept("Employee", identify_by={"id": Integer})
    model.Concept("Manager", identify_by={"id": Integer})
    issued = len(model.con.statements)
    model.Relationship("{Concept:Employee} reports to {Concept:Manager:boss}", mapped_to=object())
    assert model.con.statements[issued:] == []
    assert registrations(model, "vesk_register_relationship") == [] == registrations(model, "vesk_register_fk")
