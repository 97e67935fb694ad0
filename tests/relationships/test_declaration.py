"""Relationship declaration: kinds and names from readings, binding, calls, text forms and the name type."""

import pytest

from rel_support import registrations
from veldra_duckdb.relationship import Relationship, RelationshipName
from veldra_duckdb.types import Boolean, Float, Integer, String


@pytest.fixture
def person(model):
    return model.Concept("Person", identify_by={"id": Integer})


@pytest.mark.parametrize("reading, short_name, expected", [
    ("{Concept:Person} is parent of {Concept:Person:child}", None,
     dict(name="child", is_concept_to_concept=True, target_concept_name="Person", value_type=None)),
    ("{Concept:Person} is parent of {Concept:Person}", None, dict(name="is_parent_of")),
    ("{Concept:Person} is parent of {Concept:Person:child}", "fan", dict(name="fan")),
    ("{Concept:Person} has nickname {Primitive:String:nick}", "x",
     dict(name="nick", column_name="nick", is_primitive_valued=True, target_type=String)),
    ("{Concept:Item} on day {Primitive:Integer:day} has {Primitive:Float:qty}", None,
     dict(name="qty", extra_primitive_roles=[("Integer", "day")], target_type=Float)),
    ("{Concept:A} rates {Concept:B} on {Primitive:Integer:day} with {Primitive:Float:score}", None,
     dict(value_type="Float", value_column_name="score", extra_primitive_roles=[("Integer", "day")])),
    ("{Concept:A} rates {Concept:B} {Primitive:Float}", None, dict(value_column_name="value")),
    ("{Concept:Person} is active", None,
     dict(target_type=Boolean, is_primitive_valued=False, column_name="is_active", is_concept_to_concept=False)),
    ("{Primitive:Integer:is_bucket_1}", None, dict(name="is_bucket_1", target_type=Integer, source_concept_name=None)),
    ("{Concept:A} {Concept:B} {Primitive:Float:w} {Concept:C}", None,
     dict(source_concept_name="A", target_concept_name="C", value_type=None, extra_primitive_roles=[])),
])
def test_reading_gives_kind_and_name(model, reading, short_name, expected):
    rel = Relationship(model, reading, short_name=short_name)
    assert {field: getattr(rel, field) for field in expected} == expected


def test_anonymous_name_and_unbound_relationship(model):
    rel = Relationship(model, "{Concept:Nowhere}{Concept:Else}")
    assert rel.name.startswith("rel_anon_")
    assert model._concepts == {} and model._schema_dirty is False


def test_binding_stores_member_and_reference(model, person):
    rel = model.Relationship("{Concept:Person} is parent of {Concept:Person:child}")
    assert person.properties["child"] is rel
    assert person.child.prop_obj is rel and person.child.concept_ref is person


@pytest.mark.parametrize("reading, kept", [
    ("{Concept:Person} has {Primitive:String:nickname}", {"nick"}),
    ("{Concept:Person} is parent of {Concept:Person:child}", {"child", "nick"}),
])
def test_rebinding_removes_old_name_only_for_value_relationships(model, person, reading, kept):
    rel = model.Relationship(reading)
    person.nick = rel
    assert set(person.properties) == kept
    assert rel.name == "nick"


def test_reserved_name_is_refused_before_binding(model, person):
    with pytest.raises(ValueError):
        model.Relationship("{Concept:Person} has {Concept:Person:model}")
    assert "model" not in person.properties and registrations(model, "vesk_register_relationship") == []


def test_union_target_forces_key_on_source(model):
    union = model.Concept("Party", sync=False)
    object.__setattr__(union, "_is_concept_union", True)
    object.__setattr__(union, "_union_members", {"A": ("a", "id")})
    rel = Relationship(model, "{Concept:Account} owned by {Concept:Party:owner}", fk_on_source=False)
    assert rel.fk_on_source is True and rel._is_union_typed is True
    assert rel._union_members is union._union_members


def test_indexed_value_relationship_call_arity(model, person):
    rel = model.Relationship("{Concept:Person} on {Primitive:Integer:day} in {Primitive:Integer:shift} "
                             "earns {Primitive:Float:rate}")
    with pytest.raises(TypeError, match=r"^'rate' is indexed by day, shift, so it takes 4 arguments \(source, 2 "
                                        r"index value\(s\), value\); 3 were given\.$"):
        rel(person, 1, 2)
    call = rel(person, 1, 2, 3.5)
    assert call.rel is rel and tuple(call.args) == (person, 1, 2, 3.5)


def test_text_forms(model):
    rel = Relationship(model, "{Concept:A} manages {Concept:B:manager}")
    assert (f"{rel:boss}", f"{rel}", str(rel)) == ("{Concept:manager:boss}", "{Concept:manager}", "manager")


@pytest.mark.parametrize("reading, message", [
    ("{Concept:Order} for {Concept:Customer:target_customer}", "it is not Order's 'name' property"),
    (None, "'RelationshipName' object has no attribute 'alias'"),
])
def test_relationship_name_explains_attribute_mix_up(model, reading, message):
    name = Relationship(model, reading).name if reading else RelationshipName("target_customer")
    with pytest.raises(AttributeError, match=message):
        name.alias
    assert name.upper() == "TARGET_CUSTOMER" and name == "target_customer"
    with pytest.raises(AttributeError, match="^__deepcopy_hook__$"):
        name.__deepcopy_hook__
