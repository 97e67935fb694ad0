"""Declaring a concept: its table, keys and engine registration, inherited and identity members, references."""

import pytest

from concepts_support import columns, primary_key, registrations, table_exists
from veldra_duckdb.concept import Concept
from veldra_duckdb.expression import PropertyReference
from veldra_duckdb.types import Integer, String


@pytest.mark.parametrize(("identify_by", "expected_columns", "expected_pk", "registered_keys"), [
    pytest.param(None, [("id", "VARCHAR", True)], ["id"], "id", id="no-identity"),
    pytest.param({"pid": String}, [("pid", "VARCHAR", True)], ["pid"], "pid", id="one-key"),
    pytest.param({"a": Integer, "b": String},
                 [("a", "BIGINT", True), ("b", "VARCHAR", True), ("id", "VARCHAR", False)],
                 ["a", "b"], "a,b", id="composite"),
])
def test_concept_table_keys_and_registration(model, identify_by, expected_columns, expected_pk, registered_keys):
    person = Concept(model, "Person", identify_by=identify_by)

    assert registrations(model, "vesk_register_concept") == [("Person", "person", registered_keys, "")]
    assert columns(model, "person") == expected_columns
    assert primary_key(model, "person") == expected_pk
    assert model._concepts["Person"] is person and model._schema_dirty
    for key in identify_by or {}:
        member = person.properties[key]
        assert (member.name, member.column_name, member.is_concept_to_concept) == (key, key, False)
        assert person.__dict__[key].concept_ref is person


def test_defaults_and_table_name(model):
    plain = Concept(model, "Person", table_name="")
    named = Concept(model, "Order", table_name="orders_2024")

    assert plain.table_name == "person" and named.table_name == "orders_2024"
    assert (plain.identify_by, plain.extends, plain.partitions, plain.properties) == ({}, [], {}, {})
    assert plain._synced is True and plain.name == "Person"
    assert table_exists(model, "orders_2024")


def test_subtype_inherits_members_stored_with_the_parent(model):
    # A subtype that takes its parent's identity names the parent's entities: its table holds their keys, and an
    # inherited member stays in the parent's column, registered there only.
    person = Concept(model, "Person", identify_by={"pid": String})
    age = model.Property(f"{person} has {Integer:age}")
    employee = Concept(model, "Employee", extends=[person])

    assert employee.properties["age"] is age and employee.properties["pid"] is person.properties["pid"]
    assert employee.__dict__["age"].concept_ref is employee
    assert [c[:2] for c in columns(model, "employee")] == [("pid", "VARCHAR")]
    assert ("Employee", "employee", "pid", "Person") in registrations(model, "vesk_register_concept")
    assert ("Employee", "age", "age") not in registrations(model, "vesk_register_property")


def test_subtype_with_an_identity_of_its_own_gets_storage_for_inherited_members(model):
    person = Concept(model, "Person", identify_by={"pid": String})
    age = model.Property(f"{person} has {Integer:age}")
    robot = Concept(model, "Robot", identify_by={"serial": Integer}, extends=[person])

    assert robot.properties["age"] is age
    assert [c[:2] for c in columns(model, "robot")] == [("serial", "BIGINT"), ("pid", "VARCHAR"), ("age", "BIGINT")]
    assert ("Robot", "age", "age") in registrations(model, "vesk_register_property")


def test_member_declared_before_its_target_is_completed_when_target_arrives(model):
    order = Concept(model, "Order")
    placed_by = model.Property(f"{order} placed by {{Concept:Customer}}")
    assert "placed_by_id" not in [c[0] for c in columns(model, "order")]

    Concept(model, "Customer", identify_by={"cid": Integer})

    assert ("placed_by_id", "BIGINT", False) in columns(model, "order")
    assert registrations(model, "vesk_register_fk") == [("order", "placed_by_id", "customer", "cid")]
    assert placed_by.mapped_to.column_name == "placed_by_id"


def test_unsynced_concept_gets_members_but_no_storage(model):
    stub = Concept(model, "Stub", identify_by={"k": String}, sync=False)

    assert "k" in stub.properties and not table_exists(model, "stub")
    assert registrations(model, "vesk_register_concept") == []


def test_ref_aliases_draw_from_the_model_counter(model):
    person = Concept(model, "Person")
    model.ref_counter = 4

    first, second, named = person.ref(), person.ref(), person.ref("p")

    assert (str(first.alias), str(second.alias), str(named.alias)) == ("Person_5", "Person_6", "p")
    assert first._auto_alias is True and not hasattr(named, "_auto_alias")
    assert model.ref_counter == 6


def test_factory_returns_existing_concept_and_constructor_replaces_it(model):
    first = model.Concept("Person")
    assert model.Concept("Person", table_name="other") is first

    second = Concept(model, "Person")
    assert model._concepts["Person"] is second


