"""Concept unions: argument checks, the view, name collisions and identity-collision refusal."""

import pytest

from veldra_duckdb.compiler import catalog_sync
import veldra_duckdb.concept as concept_module
import veldra_duckdb.property as property_module
from rel_support import StandInConcept, rows
from veldra_duckdb.concept_union import concept_union
from veldra_duckdb.types import Integer, String


class _Member:
    def __init__(self, model, fstring, column_name=None, short_name=None, sync=True):
        self.fstring, self.column_name, self.name, self.sync = fstring, column_name, short_name, sync


@pytest.fixture
def parties(model, monkeypatch):
    monkeypatch.setattr(concept_module, "Concept", StandInConcept)
    monkeypatch.setattr(property_module, "Property", _Member)
    registered = []
    monkeypatch.setattr(catalog_sync, "register_cte_concept", lambda m, c, p: registered.append((c, dict(p))))
    individual = model.Concept("Individual", identify_by={"id": Integer})
    organization = model.Concept("Organization", identify_by={"org_id": Integer})
    model.con.execute("INSERT INTO individual VALUES (1), (2)")
    model.con.execute("INSERT INTO organization VALUES (3)")
    return individual, organization, registered


def test_union_view_concept_and_registration(model, parties):
    individual, organization, registered = parties
    model._schema_dirty = False
    union = concept_union(individual, organization)
    assert union._concept_name == union.table_name == "union_individual_organization"
    assert union._union_members == {"Individual": ("individual", "id"), "Organization": ("organization", "org_id")}
    assert (union._is_cte_backed, union._is_concept_union, union._synced) == (True, True, False)
    assert 'CREATE OR REPLACE VIEW "union_individual_organization" AS\n' \
           'SELECT CAST("id" AS VARCHAR) AS id, \'Individual\' AS concept_type FROM "individual"\nUNION ALL\n' \
           'SELECT CAST("org_id" AS VARCHAR) AS id, \'Organization\' AS concept_type FROM "organization";' \
           in model.con.statements
    assert rows(model, "union_individual_organization") == [
        ("1", "Individual"), ("2", "Individual"), ("3", "Organization")]
    assert {name: m.column_name for name, m in union.properties.items()} == {"id": "id", "concept_type": "concept_type"}
    assert registered == [(union, union.properties)]
    assert model._schema_dirty is True and model._concepts[union._concept_name] is union


@pytest.mark.parametrize("name, expected", [(None, ["union_individual_organization", "union_individual_organization_2",
                                                    "union_individual_organization_3"]),
                                            ("party", ["party", "party_2", "party_3"])])
def test_union_names_take_the_next_free_suffix(parties, name, expected):
    individual, organization, _ = parties
    assert [concept_union(individual, organization, name=name)._concept_name for _ in range(3)] == expected


def _other_model_member(model):
    from rel_support import StandInModel
    return StandInModel().Concept("Individual", identify_by={"id": Integer})


@pytest.mark.parametrize("arguments, error, message", [
    (lambda i, o, m: (i,), ValueError, r"^concept_union\(\.\.\.\) requires at least 2 concept types, got 1$"),
    (lambda i, o, m: ([i, o],), ValueError, "got 1$"),
    (lambda i, o, m: (i, Integer), TypeError, r"member .* is not a concrete Concept -- primitive/value types"),
    (lambda i, o, m: (i, m.Concept("Pair", identify_by={"a": Integer, "b": String})), ValueError,
     r"member 'Pair' has a composite identify_by -- composite primary keys are not supported"),
    (lambda i, o, m: (i, _other_model_member(m)), ValueError, "members must all belong to the same Model"),
    (lambda i, o, m: (i, i), ValueError, "received the same concept more than once"),
])
def test_bad_arguments_are_refused(model, parties, arguments, error, message):
    individual, organization, _ = parties
    with pytest.raises(error, match=message):
        concept_union(*arguments(individual, organization, model))


