"""The inverse-relationship rewrite: collapses, the cases it must leave alone, and the rows of queries."""

import pytest

import veldra_duckdb as vd
from veldra_duckdb import strings
from veldra_duckdb.optimizer.inverse import optimize_inverse_relationships, replace_variable

STAFF = [("ann", None), ("bob", "ann"), ("cy", "ann"), ("dee", "bob")]


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"name": vd.String})
    person.reports = model.Relationship(f"{person} has report {person:report}")
    person.manager = model.Property(f"{person} has manager {person:manager}", inverse="reports")
    model.define(*[person.new(name=name) for name, _ in STAFF])
    model.define(*[person.new(name=name, manager=person.lookup(name=boss)) for name, boss in STAFF if boss])
    model.define(*[person.new(name=boss, reports=person.lookup(name=name)) for name, boss in STAFF if boss])
    return person


def test_functional_inverse_collapses_the_variable(model, people):
    x, y, z = people.ref("x"), people.ref("y"), people.ref("z")
    drop = y.manager(z)
    filters, projections = [x.reports(y), drop], [z.name]
    new_filters, new_projections = optimize_inverse_relationships(filters, projections)
    assert len(new_filters) == 1 and all(item is not drop for item in new_filters)
    assert new_projections[0].concept_ref is x
    assert filters[1] is drop and projections[0].concept_ref is z  # the inputs are untouched


@pytest.mark.parametrize(
    "build",
    [
        lambda x, y, z: [x.reports(y) | y.manager(z)],  # under a disjunction: holds for no answer in particular
        lambda x, y, z: [x.manager(y), y.reports(z)],  # the functional member leads the wrong way
        lambda x, y, z: [x.reports(y), y.manager(z), strings.upper(z.name) == "ANN"],  # z lives on in a call
        lambda x, y, z: [],
    ],
    ids=["disjunction", "not-functional", "unreached-node", "empty"],
)
def test_cases_left_alone(model, people, build):
    x, y, z = people.ref("x"), people.ref("y"), people.ref("z")
    filters, projections = build(x, y, z), [z.name]
    assert optimize_inverse_relationships(filters, projections) == (filters, projections)


def test_replace_variable_rebuilds_only_what_mentions_it(model, people):
    x, y, z = people.ref("x"), people.ref("y"), people.ref("z")
    other = y.name
    assert replace_variable(other, z, x) is other
    assert replace_variable(z, z, x) is x
    rebuilt = replace_variable(vd.count(z.name), z, x)
    assert rebuilt is not None and rebuilt.arg.concept_ref is x


@pytest.mark.parametrize(
    ("build", "expected"),
    [
        (lambda x, y, z: [x.reports(y), y.manager(z)], {("ann", "ann"), ("bob", "bob")}),
        (lambda x, y, z: [x.reports(y), y.manager(z), x.name == "bob"], {("bob", "bob")}),
    ],
)
def test_rows_never_change(model, people, build, expected):
    x, y, z = people.ref("x"), people.ref("y"), people.ref("z")
    frame = model.select(x.name, z.name).where(*build(x, y, z)).to_df()
    assert set(map(tuple, frame.itertuples(index=False))) == expected