@pytest.mark.parametrize(("identify_by", "error", "match"), [
    pytest.param({"model": String}, ValueError, "'model' is reserved on 'Person'", id="reserved-identity-name"),
    pytest.param({"pid": "Integer"}, AttributeError, "cannot use 'Integer' as the type", id="type-name-as-text"),
])
def test_refused_identity_leaves_nothing_behind(model, identify_by, error, match):
    with pytest.raises(error, match=match):
        Concept(model, "Person", identify_by=identify_by)

    assert "Person" not in model._concepts
    assert not table_exists(model, "person")
    assert registrations(model, "vesk_register_concept") == []


def test_refusal_after_table_creation_drops_only_the_new_table(model):
    pair = Concept(model, "Pair", identify_by={"a": Integer, "b": String})
    with pytest.raises(ValueError, match="identity is composite"):
        # The identity member's single foreign-key column is named like one of Pair's own keys.
        Concept(model, "Holder", identify_by={"a": pair})

    assert "Holder" not in model._concepts and not table_exists(model, "holder")


@pytest.mark.parametrize("table_was_there", [False, True])
def test_refused_concept_drops_only_a_table_it_created(model, table_was_there):
    if table_was_there:
        model.con._con.execute("CREATE TABLE b (id VARCHAR PRIMARY KEY, note VARCHAR)")
        model.con._con.execute("INSERT INTO b VALUES ('1', 'kept')")
    a = Concept(model, "A")
    model.Property(f"{a} to {{Concept:B}} has {{Primitive:Float:qty}}")

    with pytest.raises(ValueError, match="needs an explicit mapped_to"):
        Concept(model, "B")

    assert "B" not in model._concepts
    assert table_exists(model, "b") == table_was_there
    if table_was_there:
        assert model.con._con.execute("SELECT note FROM b").fetchall() == [("kept",)]


def test_identity_call_replaces_identity_and_resyncs(model):
    person = Concept(model, "Person")
    model.Property(f"{person} has {String:email}")
    other = Concept(model, "Other")
    model.Property(f"{other} has {String:email}")

    with pytest.raises(ValueError, match="Cannot configure identity using property of another concept"):
        person.identify_by(other.email)
    with pytest.raises(ValueError, match="another concept"):
        person.identify_by(person.ref().email)
    assert person.identify_by == {}

    person.identify_by(person.email)

    assert list(person.identify_by) == ["email"] and person.identify_by["email"] is String
    assert registrations(model, "vesk_register_concept")[0] == ("Person", "person", "email", "")
    assert isinstance(person.email, PropertyReference)


def test_redeclaring_a_refused_subtype_recreates_its_inherited_columns(model):
    person = Concept(model, "Person")
    model.Property(f"{person} has {Integer:age}")
    a = Concept(model, "A")
    model.Property(f"{a} to {{Concept:Employee}} has {{Primitive:Float:qty}}")
    with pytest.raises(ValueError, match="needs an explicit mapped_to"):
        Concept(model, "Employee", extends=[person])
    del a.properties["qty"], a.__dict__["qty"]  # drop the member that refused the subtype

    Concept(model, "Employee", extends=[person])

    assert [c[0] for c in columns(model, "employee")] == ["id", "age"]


def test_parents_sharing_a_member_name_and_identity_override(model, monkeypatch):
    left, right = Concept(model, "Left", sync=False), Concept(model, "Right", sync=False)
    first = model.Property(f"{left} has {Integer:label}")
    second = model.Property(f"{right} has {Integer:label}")
    model.Property(f"{right} has {String:code}")
    synced_for = []
    for member in (first, second):
        monkeypatch.setattr(member, "_sync_schema", lambda source, m=member: synced_for.append((m, source)))

    child = Concept(model, "Child", extends=[left, right], identify_by={"code": Integer})

    assert child.properties["label"] is first and child.label.prop_obj is first
    assert [m for m, source in synced_for if source is child] == [first, second]
    code = child.properties["code"]
    assert code is not right.properties["code"] and code.target_type is Integer
    assert child.__dict__["code"].prop_obj is code


@pytest.mark.parametrize("target_synced", [True, False])
def test_member_waiting_for_its_target_completes_whatever_the_target_sync(model, target_synced):
    order = Concept(model, "Order")
    placed_by = model.Property(f"{order} placed by {{Concept:Customer}}")
    assert getattr(placed_by, "_completed_sync_signature", None) is None

    Concept(model, "Customer", identify_by={"cid": Integer}, sync=target_synced)

    assert ("placed_by_id", "BIGINT", False) in columns(model, "order")
    assert placed_by._completed_sync_signature is not None