def test_union_of_a_union_is_not_supported(parties):
    individual, organization, _ = parties
    union = concept_union(individual, organization)
    with pytest.raises(NotImplementedError, match=r"of a concept_union \('union_individual_organization'\) is not"):
        concept_union(union, individual)


@pytest.mark.parametrize("extra_row", ["INSERT INTO organization VALUES (1)", "INSERT INTO individual VALUES (NULL)"])
def test_colliding_identities_are_refused_without_leaving_a_view(model, parties, extra_row):
    individual, organization, _ = parties
    model.con.execute("DROP TABLE individual")
    model.con.execute("CREATE TABLE individual (id BIGINT)")
    model.con.execute("INSERT INTO individual VALUES (1), (2)")
    model.con.execute(extra_row)
    with pytest.raises(ValueError, match=r"^concept_union\(Individual, Organization\) members have 1 colliding id"):
        concept_union(individual, organization)
    assert "union_individual_organization" not in model._concepts
    assert not model.con._con.execute(
        "SELECT 1 FROM duckdb_views() WHERE view_name = 'union_individual_organization'").fetchall()


def test_union_on_a_real_model_types_its_relationships():
    from veldra_duckdb.expression import PropertyReference
    from veldra_duckdb.model import Model
    from veldra_duckdb.property import ForeignKey

    real = Model(require_extension=False)
    try:
        individual = real.Concept("Individual", identify_by={"id": Integer})
        organization = real.Concept("Organization", identify_by={"org_id": Integer})
        union = concept_union(individual, organization)
        assert isinstance(union.id, PropertyReference) and union.id.prop_obj is union.properties["id"]
        assert isinstance(union.concept_type, PropertyReference)
        account = real.Concept("Account", identify_by={"id": Integer})
        rel = real.Relationship(f"{account} owned by {union:owner}", mapped_to=ForeignKey("owner_id"))
        assert (rel._is_union_typed, rel.fk_on_source, rel._union_members is union._union_members) == (True,) * 3
        assert ("owner_id", "VARCHAR") in real.con.execute(
            "SELECT column_name, data_type FROM information_schema.columns WHERE table_name = 'account'").fetchall()
        with pytest.raises(NotImplementedError, match=r"^'owner'\.star\(\)"):
            rel.star()
    finally:
        real.con.close()


@pytest.mark.parametrize("fact", [
    lambda account, car: account.new(id=1).owner(car.new(id=5)),
    lambda account, car: account.owner(account.lookup(id=1), car.lookup(id=5)),
    lambda account, car: account.lookup(id=1).owner(car.lookup(id=5)),
    lambda account, car: account.new(id=2, owner=car.lookup(id=5)),
], ids=["entity creations", "called on the concept", "lookups", "given at creation"])
def test_a_union_typed_member_refuses_a_target_outside_its_union(fact):
    from veldra_duckdb.model import Model
    from veldra_duckdb.property import ForeignKey

    real = Model()
    try:
        individual = real.Concept("Individual", identify_by={"id": Integer})
        organization = real.Concept("Organization", identify_by={"org_id": Integer})
        car = real.Concept("Car", identify_by={"id": Integer})
        account = real.Concept("Account", identify_by={"id": Integer})
        account.owner = real.Relationship(f"{account} owned by {concept_union(individual, organization):owner}",
                                          mapped_to=ForeignKey("owner_id"))
        real.define(account.new(id=1), car.new(id=5), individual.new(id=3))
        with pytest.raises(ValueError, match=r"^'owner' is a union-typed relationship over \['Individual', "
                                             r"'Organization'\] -- 'Car' is not one of its declared members$"):
            real.define(fact(account, car))
        assert real.con.execute("SELECT id, owner_id FROM account").fetchall() == [(1, None)]
        real.define(account.lookup(id=1).owner(individual.lookup(id=3)))
        assert real.con.execute("SELECT id, owner_id FROM account").fetchall() == [(1, "3")]
    finally:
        real.con.close()
