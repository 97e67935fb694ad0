"""A relationship's ends take their declared concepts (or subtypes and supertypes of them); another concept's
entities at an end are refused, since the ends are joined by key and matching keys would pair unrelated rows."""

import pytest

from veldra_duckdb.types import Integer, String


@pytest.fixture
def world(model):
    """People, companies and cities numbered from 1, so that keys of different concepts coincide."""
    person = model.Concept("Person", identify_by={"id": Integer})
    employee = model.Concept("Employee", extends=[person])
    company = model.Concept("Company", identify_by={"id": Integer})
    firm = model.Concept("Firm", extends=[company])
    city = model.Concept("City", identify_by={"id": Integer})
    for concept in (person, company, city):
        model.Property(f"{concept} has {String:name}")
    person.employer = model.Property(f"{person} works for {company}")
    person.home = model.Relationship(f"{person} lives in {city:home}")
    company.founder = model.Property(f"{company} founded by {employee:founder}")
    model.define(*(person.new(id=i, name=f"p{i}") for i in (1, 2, 3)),
                 *(company.new(id=i, name=f"co{i}") for i in (1, 2)),
                 *(city.new(id=i, name=f"ci{i}") for i in (1, 2, 3)))
    model.define(employee.new(id=2, name="p2"), firm.new(id=2, name="co2"))
    # Employee 2 is person 2: its employer is the one its person row holds.
    model.con.execute("UPDATE person SET employer_id = id WHERE id <= 2")
    model.define(person.home(person.lookup(id=1), city.lookup(id=3)), person.home(person.lookup(id=2), city.lookup(id=1)))
    model.define(company.founder(company.lookup(id=1), employee.lookup(id=2)))
    return person, employee, company, firm, city


_WRONG_ENDS = [
    pytest.param(lambda m, p, e, co, f, ci: p.ref().employer(ci.ref()), "employer", "Company", "target", "City",
                 id="traversal-target"),
    pytest.param(lambda m, p, e, co, f, ci: p.employer(p.ref(), ci.ref()), "employer", "Company", "target", "City",
                 id="direct-target"),
    pytest.param(lambda m, p, e, co, f, ci: p.employer(ci.ref(), co.ref()), "employer", "Person", "source", "City",
                 id="direct-source"),
    pytest.param(lambda m, p, e, co, f, ci: p.home.prop_obj(p.ref(), co.ref()), "home", "City", "target",
                 "Company", id="relationship-object-called"),
    pytest.param(lambda m, p, e, co, f, ci: p.ref().home(co), "home", "City", "target", "Company",
                 id="concept-as-target"),
    pytest.param(lambda m, p, e, co, f, ci: co.ref().founder(ci.ref()), "founder", "Employee", "target", "City",
                 id="subtype-target-given-another-concept"),
    pytest.param(lambda m, p, e, co, f, ci: p.employer(p.new(id=1), ci.new(id=1)), "employer", "Company", "target",
                 "City", id="entity-creations-of-a-fact"),
    pytest.param(lambda m, p, e, co, f, ci: p.ref().employer == ci.ref(), "employer", "Company", "target", "City",
                 id="compared-with-equality"),
    pytest.param(lambda m, p, e, co, f, ci: p.new(id=9, home=co.lookup(id=1)), "home", "City", "target", "Company",
                 id="member-given-at-creation"),
    pytest.param(lambda m, p, e, co, f, ci: p.new(id=9, employer=ci.ref()), "employer", "Company", "target", "City",
                 id="reference-given-at-creation"),
    pytest.param(lambda m, p, e, co, f, ci: ci.ref() != p.ref().employer, "employer", "Company", "target", "City",
                 id="compared-from-the-entity-side"),
]


@pytest.mark.parametrize(("call", "member", "expected", "end", "given"), _WRONG_ENDS)
def test_another_concepts_entity_at_an_end_is_refused(model, world, call, member, expected, end, given):
    with pytest.raises(TypeError, match=rf"Relationship '{member}' takes a {expected} \(or a subtype or supertype of "
                                        rf"it\) as its {end}, but was given .*{given}\."):
        call(model, *world)


@pytest.mark.parametrize(("ends", "condition", "columns", "oracle"), [
    pytest.param((0, 2), lambda person, a, b: a.employer(b), ("name", "name"),
                 "SELECT p.name, c.name FROM person p JOIN company c ON p.employer_id = c.id", id="declared-ends"),
    pytest.param((1, 3), lambda person, a, b: a.employer(b), ("id", "id"),
                 "SELECT e.id, f.id FROM employee e JOIN person p ON p.id = e.id JOIN firm f ON p.employer_id = f.id",
                 id="subtypes-at-both-ends"),
    pytest.param((2, 0), lambda person, a, b: a.founder(b), ("id", "name"),
                 "SELECT c.id, p.name FROM company c JOIN person p ON c.founder_id = p.id", id="supertype-target"),
    pytest.param((0, 4), lambda person, a, b: person.home(a, b), ("id", "name"),
                 "SELECT source_id, c.name FROM rel_person_home_city r JOIN city c ON r.target_id = c.id",
                 id="bridge-direct-call"),
])
def test_related_concepts_at_the_ends_answer_like_duckdb(model, world, ends, condition, columns, oracle):
    a, b = world[ends[0]].ref(), world[ends[1]].ref()
    query = model.where(condition(world[0], a, b)).select(getattr(a, columns[0]), getattr(b, columns[1]))
    assert sorted(map(tuple, query.to_df().itertuples(index=False))) == sorted(model.con.execute(oracle).fetchall())
