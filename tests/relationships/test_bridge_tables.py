"""Bridge tables between concepts: shapes, key formats, declaration order, given mappings and renamed bridges."""

import pytest

from rel_support import columns, primary_key, registrations, rows, table_exists
from veldra_duckdb.relationship import JoinTable
from veldra_duckdb.types import Integer, String


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": String})
    return person, company


def test_plain_bridge_ddl_registrations_and_bookkeeping(model, people):
    rel = model.Relationship("{Concept:Person} works for {Concept:Company:worksFor}")
    table = "rel_person_worksFor_company"
    assert columns(model, table) == [("source_id", "BIGINT"), ("target_id", "VARCHAR")]
    assert primary_key(model, table) == ["source_id", "target_id"]
    assert registrations(model, "vesk_register_fk") == [
        (table, "source_id", "person", "id"), (table, "target_id", "company", "id")]
    assert registrations(model, "vesk_register_relationship") == [
        ("Person", "worksFor", "Company", f"JT:{table}:source_id:target_id")]
    assert rel._concept_bridges["Person"] is rel.mapped_to
    assert model._schema_dirty is True


@pytest.mark.parametrize("reading, short_name, table, expected_columns, expected_key, suffix", [
    ("{Concept:Person} introduced {Concept:Company} to {Concept:Person:contact}", None, "rel_person_contact_person",
     [("source_id", "BIGINT"), ("field_1", "VARCHAR"), ("target_id", "BIGINT")],
     ["source_id", "field_1", "target_id"], ""),
    ("{Concept:Person} rates {Concept:Company} in {Primitive:Integer:year} with {Primitive:Float:weight}", "rating",
     "rel_person_rating_company",
     [("source_id", "BIGINT"), ("target_id", "VARCHAR"), ("year", "BIGINT"), ("weight", "DOUBLE")],
     ["source_id", "target_id", "year"], "!year#weight"),
    ("{Concept:Person} scores {Concept:Company} {Primitive:Float}", "score", "rel_person_score_company",
     [("source_id", "BIGINT"), ("target_id", "VARCHAR"), ("value", "DOUBLE")], ["source_id", "target_id"],
     "#value"),
])
def test_bridge_shapes(model, people, reading, short_name, table, expected_columns, expected_key, suffix):
    model.Relationship(reading, short_name=short_name)
    assert columns(model, table) == expected_columns
    assert primary_key(model, table) == expected_key
    assert registrations(model, "vesk_register_relationship")[-1][3] == f"JT:{table}:source_id:target_id{suffix}"


def test_index_role_named_like_a_key_is_refused_before_any_table(model, people):
    with pytest.raises(ValueError, match=r"^Relationship 'r' declares an index role 'Target_ID', but its bridge "):
        model.Relationship(
            "{Concept:Person} r {Concept:Company} on {Primitive:Integer:Target_ID} {Primitive:Float:w}",
            short_name="r")
    assert not table_exists(model, "rel_person_r_company")


def test_abstract_declaring_concept_shares_one_qualified_table(model):
    animal = model.Concept("Animal")
    model.Concept("Dog", extends=[animal], identify_by={"id": Integer})
    model.Concept("Owner", identify_by={"id": Integer})
    rel = model.Relationship("{Concept:Animal} owned by {Concept:Owner:owner}")
    model.Concept("Cat", extends=[animal], identify_by={"id": Integer})

    table = "rel_animal_owner_owner"
    assert columns(model, table) == [("source_id", "VARCHAR"), ("target_id", "BIGINT")]
    assert registrations(model, "vesk_register_fk") == [(table, "target_id", "owner", "id")]
    assert registrations(model, "vesk_register_relationship") == [
        ("Animal", "owner", "Owner", f"JT:{table}:source_id:target_id@q-"),
        ("Cat", "owner", "Owner", f"JT:{table}:source_id:target_id@q-")]
    assert rel.bridge_for("Cat").table_name == table


@pytest.mark.parametrize("subtype_first", [True, False])
def test_bare_subtype_shares_the_parents_bridge_in_either_order(model, people, subtype_first):
    person, _ = people
    if subtype_first:
        model.Concept("Student", extends=[person])
    rel = model.Relationship("{Concept:Person} works for {Concept:Company:worksFor}")
    if not subtype_first:
        model.Concept("Student", extends=[person])

    parent_fk = ("rel_person_worksFor_company", "source_id", "person", "id")
    assert parent_fk in registrations(model, "vesk_register_fk")
    assert rel.mapped_to.table_name == "rel_person_worksFor_company"
    # A student is the person of the same key: its links are the person's, in the person's bridge.
    assert not table_exists(model, "rel_student_worksFor_company")
    assert rel.bridge_for("Student") is rel.mapped_to
    assert model._concepts["Student"].properties["worksFor"] is rel
    assert [r[0] for r in registrations(model, "vesk_register_relationship")] == ["Person"]


