"""A whole filter over stand-in concepts: the node tree, its fields and its type roles."""

from expression_support import Concept, Property, StubModel

from veldra_duckdb import expression as ex
from veldra_duckdb.types import Integer, String


def assert_filter_tree(person, node):
    """`(Person.age > 18) & Person.name.isin(["a", "b"])` as built by the operators."""
    assert type(node) is ex.Expression and node.op == "&"
    age_test, name_test = node.left, node.right
    assert (type(age_test), age_test.op, age_test.right) == (ex.Expression, ">", 18)
    assert (type(name_test), name_test.op, name_test.right) == (ex.Expression, "in", ["a", "b"])
    age, name = age_test.left, name_test.left
    assert all(type(ref) is ex.PropertyReference and ref.concept_ref is person for ref in (age, name))
    assert (age._name, name._name) == ("age", "name")
    assert (age.prop_obj.target_type is Integer, name.prop_obj.target_type is String) == (True, True)
    assert node._is_boolean_valued() and not age._is_boolean_valued()
    assert type(~node) is ex.NegatedExpression
    assert repr(node) == "(({Concept:Person}.age > 18) & ({Concept:Person}.name in ['a', 'b']))"


def test_filter_over_stand_in_concepts():
    person = Concept(StubModel(), "Person")
    person.declare("age", Property(target_type=Integer))
    person.declare("name", Property(target_type=String))
    assert_filter_tree(person, (person.age > 18) & person.name.isin(["a", "b"]))
