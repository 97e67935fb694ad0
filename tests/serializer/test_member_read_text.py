"""Exact text AST of member reads beyond the plain column: computed members written through their definitions,
members of a relationship read on the row of its bridge table, renamed references, bare relationships, the
solver's solution values and existence tests."""

import types

import pytest

from veldra_duckdb import count, exists
from veldra_duckdb.compiler.ast_serializer import escape, serialize_node
from veldra_duckdb.expression import Expression, PropertyReference


def _member(shop, **fields):
    """A member object with only the fields the writer reads (any member object is accepted)."""
    return types.SimpleNamespace(**fields)


def test_a_computed_member_is_written_as_its_definition_on_the_reference_under_its_own_name_and_read(shop):
    p = shop.Person.ref()
    age = shop.Person.age
    doubled = _member(shop, name="doubled", definition=age * 2, model=shop.model, source_concept_name="Person")
    assert serialize_node(PropertyReference(p, "doubled", doubled)) == (
        "[7,doubled,Person_1.doubled,[2,%2A,,[1,age,Person_1][5,,2]]]")


@pytest.mark.parametrize(
    ("relationship", "on_node", "expected"),
    [
        pytest.param("manages", False, "[1,since,jt_Person_1%01manages%01Person_2]", id="bridge-table-hop"),
        pytest.param("manages", True, "[1,since,jt_Person_1%01manages%01Person_2]", id="path-on-the-node-itself"),
        pytest.param("employer", False, "[1,since,Person_2]", id="foreign-key-keeps-the-alias"),
        pytest.param(None, False, "[1,since,Person_2]", id="no-path-keeps-the-alias"),
    ],
)
def test_a_member_of_a_relationship_reads_the_bridge_row_of_its_hop(shop, relationship, on_node, expected):
    p, q = shop.Person.ref(), shop.Person.ref()
    since = _member(shop, name="since", model=shop.model, source_concept_name="manages")
    node = PropertyReference(q, "since", since)
    if relationship is not None:
        hop = PropertyReference(p, relationship, shop.Person.properties[relationship])
        if on_node:
            node.relationship_path = hop
        else:
            q.relationship_path = hop
    assert serialize_node(node) == expected


def test_a_concept_member_never_reads_the_path(shop):
    p, q = shop.Person.ref(), shop.Person.ref()
    q.relationship_path = PropertyReference(p, "manages", shop.Person.properties["manages"])
    assert serialize_node(q.age) == "[1,age,Person_2]"


@pytest.mark.parametrize(
    ("member_name", "expected"),
    [
        pytest.param("age", "[7,years,[1,age,Person_1]]", id="renamed"),
        pytest.param(None, "[1,years,Person_1]", id="nameless-member"),
        pytest.param("", "[1,years,Person_1]", id="empty-member-name"),
    ],
)
def test_a_reference_named_otherwise_than_its_member(shop, member_name, expected):
    p = shop.Person.ref()
    member = _member(shop, name=member_name, model=None)
    assert serialize_node(PropertyReference(p, "years", member)) == expected


def test_bare_relationships(shop):
    employer = shop.Person.properties["employer"]
    assert serialize_node(employer) == "[5,," + escape(str(employer)) + "]"
    p = shop.Person.ref()
    employer.concept_ref = p
    try:
        assert serialize_node(employer) == "[1,employer,Person_1]"
    finally:
        del employer.concept_ref


def test_solution_values_carry_the_solution_index_third(shop):
    class ProblemVariableValuesExpression(Expression):
        def __init__(self, var, sol_index, value_ref):
            super().__init__(var, "vesk_values", value_ref)
            self.sol_index = sol_index

    p = shop.Person.ref()
    node = ProblemVariableValuesExpression(p, 0, p.age)
    assert serialize_node(node) == "[2,vesk_values,,[0,Person_1,Person][1,age,Person_1][5,,0]]"


def test_existence_test_is_a_comparison_of_its_count(shop):
    p = shop.Person.ref()
    assert serialize_node(exists(p)) == "[2,%21%3D,,[6,count,,[0,Person_1,Person]][5,,0]]"