@pytest.mark.parametrize("subtype_first", [True, False])
def test_subtype_redeclaring_identity_makes_the_source_end_qualified(model, subtype_first):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Concept("Tgt", identify_by={"id": Integer})
    if subtype_first:
        model.Concept("Sub", extends=[item], identify_by={"id": Integer})
    rel = model.Relationship("{Concept:Item} links {Concept:Tgt:link}")
    if not subtype_first:
        assert columns(model, "rel_item_link_tgt")[0] == ("source_id", "BIGINT")
        model.Concept("Sub", extends=[item], identify_by={"id": Integer})

    assert columns(model, "rel_item_link_tgt")[0] == ("source_id", "VARCHAR")
    assert rel.mapped_to.source_qualified is True
    assert rel.bridge_for("Item").source_qualified is True


def test_populated_bridge_refuses_a_later_qualifying_subtype(model):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Concept("Tgt", identify_by={"id": Integer})
    model.Relationship("{Concept:Item} links {Concept:Tgt:link}")
    model.con.execute('INSERT INTO rel_item_link_tgt VALUES (1, 1), (2, 1), (3, 2)')
    with pytest.raises(ValueError, match=(
            r"^vesk: the bridge table 'rel_item_link_tgt' already holds 3 row\(s\) with source_id BIGINT, but "
            r"source_id VARCHAR is now required -- declaring a subtype of 'Item' after")):
        model.Concept("Sub", extends=[item], identify_by={"id": Integer})
    assert len(rows(model, "rel_item_link_tgt")) == 3


def test_given_join_table_keeps_stated_flags_and_makes_no_entries(model, people):
    given = JoinTable("jobs", "who", "where", source_qualified=False, target_qualified=False)
    rel = model.Relationship("{Concept:Person} works for {Concept:Company:worksFor}", mapped_to=given)
    assert rel.mapped_to is given
    assert getattr(rel, "_concept_bridges", None) is None
    assert columns(model, "jobs") == [("who", "BIGINT"), ("where", "VARCHAR")]
    assert registrations(model, "vesk_register_relationship")[-1][3] == "JT:jobs:who:where"


@pytest.mark.parametrize("source_qualified, expected_type", [(None, "BIGINT"), (True, "VARCHAR")])
def test_given_join_table_over_an_existing_integer_key_column(model, source_qualified, expected_type):
    animal = model.Concept("Animal")
    model.Concept("Dog", extends=[animal], identify_by={"id": Integer})
    model.Concept("Owner", identify_by={"id": Integer})
    model.con.execute("CREATE TABLE owners (source_id BIGINT, target_id BIGINT, PRIMARY KEY (source_id, target_id))")
    model.Relationship("{Concept:Animal} owned by {Concept:Owner:owner}",
                       mapped_to=JoinTable("owners", "source_id", "target_id", source_qualified=source_qualified))
    assert columns(model, "owners")[0] == ("source_id", expected_type)
    source_fk = ("owners", "source_id", "animal", "id")
    assert (source_fk in registrations(model, "vesk_register_fk")) is (source_qualified is None)


def test_rebinding_copies_rows_by_name_and_keeps_the_earlier_table(model, people):
    person, _ = people
    rel = model.Relationship("{Concept:Person} works for {Concept:Company:worksFor}")
    model.con.execute("INSERT INTO rel_person_worksFor_company VALUES (1, 'acme'), (2, 'zeta')")
    person.employer = rel
    assert rows(model, "rel_person_employer_company") == [(1, "acme"), (2, "zeta")]
    assert len(rows(model, "rel_person_worksFor_company")) == 2
    assert rel._concept_bridges["Person"].table_name == "rel_person_employer_company"


@pytest.mark.parametrize("left_behind", [[(1, "acme")], []], ids=["rows left behind", "empty table"])
def test_failed_row_copy_warns_only_of_rows_left_behind_and_loses_nothing(model, people, left_behind):
    import warnings

    person, _ = people
    rel = model.Relationship("{Concept:Person} works for {Concept:Company:worksFor}")
    model.con.execute("DROP TABLE rel_person_worksFor_company")
    model.con.execute("CREATE TABLE rel_person_worksFor_company (source_id BIGINT, firm VARCHAR)")
    for row in left_behind:
        model.con.execute("INSERT INTO rel_person_worksFor_company VALUES (?, ?)", list(row))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        person.employer = rel
    warned = [w for w in caught if "could not all be copied" in str(w.message)]
    assert len(warned) == (1 if len(left_behind) > 0 else 0)
    assert rows(model, "rel_person_employer_company") == []
    assert rows(model, "rel_person_worksFor_company") == left_behind


def test_existing_subtypes_receive_the_member_at_any_depth(model):
    vehicle = model.Concept("Vehicle", identify_by={"id": Integer})
    car = model.Concept("Car", extends=[vehicle])
    sports_car = model.Concept("SportsCar", extends=[car])
    truck = model.Concept("Truck", extends=[vehicle])
    own_member = object()
    truck.properties["driver"] = own_member
    model.Concept("Driver", identify_by={"id": Integer})
    rel = model.Relationship("{Concept:Vehicle} driven by {Concept:Driver:driver}")

    assert car.properties["driver"] is rel and sports_car.properties["driver"] is rel
    assert sports_car.driver.concept_ref is sports_car and sports_car.driver.prop_obj is rel
    assert truck.properties["driver"] is own_member
    assert rel.bridge_for("SportsCar") is rel.mapped_to
    assert rel._propagating is False
