"""The edge table and end columns of a member: stored mappings, per-concept bridges and the default names."""

import pytest

from veldra_duckdb.bridge_format import JoinTable
from veldra_duckdb.compiler.path_rewrite import resolve_edge_fields
from veldra_duckdb.property import ForeignKey
from veldra_duckdb.relationship import Relationship
from veldra_duckdb.types import Integer


class _Bare(Relationship):
    """A relationship record with only the fields the resolution reads (no storage sync)."""

    def __init__(self, name, source, target, mapped_to=None, concept_bridges=None, primitive_bridges=None):
        self.name, self.source_concept_name, self.target_concept_name = name, source, target
        self.mapped_to = mapped_to
        if concept_bridges is not None:
            self._concept_bridges = concept_bridges
        if primitive_bridges is not None:
            self._primitive_bridges = primitive_bridges


_FRIENDS = JoinTable("person_friends", "a", "b")


@pytest.mark.parametrize(
    ("relation", "concept_name", "expected"),
    [
        pytest.param(_Bare("knows", "Person", "Person"), None, ("rel_person_knows_person", "source_id", "target_id"),
                     id="two-concepts-never-synced"),
        pytest.param(_Bare("likes", "Person", None), None, ("rel_person_likes", "source_id", None), id="one-concept"),
        pytest.param(_Bare("hasFriend", "Person", "Person"), None, ("rel_person_hasFriend_person", "source_id",
                     "target_id"), id="member-name-keeps-its-case"),
        pytest.param(_Bare("works", "Person", "Company", ForeignKey("employer")), None,
                     ("rel_person_works_company", "source_id", "target_id"), id="foreign-key-takes-default-names"),
        pytest.param(_Bare("friends", "Person", "Person", _FRIENDS), "Person", ("person_friends", "a", "b"),
                     id="join-table-as-stored"),
        pytest.param(_Bare("friends", "Person", "Person", _FRIENDS,
                           concept_bridges={"Student": JoinTable("student_friends", "s", "t")}),
                     "Student", ("student_friends", "s", "t"), id="subtype-own-bridge"),
        pytest.param(_Bare("friends", "Person", "Person", _FRIENDS,
                           primitive_bridges={"Student": JoinTable("student_values", "s", "v")}),
                     "Student", ("student_values", "s", "v"), id="subtype-value-bridge"),
        pytest.param(_Bare("friends", "Person", "Person", _FRIENDS,
                           concept_bridges={"Student": JoinTable("c_table", "s", "t")},
                           primitive_bridges={"Student": JoinTable("p_table", "s", "v")}),
                     "Student", ("c_table", "s", "t"), id="concept-bridge-wins"),
        pytest.param(_Bare("friends", "Person", "Person", _FRIENDS, concept_bridges={"Student": None}),
                     "Student", ("person_friends", "a", "b"), id="none-entry-passed-over"),
        pytest.param(_Bare("friends", "Person", "Person", _FRIENDS, concept_bridges={"Student": JoinTable("x", "s",
                     "t")}), "", ("person_friends", "a", "b"), id="empty-name-uses-declaring-mapping"),
        pytest.param(_Bare("friends", "Person", "Person", _FRIENDS), "Teacher", ("person_friends", "a", "b"),
                     id="subtype-without-entry"),
    ],
)
def test_relationship_edge_fields(model, relation, concept_name, expected):
    assert resolve_edge_fields(relation, model, concept_name) == expected


def test_property_fields_and_member_references(model):
    person = model.Concept("Person")
    company = model.Concept("Company", identify_by={"cid": Integer})
    employer = model.Property("{Concept:Person} has {Concept:Company:employer}", mapped_to=ForeignKey("employer"))
    column = employer.column_name
    assert resolve_edge_fields(employer, model) == ("person", column, "cid")
    assert resolve_edge_fields(employer, model, "Person") == ("person", column, "cid")
    assert resolve_edge_fields(person.employer, model) == ("person", column, "cid")
    employer.mapped_to = JoinTable("jobs", "p", "c")
    assert resolve_edge_fields(employer, model, "Anything") == ("jobs", "p", "c")
    assert company is model._concepts["Company"]


def test_property_with_unknown_target_concept_fails_with_the_lookup_error(model):
    model.Concept("Person")
    nickname = model.Property("{Concept:Person} has {Primitive:String:nickname}")
    with pytest.raises(KeyError):
        resolve_edge_fields(nickname, model)


@pytest.mark.parametrize("relation", ["text", JoinTable("t", "a", "b"), 3], ids=["text", "join-table", "number"])
def test_other_objects_are_refused(model, relation):
    with pytest.raises(ValueError, match=rf"^Unsupported relation type for path traversal: {type(relation).__name__}$"):
        resolve_edge_fields(relation, model)


def test_concept_and_renamed_reference_subclass_are_refused(model):
    from veldra_duckdb.expression import PropertyReference

    person = model.Concept("Person")
    model.Property("{Concept:Person} has {Primitive:String:nickname}")

    class Renamed(PropertyReference):
        pass

    with pytest.raises(ValueError, match="path traversal: Concept$"):
        resolve_edge_fields(person, model)
    ref = person.nickname
    with pytest.raises(ValueError, match="path traversal: Renamed$"):
        resolve_edge_fields(Renamed(ref.concept_ref, "nickname", ref.prop_obj), model)
