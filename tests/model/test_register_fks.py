import pytest

from veldra_duckdb.property import ForeignKey
from veldra_duckdb.relationship import JoinTable
from veldra_duckdb.types import Integer


@pytest.fixture
def registered(model):
    """Stand-in for the engine's foreign-key registration when the engine is not loaded."""
    calls = []
    if not model.extension_loaded:
        def register(child, col, parent, parent_col):
            calls.append((child, col, parent, parent_col))
            return True

        model.con.create_function("vesk_register_fk", register, ["VARCHAR"] * 4, "BOOLEAN")
    return calls


def test_model_without_candidates_reports_zero_and_clears_plan_cache(model, registered):
    model._plan_cache["k"] = {"sql": "x"}
    model.register_fks()
    assert model._fk_registration_report == {
        "discovered": 0,
        "registered": 0,
        "rejected_nullable_child": [],
        "rejected_parent_not_unique": [],
        "rejected_error": [],
    }
    assert len(model._plan_cache) == 0


def test_join_table_and_foreign_keys_are_examined(model, registered):
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.manages = model.Relationship(
        f"{person} manages {company}", mapped_to=JoinTable("manages", "person_id", "company_id")
    )
    person.employer = model.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    model.con.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY)")  # unrelated table
    model.register_fks()
    report = model._fk_registration_report
    assert report["discovered"] == 3 and report["registered"] == 2
    # the foreign key of a non-source member lives on the target table and refers to the source key
    assert report["rejected_nullable_child"] == ["company.employer_id"]
    if registered:
        assert sorted(registered) == [("manages", "company_id", "company", "id"), ("manages", "person_id", "person", "id")]


def test_rejections_and_the_warning(model, registered, monkeypatch):
    model.con.execute("CREATE TABLE parent_composite (a INTEGER, b INTEGER, PRIMARY KEY (a, b))")
    model.con.execute("CREATE TABLE child (p INTEGER NOT NULL, q INTEGER, \"it's\" INTEGER)")
    model.con.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)")
    from veldra_duckdb import model as model_module

    candidates = [
        ("child", "p", "parent_composite", "a"),
        ("child", "q", "parent", "id"),
        ("child", "it's", "parent", "id"),
        ("missing_child", "x", "parent", "id"),
        ("child", "nope", "parent", "id"),
    ]
    monkeypatch.setattr(model_module, "_discover_fk_candidates", lambda m: candidates)
    with pytest.warns(RuntimeWarning, match=r"discovered 5 foreign key\(s\) and registered none") as caught:
        model.register_fks()
    report = model._fk_registration_report
    assert report["rejected_parent_not_unique"] == ["child.p -> parent_composite.a"]
    assert sorted(report["rejected_nullable_child"]) == ["child.it's", "child.nope", "child.q"]
    assert [e.split(":")[0] for e in report["rejected_error"]] == ["missing_child.x -> parent.id"]
    assert "First few: ['child.p -> parent_composite.a']" in str(caught[0].message)


def test_other_connection_is_used_instead_of_the_models(model, registered):
    import duckdb

    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.employer = model.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    with pytest.warns(RuntimeWarning, match="First few: \\['company.employer_id -> person.id'\\]"):
        model.register_fks(connection=duckdb.connect())  # an empty database: no parent key there
    assert model._fk_registration_report["rejected_parent_not_unique"] == ["company.employer_id -> person.id"]
