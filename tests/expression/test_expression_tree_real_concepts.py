"""The same filter over the package's real concepts and members, once a model can be built."""

import pytest
from test_expression_tree import assert_filter_tree

from veldra_duckdb.types import Integer, String

USES_REAL_NEIGHBOURS = True


@pytest.fixture
def real_model():
    try:
        from veldra_duckdb.model import Model

        return Model("expression_tree", require_extension=False)
    except (ImportError, RuntimeError) as error:
        pytest.skip(f"the model core cannot be built yet: {error}")


def test_filter_over_real_concepts(real_model):
    person = real_model.Concept("Person")
    person.age = real_model.Property(f"{person} has {Integer:age}")
    person.name = real_model.Property(f"{person} has {String:name}")
    assert_filter_tree(person, (person.age > 18) & person.name.isin(["a", "b"]))
