"""Value bridges of relationships from a concept to primitive values."""

import pytest

from rel_support import columns, primary_key, registrations, rows, table_exists
from veldra_duckdb.relationship import JoinTable
from veldra_duckdb.types import Integer, String


@pytest.mark.parametrize("identity, reading, table, expected_columns, expected_key, mapping", [
    (Integer, "{Concept:Person} allowed in {Primitive:String:allowedIn}", "rel_person_allowedin",
     [("source_id", "BIGINT"), ("allowedIn", "VARCHAR")], ["source_id", "allowedIn"],
     "JV:rel_person_allowedin:source_id:allowedIn"),
    (String, "{Concept:Person} in {Primitive:Integer:year} scores {Primitive:Float:score}", "rel_person_score",
     [("source_id", "VARCHAR"), ("year", "BIGINT"), ("score", "DOUBLE")], ["source_id", "year"],
     "JV:rel_person_score:source_id:score!year"),
])
def test_value_bridge_ddl_and_registration(model, identity, reading, table, expected_columns, expected_key, mapping):
    model.Concept("Person", identify_by={"id": identity})
    rel = model.Relationship(reading)
    assert columns(model, table) == expected_columns
    assert primary_key(model, table) == expected_key
    assert registrations(model, "vesk_register_relationship") == [("Person", rel.name, "", mapping)]
    assert rel.mapped_to is rel.bridge_for("Person")


def test_subtypes_naming_the_parents_entities_share_its_bridge_in_either_order(model):
    # Subtypes that take the parent's identity name its entities: one bridge, registered on the parent only. A
    # subtype with an identity of its own keeps its own entities and so its own bridge.
    person = model.Concept("Person", identify_by={"id": Integer})
    model.Concept("Student", extends=[person])
    rel = model.Relationship("{Concept:Person} allowed in {Primitive:String:allowedIn}")
    model.Concept("Alumnus", extends=[person])
    model.Concept("Visitor", identify_by={"badge": Integer}, extends=[person])
    assert not table_exists(model, "rel_student_allowedin") and not table_exists(model, "rel_alumnus_allowedin")
    assert table_exists(model, "rel_visitor_allowedin")
    assert [r[0] for r in registrations(model, "vesk_register_relationship")] == ["Person", "Visitor"]
    assert rel.mapped_to.table_name == "rel_person_allowedin"
    assert rel.bridge_for("Alumnus").table_name == "rel_person_allowedin"
    assert rel.primitive_bridge_mapping("Visitor") == "JV:rel_visitor_allowedin:source_id:allowedIn"


_CLAIMED = "would reuse the auto-named bridge table '{table}', which another"


@pytest.mark.parametrize("first, second, table, message", [
    (("Person", "person", "tag"), ("Person", "person", "tag"), "rel_person_tag", _CLAIMED),
    (("Person", "person", "Tag"), ("Person", "person", "tag"), "rel_person_tag",
     "Member 'tag' of the concept 'Person' differs from its member 'Tag' only in letter case"),
    (("A", "a_b", "c"), ("B", "a", "b_c"), "rel_a_b_c", _CLAIMED),
])
def test_second_claimant_of_an_automatic_name_is_refused(model, first, second, table, message):
    for concept, concept_table, _ in (first, second):
        if concept not in model._concepts:
            model.Concept(concept, table_name=concept_table, identify_by={"id": Integer})
    model.Relationship(f"{{Concept:{first[0]}}} has {{Primitive:String:{first[2]}}}")
    with pytest.raises(ValueError, match=message.format(table=table)):
        model.Relationship(f"{{Concept:{second[0]}}} has {{Primitive:String:{second[2]}}}")


def test_given_table_with_empty_names_is_shared_without_claims(model):
    model.Concept("Product", identify_by={"id": Integer})
    for name in ("price", "cost"):
        model.Relationship(f"{{Concept:Product}} has {{Primitive:Float:{name}}}", mapped_to=JoinTable("prices", "", ""))
    assert columns(model, "prices") == [("source_id", "BIGINT"), ("price", "DOUBLE")]
    assert registrations(model, "vesk_register_relationship")[-1][3] == "JV:prices:source_id:cost"


def test_composite_identity_is_refused_before_any_table(model):
    model.Concept("Person", identify_by={"first": String, "last": String})
    with pytest.raises(ValueError, match=r"'Person' has a composite primary key \('first', 'last'\)\. Collapsing"):
        model.Relationship("{Concept:Person} has {Primitive:String:nickname}")
    assert not table_exists(model, "rel_person_nickname")


def test_rename_moves_rows_drops_the_old_table_and_its_claim(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    rel = model.Relationship("{Concept:Person} has {Primitive:String:tag}")
    model.con.execute("INSERT INTO rel_person_tag VALUES (1, 'a'), (1, 'b'), (2, 'a')")
    person.tags = rel
    assert rows(model, "rel_person_tags") == [(1, "a"), (1, "b"), (2, "a")]
    assert not table_exists(model, "rel_person_tag")
    assert set(model._primitive_bridge_names) == {"rel_person_tags"}
    assert "tag" not in person.properties and "tag" not in vars(person)
    assert registrations(model, "vesk_register_relationship")[-1] == (
        "Person", "tags", "", "JV:rel_person_tags:source_id:tags")


def test_rename_that_cannot_place_every_row_keeps_the_old_table(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    rel = model.Relationship("{Concept:Person} in {Primitive:Integer:year} scores {Primitive:Float:score}")
    model.con.execute("CREATE TABLE rel_person_points (source_id BIGINT, year BIGINT, points DOUBLE, "
                      "PRIMARY KEY (source_id, year))")
    model.con.execute("INSERT INTO rel_person_points VALUES (1, 2020, 9.0)")
    model.con.execute("INSERT INTO rel_person_score VALUES (1, 2020, 3.0), (2, 2021, 4.0)")
    with pytest.warns(RuntimeWarning, match="'rel_person_score' was kept unchanged"):
        person.points = rel
    assert rows(model, "rel_person_score") == [(1, 2020, 3.0), (2, 2021, 4.0)]
    assert rows(model, "rel_person_points") == [(1, 2020, 9.0)]
    assert model._primitive_bridge_names["rel_person_score"] is rel
