"""The exact-class test and the declared kind that walkers dispatch on."""

import pytest

from veldra_duckdb.node_dispatch import is_exactly, kind_of


class Reference:
    __visit_name__ = "reference"


class BoundReference(Reference):
    """A subclass that keeps its parent's kind."""


class Traversal(Reference):
    __visit_name__ = "traversal"


@pytest.mark.parametrize(
    "value, names, expected",
    [
        (Reference(), ("Reference",), True),
        (Reference(), ("Query", "Reference"), True),
        (Traversal(), ("Reference", "Traversal"), True),
        (Reference(), ("Query", "UnionQuery"), False),
        (BoundReference(), ("Reference",), False),
        (Traversal(), ("Reference",), False),
        (Reference(), (), False),
        (None, ("NoneType",), True),
        ("Reference", ("Reference",), False),
    ],
)
def test_is_exactly_matches_the_own_class_name_only(value, names, expected):
    assert is_exactly(value, *names) is expected


@pytest.mark.parametrize(
    "value, kind",
    [(Reference(), "reference"), (BoundReference(), "reference"), (Traversal(), "traversal"), (3, None)],
)
def test_kind_of_is_inherited_unless_the_subclass_declares_its_own(value, kind):
    assert kind_of(value) == kind
