"""The shop schema several suites query: people working for companies (a foreign key), managing companies (a join
table), with nicknames (a value bridge)."""

from veldra_duckdb import ForeignKey, Integer, JoinTable, String


def declare_shop(model):
    """Declares Person and Company with their members on `model`; returns (person, company)."""
    person = model.Concept("Person", identify_by={"id": Integer})
    company = model.Concept("Company", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    company.title = model.Property(f"{company} has {String:title}")
    person.employer = model.Property(f"{person} works for {company}", mapped_to=ForeignKey("employer_id"))
    person.manages = model.Relationship(
        f"{person} manages {company}", mapped_to=JoinTable("manages", "person_id", "company_id")
    )
    person.nickname = model.Relationship(f"{person} has nickname {String:nickname}")
    return person, company
