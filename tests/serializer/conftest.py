"""A small real shop model for the serializer tests; aliases are drawn from a fresh model, so they are fixed.

People work for a company (foreign key), manage companies (join table) and have a Boolean flag; companies have a
title. `shop.fresh()` gives a new reference (Person_<n>) with the model's next number.
"""

import types

import pytest

from veldra_duckdb.types import Boolean, Integer, String


@pytest.fixture
def shop(monkeypatch):
    from veldra_duckdb import ForeignKey, JoinTable
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model(require_extension=False)
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.active = model.Property(f"{person} is active {Boolean:active}")
    company.title = model.Property(f"{company} has {String:title}")
    person.employer = model.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.manages = model.Relationship(
        f"{person} manages {company}", mapped_to=JoinTable("manages", "person_id", "company_id")
    )
    return types.SimpleNamespace(model=model, Person=person, Company=company)


@pytest.fixture
def engine_shop(monkeypatch):
    """The same shop on a model with the engine loaded; skipped while the engine cannot compile queries."""
    import duckdb

    from veldra_duckdb import ForeignKey, JoinTable
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    try:
        model.con.execute("SELECT vesk_compile_ast(?)", ("[9,,,[10,,,[5,,1]][11,,,][12,,,][13,,,][15,,,]]",))
    except duckdb.Error as exc:
        pytest.skip(f"the engine does not compile queries yet: {exc}")
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.active = model.Property(f"{person} is active {Boolean:active}")
    company.title = model.Property(f"{company} has {String:title}")
    person.employer = model.Relationship(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.manages = model.Relationship(
        f"{person} manages {company}", mapped_to=JoinTable("manages", "person_id", "company_id")
    )
    return types.SimpleNamespace(model=model, Person=person, Company=company)
