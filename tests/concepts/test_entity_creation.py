"""`Concept.new`, calling a concept, and the facts stated on entity creations."""

import pytest

from concepts_support import columns, registrations
from veldra_duckdb.concept import Concept, ConceptReference, EntityCreation, PropertyFact, RelationshipFact
from veldra_duckdb.types import Integer, String


def test_new_declares_missing_fields_as_text_members(model):
    person = Concept(model, "Person")
    model.Property(f"{person} has {Integer:age}")

    first = person.new({"name": "A", "age": 3}, "ignored", name="B", nickname="Bo")

    assert first._properties == {"name": "B", "age": 3, "nickname": "Bo"}
    assert [c[:2] for c in columns(model, "person")][1:] == [("age", "BIGINT"), ("name", "VARCHAR"),
                                                             ("nickname", "VARCHAR")]
    assert ("Person", "nickname", "nickname") in registrations(model, "vesk_register_property")
    assert person.nickname.prop_obj is person.properties["nickname"]

    before = dict(person.properties)
    second = person.new(nickname="Al")
    assert person.properties == before
    assert (first._var_name, second._var_name) == ("person_1", "person_2")


def test_new_without_fields_still_draws_a_name(model):
    order = Concept(model, "Order")

    assert order.new()._properties == {} and model.ref_counter == 1


@pytest.fixture
def catalog(model):
    customer = Concept(model, "Customer", identify_by={"cid": Integer})
    order = Concept(model, "Order")
    model.Property(f"{order} has {String:status}")
    model.Property(f"{order} placed by {customer}")
    shipment = Concept(model, "Shipment")
    from veldra_duckdb.relationship import Relationship

    Relationship(model, f"{order} has {shipment:shipments}")
    Relationship(model, f"{order} tagged {String:tag}")
    return order, customer, shipment


def test_member_calls_on_entity_creations(model, catalog):
    order, customer, shipment = catalog
    o, c, s = order.new(status="new"), customer.new(cid=1), shipment.new()

    status = o.status("paid")
    link = o.shipments(s)
    placed = o.placed_by(c)
    tagged = o.tag("x")

    assert isinstance(status, PropertyFact) and (status.property_name, status.value) == ("status", "paid")
    assert isinstance(link, RelationshipFact) and link.relationship_name == "shipments"
    assert link._source is o and link._target is s
    assert isinstance(placed, PropertyFact) and o._properties["placed_by"] is c
    assert isinstance(tagged, PropertyFact) and o._properties["tag"] == "x"
    assert o._properties["status"] == "paid" and "shipments" not in o._properties
    assert not hasattr(o, "no_such_member")


@pytest.mark.parametrize(("identify_by", "arg_kind", "key_field"), [
    pytest.param({"ssn": String}, "reference", "ssn", id="single-key"),
    pytest.param(None, "reference", "id", id="no-identity"),
    pytest.param({"a": Integer, "b": Integer}, "member", "a", id="composite-member-argument"),
])
def test_calling_a_concept_states_a_subtype_insertion(model, identify_by, arg_kind, key_field):
    person = Concept(model, "Person")
    model.Property(f"{person} has {Integer:a}")
    employee = Concept(model, "Employee", identify_by=identify_by, extends=[person])
    arg = person.ref() if arg_kind == "reference" else person.a

    creation = employee(arg)

    assert isinstance(creation, EntityCreation) and creation._concept is employee
    assert list(creation._properties) == [key_field] and creation._properties[key_field] is arg
    assert key_field in employee.properties


def test_calling_a_composite_concept_with_same_identity_returns_the_argument(model):
    pair = Concept(model, "Pair", identify_by={"a": Integer, "b": Integer})
    flipped = Concept(model, "Flipped", identify_by={"b": Integer, "a": Integer})
    single = Concept(model, "Single", identify_by={"a": Integer})

    same = flipped.ref()
    assert pair(same) is same and pair(flipped) is flipped
    assert list(pair(single.ref())._properties) == ["a"]


class _Nodes:
    """Stand-in for a path traversal's `nodes` accessor."""

    def __init__(self, traversal):
        self.traversal = traversal


class _NodeReference(ConceptReference):
    def __init__(self, concept, traversal):
        super().__init__(concept, f"{traversal._var_name}_node")
        self.traversal = traversal


def test_casting_traversal_nodes_keeps_one_reference_per_concept(model, monkeypatch):
    from veldra_duckdb import path

    monkeypatch.setattr(path, "PathTraversalNodes", _Nodes, raising=False)
    monkeypatch.setattr(path, "PathNodeConceptReference", _NodeReference, raising=False)
    person, company = Concept(model, "Person"), Concept(model, "Company")
    traversal = type("Traversal", (), {"_var_name": "walk_3"})()

    as_person = person(_Nodes(traversal))

    assert person(_Nodes(traversal)) is as_person and as_person.concept is person
    as_company = company(_Nodes(traversal))
    assert as_company is not as_person and str(as_company.alias) == str(as_person.alias) == "walk_3_node"
    assert list(traversal._node_concept_refs) == ["Person", "Company"]
    assert model.ref_counter == 0 and person.properties == {}
