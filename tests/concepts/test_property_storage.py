"""Declaring a property creates its column and queues its registrations once; `required` reaches NOT NULL."""

import pytest

from concepts_support import columns, registrations
from veldra_duckdb import property_schema
from veldra_duckdb.concept import Concept
from veldra_duckdb.property import Property
from veldra_duckdb.types import String


@pytest.fixture
def person(model):
    return Concept(model, "Person", identify_by={"pid": String})


@pytest.mark.parametrize(("reading", "kwargs", "expected_column", "registered"), [
    ("{Concept:Person} has {Primitive:Integer:age}", {}, ("age", "BIGINT", False), ("Person", "age", "age")),
    ("{Concept:Person} has {Primitive:Number.size(10,2):amount}", {},
     ("amount", "DECIMAL(10,2)", False), ("Person", "amount", "amount")),
    ("{Concept:Person} has {Primitive:Integer:age}", {"required": True},
     ("age", "BIGINT", True), ("Person", "age", "age")),
    ("{Concept:Person} has {Primitive:Integer:age}", {"column_name": "years"},
     ("years", "BIGINT", False), ("Person", "age", "years")),
    ("{Concept:Person} total {Primitive:Float}", {}, ("total", "DOUBLE", False), ("Person", "total", "total")),
])
def test_value_member_column_and_registration(model, person, reading, kwargs, expected_column, registered):
    prop = model.Property(reading, **kwargs)

    assert person.properties[registered[1]] is prop
    assert columns(model, "person")[-1] == expected_column
    assert registrations(model, "vesk_register_property")[-1] == registered


def test_concept_valued_member_gets_foreign_key_column(model, person):
    order = Concept(model, "Order")
    placed_by = model.Property(f"{order} placed by {person}")

    assert placed_by.column_name == "placed_by_id"
    assert columns(model, "order")[-1] == ("placed_by_id", "VARCHAR", False)
    assert registrations(model, "vesk_register_relationship") == [
        ("Order", "placed_by", "Person", "FK:placed_by_id")]
    assert registrations(model, "vesk_register_fk") == [("order", "placed_by_id", "person", "pid")]


def test_existing_column_named_like_the_member_is_reused(model, person):
    model.con.execute('ALTER TABLE person ADD COLUMN "friend" VARCHAR')

    friend = model.Property(f"{person} has {{Concept:Person:friend}}")

    assert friend.column_name == "friend"


def test_rebinding_unchanged_member_skips_the_sync(model, person, monkeypatch):
    prop = model.Property(f"{person} has {{Primitive:Integer:age}}")
    calls = []
    monkeypatch.setattr(property_schema, "sync_property_schema", lambda p, s: calls.append(s) or True)
    model._schema_dirty = False

    assert prop._sync_schema(person) is None
    person.age = prop
    assert calls == [] and model._schema_dirty

    person.years = prop
    assert calls == [person]


def test_changing_only_required_applies_not_null(model, person):
    prop = model.Property(f"{person} has {{Primitive:Integer:age}}")
    assert columns(model, "person")[-1] == ("age", "BIGINT", False)

    prop.required = True
    person.age = prop

    assert columns(model, "person")[-1] == ("age", "BIGINT", True)


def test_incomplete_sync_is_retried(model):
    order = Concept(model, "Order")
    prop = Property(model, "{Concept:Order} placed by {Concept:Customer}")
    assert getattr(prop, "_completed_sync_signature", None) is None

    Concept(model, "Customer")

    assert prop._completed_sync_signature[6:8] == ("ForeignKey", "placed_by_id")
    assert prop._sync_schema(order) is None


def test_member_of_unsynced_concept_touches_nothing(model):
    Concept(model, "Stub", sync=False)
    model._schema_dirty = False

    prop = model.Property("{Concept:Stub} has {Primitive:String:label}")

    assert prop._sync_schema(model._concepts["Stub"]) is None
    assert not model._schema_dirty and registrations(model, "vesk_register_property") == []


def test_unsynced_binding_enters_the_member_without_storage(model, person):
    prop = Property(model, "{Concept:Person} has {Primitive:String:nick}", sync=False)

    assert person.properties["nick"] is prop and person.nick.prop_obj is prop
    assert "nick" not in [c[0] for c in columns(model, "person")]
    assert ("Person", "nick", "nick") not in registrations(model, "vesk_register_property")
    assert (prop.subject, prop.target) == ("Person", "String")


@pytest.mark.parametrize("sync", [False, True])
def test_member_declared_on_a_relationship_binds_to_it(model, person, sync):
    from veldra_duckdb.relationship import Relationship

    shipments = Relationship(model, f"{person} ships {{Concept:Parcel:shipments}}")
    weight = Property(model, "{Concept:shipments} has {Primitive:Float:weight}", sync=sync)

    assert shipments.properties["weight"] is weight and shipments.weight.prop_obj is weight
    assert weight.source_concept_name == "shipments" and "weight" not in person.properties
