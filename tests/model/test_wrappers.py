import pandas as pd
import pytest

from veldra_duckdb.expression import Expression
from veldra_duckdb.wrapper import DataColumnReference, DataFrameWrapper, TableWrapper


@pytest.fixture
def people():
    return DataFrameWrapper(pd.DataFrame({"age": [30], "name": ["Ann"], "ref": [1]}), "df_3")


def test_frame_columns_are_references(people):
    age = people.age
    assert isinstance(age, DataColumnReference) and age.wrapper is people and age.name == "age"
    assert repr(age) == "df_3.age"
    assert people.name.name == "name" and people._wrapper_name == "df_3"
    assert people["ref"].name == "ref"
    assert callable(people.ref)  # members win over columns of the same label


@pytest.mark.parametrize(
    ("access", "error"),
    [(lambda w: w.height, AttributeError), (lambda w: w["height"], KeyError)],
)
def test_missing_frame_column(people, access, error):
    with pytest.raises(error, match="DataFrame has no column 'height'"):
        access(people)


def test_name_without_name_column_is_the_relation_name():
    assert DataFrameWrapper(pd.DataFrame({"a": [1]}), "df_9").name == "df_9"


@pytest.mark.parametrize(("exclude", "keys"), [(None, ["a", "b", "c"]), ({"b"}, ["a", "c"]), ((), ["a", "b", "c"])])
def test_to_schema(exclude, keys):
    wrapper = DataFrameWrapper(pd.DataFrame({"a": [1], "b": [2], "c": [3]}))
    schema = wrapper.to_schema(exclude)
    assert list(schema) == keys
    assert all(ref.wrapper is wrapper and ref.name == key for key, ref in schema.items())


def test_table_wrapper_columns_and_reserved_names():
    orders = TableWrapper("sales.orders")
    assert (orders.name, orders.alias) == ("sales.orders", "orders")
    assert repr(orders.total) == "sales.orders.total"
    assert orders["_hidden"].name == "_hidden"
    for reserved in ("concept", "_hidden", "df", "get_identity_scheme"):
        with pytest.raises(AttributeError, match=f"TableWrapper has no attribute '{reserved}'"):
            getattr(orders, reserved)
        assert not hasattr(orders, reserved)


def test_column_reference_is_an_expression_node(people):
    age = people.age
    assert (age == age) is True
    node = age == 3
    assert isinstance(node, Expression) and node.left is age and node.op == "=" and node.right == 3
    with pytest.raises(TypeError):
        bool(age)
    assert repr(DataColumnReference(object(), "x")) == ".x"
