"""Aliases, table sources, key columns, condition texts and the aggregate-or-window test of the compiler."""

import pytest

from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.expression import Expression
from veldra_duckdb.compiler import AliasWrapper, get_alias, get_pk_column, get_table_name_with_alias
from veldra_duckdb.compiler.utils import (
    bind_definition,
    get_canonical_str,
    is_aggregate_or_window_shaped,
    is_constant_val,
)
from veldra_duckdb.types import Integer, PrimitiveReference, String


class _Plain:
    def __str__(self):
        return "plain-object"


@pytest.mark.parametrize(
    ("make", "alias"),
    [
        pytest.param(lambda s: s.Customer.ref("Customer_1"), "Customer_1", id="reference"),
        pytest.param(lambda s: s.Customer, "customer", id="concept-gives-table"),
        pytest.param(lambda s: PrimitiveReference(Integer, "x_3"), "x_3", id="primitive-variable"),
        pytest.param(lambda s: AliasWrapper("person_friends", "pf_1"), "person_friends", id="alias-wrapper-table"),
        pytest.param(lambda s: _Plain(), "plain-object", id="text-form"),
    ],
)
def test_alias_of_each_kind_of_variable(shop, make, alias):
    assert get_alias(make(shop)) == alias


@pytest.mark.parametrize(
    ("make", "source"),
    [
        pytest.param(lambda s: s.Customer.ref("Customer_1"), "customer AS Customer_1", id="reference"),
        pytest.param(lambda s: s.Customer, "customer", id="concept"),
        pytest.param(lambda s: AliasWrapper("person_friends", "pf_1"), "person_friends AS pf_1", id="wrapper"),
    ],
)
def test_table_source_text(shop, make, source):
    assert get_table_name_with_alias(make(shop)) == source


def test_table_source_of_an_object_without_table_fails():
    with pytest.raises(AttributeError):
        get_table_name_with_alias(_Plain())


def test_alias_wrappers_compare_by_table_and_alias():
    wrapper = AliasWrapper("person_friends", "pf_1")
    assert wrapper == AliasWrapper("person_friends", "pf_1")
    assert hash(wrapper) == hash(AliasWrapper("person_friends", "pf_1"))
    assert wrapper != AliasWrapper("person_friends", "pf_2")
    assert (wrapper == "person_friends AS pf_1") is False
    assert len({wrapper, AliasWrapper("person_friends", "pf_1")}) == 1


class _KeyedConcept:
    """A concept stand-in: an identity scheme and the column names of its members."""

    def __init__(self, scheme, columns=None):
        self._scheme = {name: String for name in scheme}
        self.properties = {
            name: type("Member", (), {"column_name": column})() for name, column in (columns or {}).items()
        }

    def get_identity_scheme(self):
        return dict(self._scheme)


@pytest.mark.parametrize(
    ("scheme", "columns", "key"),
    [
        ((), {}, "id"),
        (("a", "b"), {}, "id"),
        (("code",), {"code": "code_col"}, "code_col"),
        (("code",), {"code": None}, "code"),
        (("code",), {}, "code"),
        (("name", "id"), {"name": "name_col", "id": "id_col"}, "name_col"),
        (("id", "name"), {"name": "name_col", "id": "id_col"}, "id_col"),
    ],
)
def test_key_column_from_identity_scheme(scheme, columns, key):
    assert get_pk_column(_KeyedConcept(scheme, columns)) == key


def test_key_column_of_member_references(model):
    company = model.Concept("Company", identify_by={"code": String})
    person = model.Concept("Person", identify_by={"pid": Integer})
    person.employer = model.Relationship(f"{person} works for {company}")
    person.age = model.Property(f"{person} has {Integer:age}")
    ref = person.ref("Person_1")
    assert get_pk_column(ref.employer) == "code"
    assert get_pk_column(ref.age) == "pid"
    assert get_pk_column(ref) == "pid"


def test_key_column_of_an_object_without_identity_fails():
    with pytest.raises(AttributeError):
        get_pk_column(_Plain())


@pytest.mark.parametrize(("value", "text"), [(1, "1"), (1.0, "1.0"), (True, "True"), ("1", "'1'"),
                                             (1e16, "1e+16"), ("it's", '"it\'s"'), (None, "None")])
def test_canonical_text_keeps_literal_kinds_apart(value, text):
    assert get_canonical_str(value) == text


def test_canonical_text_of_conditions(shop):
    first, second = shop.Customer.ref("Customer_1"), shop.Customer.ref("Customer_2")

    def condition(ref):
        return (ref.city == "Oslo") & (ref.id > 30)

    assert get_canonical_str(condition(first)) == "((Customer_1.city = 'Oslo') & (Customer_1.id > 30))"
    assert get_canonical_str(condition(first)) == get_canonical_str(condition(first))
    assert get_canonical_str(condition(first)) != get_canonical_str(condition(second))
    assert get_canonical_str(shop.Customer.city) == "customer.city"


@pytest.mark.parametrize(("value", "constant"), [(3, True), (2.5, True), ("x", True), (False, True), (None, False)])
def test_constant_values(value, constant):
    assert is_constant_val(value) is constant


class RankExpression:
    """Stands in for the rank node of the standard library: the test goes by class name."""


class _DerivedRank(RankExpression):
    pass


def _carrier(value):
    """The case-chain carrier of one arm: an aggregate without a function name around `value`."""
    carrier = AggregateExpression("COUNT", None)
    carrier.func, carrier.arg = "", value
    return carrier


@pytest.mark.parametrize(
    ("make", "shaped"),
    [
        pytest.param(lambda s: AggregateExpression("COUNT", s.Order), True, id="count"),
        pytest.param(lambda s: RankExpression(), True, id="rank"),
        pytest.param(lambda s: _DerivedRank(), True, id="derived-rank"),
        pytest.param(lambda s: s.Order.amount, False, id="column"),
        pytest.param(lambda s: 5, False, id="literal"),
        pytest.param(lambda s: None, False, id="absent"),
        pytest.param(lambda s: _carrier(s.Order.amount), False, id="carrier-of-column"),
        pytest.param(lambda s: _carrier(_carrier(AggregateExpression("SUM", s.Order.amount))), True,
                     id="nested-carrier-of-sum"),
    ],
)
def test_aggregate_or_window_shape(shop, make, shaped):
    assert is_aggregate_or_window_shaped(make(shop)) is shaped


def test_binding_a_definition_to_a_reference(shop):
    # Built as a node: the + operator itself refuses arithmetic on a text member.
    definition = Expression(shop.Order.amount * 2, "+", shop.Customer.name)
    ref = shop.Order.ref("Order_7")
    bound = bind_definition(definition, ref)
    assert bound.left.left.concept_ref is ref
    assert bound.left.left._name == "amount"
    assert bound.right is definition.right  # a member of another concept stays the same object
    assert bound.left is not definition.left  # operator nodes are rebuilt around it
    assert definition.left.left.concept_ref is shop.Order  # the input is unchanged
