"""Reading members on concepts and references: declared, case variants, inherited, automatic, and `name`."""

import pytest

from concepts_support import columns, registrations
from veldra_duckdb.concept import CallableDict, Concept
from veldra_duckdb.expression import AliasedExpression, PropertyReference
from veldra_duckdb.types import Float, Integer, String


@pytest.fixture
def person(model):
    person = Concept(model, "Person")
    model.Property(f"{person} has {Integer:age}")
    return person


def test_letter_case_variant_becomes_an_alias_entry(model, person):
    ref = person.Age

    assert (ref.name, ref.prop_obj) == ("Age", person.properties["age"])
    assert person.properties["Age"] is person.properties["age"] and person["Age"].prop_obj is ref.prop_obj


def test_automatic_id_member(model, person):
    with pytest.raises(KeyError):
        person["id"]

    ref = person.id

    member = person.properties["id"]
    assert (member.name, member.column_name, member.target_type) == ("id", "id", String)
    assert person.id is ref and "has" not in person.properties
    assert ("Person", "id", "id") in registrations(model, "vesk_register_property")


def test_inherited_automatic_id_is_created_on_the_parent(model):
    adult = Concept(model, "Adult")
    senior = Concept(model, "Senior", extends=[adult])

    ref = senior.id

    assert ref.concept_ref is senior and ref.prop_obj is adult.properties["id"]


def test_unclaimed_table_column_becomes_a_float_member(model, person):
    model.con.execute("ALTER TABLE person ADD COLUMN score INTEGER")

    ref = person.score

    assert ref.prop_obj.target_type is Float and ref.prop_obj.column_name == "score"
    assert [c[0] for c in columns(model, "person")].count("score") == 1


def test_cte_backed_concept_declares_any_name(model):
    view = Concept(model, "Summary", sync=False)
    view._is_cte_backed = True

    assert view.misspelt.prop_obj.target_type is Float
    assert view.id.prop_obj.target_type is String


@pytest.mark.parametrize("name", ["_private", "where", "table", "to_df"])
def test_private_and_blocklisted_names_are_plain_attribute_errors(model, person, name):
    model.con.execute(f'ALTER TABLE person ADD COLUMN "{name}" INTEGER')

    with pytest.raises(AttributeError, match=f"^Concept 'Person' has no attribute '{name}'$"):
        getattr(person, name)
    with pytest.raises(AttributeError, match=f"^ConceptReference 'p' has no attribute '{name}'$"):
        getattr(person.ref("p"), name)


def test_name_attribute_is_text_until_a_member_name_exists(model, person):
    child = Concept(model, "Child", extends=[person])
    assert person.name == "Person" and child.name == "Child"

    model.Property(f"{person} has {String:name}")

    assert isinstance(person.name, PropertyReference)
    assert child.name.concept_ref is child and child.name.prop_obj is person.properties["name"]


def test_renaming_keeps_table_and_catalog_key(model, person):
    person.name = "Human"

    assert str(person) == f"{person:}" == "{Concept:Human}" and f"{person:owner}" == "{Concept:Human:owner}"
    assert person.table_name == "person" and model._concepts["Person"] is person


def test_reserved_member_name_is_refused_before_binding(model, person):
    prop = model.Property("{Concept:Other} has {Primitive:String:label}")

    with pytest.raises(ValueError, match="'model' is reserved on 'Person'"):
        person.model = prop

    assert "model" not in person.properties and person.model is model


def test_require_names_and_chains(model, person, monkeypatch):
    calls = []
    monkeypatch.setattr(model, "require", lambda *args, **kwargs: calls.append((args, kwargs)) or "wrapper")

    assert person.require("cond") is person
    person.require("cond2", name="adult_only")

    assert calls == [(("Person_requirement", "cond"), {}), (("adult_only", "cond2"), {})]


def test_reference_member_access(model, person):
    keyed = Concept(model, "Keyed", identify_by={"pid": String})
    p = person.ref("p")

    assert p.age.concept_ref is p and p["age"].prop_obj is person.properties["age"]
    assert keyed.ref().id.prop_obj is keyed.properties["pid"]
    assert p.id.prop_obj is person.properties["id"]
    assert str(p) == "p" and p.alias == "p" and p.alias() == "p"
    named = p.alias("who")
    assert isinstance(named, AliasedExpression) and named.expr is p and named.alias_name == "who"
    assert p.optional() is p and p.is_optional


def test_reference_item_access_reaches_members_hidden_by_its_fields(model, person):
    model.Property(f"{person} has {String:alias}")
    p = person.ref("p")

    assert p.alias == "p" and p["alias"].prop_obj is person.properties["alias"]
    with pytest.raises(AttributeError, match="^ConceptReference 'p' has no attribute 'concept'$"):
        p["concept"]


def test_member_kinds_as_entity_creation_sees_them(model, person):
    order = Concept(model, "Order")
    model.Property(f"{order} placed by {person}")
    model.Property("{Concept:Order} sold to {Concept:Customer}")  # target not declared
    model.Property(f"{order} costs {{Primitive:Number.size(10,2):amount}}")
    model.Property(f"{order} has {Integer:age}")  # a later parent keeps the earlier position
    special = Concept(model, "Special", extends=[person, order])

    attributes = special._attributes

    assert list(attributes) == ["age", "placed_by", "sold_to", "amount"]
    assert attributes["placed_by"]._target is person and attributes["placed_by"]._is_relationship
    assert (attributes["sold_to"]._target, attributes["sold_to"]._is_relationship) == ("Customer", True)
    assert attributes["amount"]._target == "Number.size(10,2)" and not attributes["amount"]._is_relationship
    assert attributes["age"]._target is Integer and special._attributes is not attributes


def test_identity_map_copies_its_argument_and_empties_on_a_bare_call(model, person):
    given = {"age": Integer}
    identity = CallableDict(person, given)
    given["other"] = String

    assert dict(identity) == {"age": Integer} and identity.concept is person
    assert CallableDict(person) == {} and CallableDict(person, {}) == {}

    person.identify_by(person.age)
    assert dict(person.identify_by) == {"age": Integer}
    person.identify_by()
    assert person.identify_by == {} and registrations(model, "vesk_register_concept")[0][2] == "id"


def test_lookup_and_identity_queries(model, person):
    left, right = Concept(model, "Left", extends=[person]), Concept(model, "Right", extends=[person])
    child = Concept(model, "Child", extends=[left, right], identity_includes_type=False)
    right._identity_includes_type = True
    model.ref_counter = 3

    found = child.lookup(id=3)

    assert child.get_labels() == ["Child", "Left", "Person", "Right"]
    assert child.get_identity_includes_type() and not left.get_identity_includes_type()
    assert (str(found.alias), found.lookup_fields, found._auto_alias) == ("Child_4", {"id": 3}, True)
    assert str(child.to_identity().alias) == "Child_5"


@pytest.mark.parametrize(("parents", "own", "expected"), [
    pytest.param([], None, {}, id="none"),
    pytest.param([{"email": String}], {"ssn": String}, {"ssn": String}, id="own-replaces-inherited"),
    pytest.param([{"a": Integer}, {"a": String, "b": String}], None, {"a": String, "b": String}, id="merged"),
])
def test_identity_scheme(model, parents, own, expected):
    bases = [Concept(model, f"P{i}", identify_by=scheme, sync=False) for i, scheme in enumerate(parents)]
    concept = Concept(model, "C", identify_by=own, extends=bases, sync=False)

    scheme = concept.get_identity_scheme()

    assert list(scheme) == list(expected) and all(scheme[k] is v for k, v in expected.items())
