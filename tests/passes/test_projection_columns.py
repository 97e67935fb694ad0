"""Result column names of a query read from its projections alone (`get_projection_columns`)."""

import types as host_types

import pytest

from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.compiler import get_projection_columns


@pytest.fixture
def people(model):
    from veldra_duckdb.types import Integer, String

    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.friend = model.Relationship(f"{person} is friends with {person}")
    person.val = model.Property(f"{person} has {Integer:val}")
    return person


@pytest.mark.parametrize(
    ("build", "columns"),
    [
        pytest.param(lambda p, a, b: [], [], id="none"),
        pytest.param(lambda p, a, b: [a.name, a.age], ["name", "age"], id="members"),
        pytest.param(lambda p, a, b: [a.name, b.name], ["Person_1_name", "Person_2_name"], id="repeated-member"),
        pytest.param(lambda p, a, b: [a.name, a.age, a.name], ["name", "age", "name"], id="same-member-again"),
        pytest.param(lambda p, a, b: [a.name, b.name, a.name], ["Person_1_name", "Person_2_name", "Person_1_name"],
                     id="same-member-again-beside-another-reference"),
        pytest.param(lambda p, a, b: [a.name, p.name], ["Person_1_name", "person_name"], id="bare-concept-prefix"),
        pytest.param(lambda p, a, b: [a.name, a.age.alias("name")], ["Person_1_name", "name"],
                     id="member-collides-with-alias"),
        pytest.param(lambda p, a, b: [a, a.name], ["id", "name", "age", "val", "Person_1_name"],
                     id="concept-columns-skip-relationships"),
        pytest.param(lambda p, a, b: [AggregateExpression("COUNT", a), AggregateExpression("SUM", a.age)],
                     ["val", "val"], id="unnamed-aggregates"),
        pytest.param(lambda p, a, b: [AggregateExpression("COUNT", a).alias("n")], ["n"], id="aliased-aggregate"),
        pytest.param(lambda p, a, b: [a.val, AggregateExpression("COUNT", a)], ["val", "val"],
                     id="fixed-name-is-not-counted"),
        pytest.param(lambda p, a, b: [a.age + 1, 7], ["val", "val"], id="operators-and-literals"),
    ],
)
def test_projection_column_names(people, build, columns):
    query = host_types.SimpleNamespace(projections=build(people, people.ref("Person_1"), people.ref("Person_2")))
    before = list(query.projections)
    assert get_projection_columns(query) == columns
    assert get_projection_columns(query) == columns
    assert all(now is then for now, then in zip(query.projections, before, strict=True))
