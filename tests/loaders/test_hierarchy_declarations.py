"""Declaring relationships over concept hierarchies whose subtypes carry their own identity."""

import pytest

from loader_support import column_types
from veldra_duckdb.types import Integer, String


@pytest.mark.parametrize("subtype_first", [True, False], ids=["subtype-then-relationship", "relationship-then-subtype"])
def test_relationship_over_a_parent_whose_subtype_redeclares_identity(model, subtype_first):
    animal = model.Concept("Animal")
    model.Concept("Toy", identify_by={"code": String})
    if subtype_first:
        model.Concept("Dog", extends=[animal], identify_by={"tag": Integer})
    rel = model.Relationship("{Concept:Animal} likes {Concept:Toy}")
    if not subtype_first:
        model.Concept("Dog", extends=[animal], identify_by={"tag": Integer})

    assert rel.bridge_for("Animal").source_qualified is True
    assert column_types(model, "rel_animal_likes_toy")[:2] == [
        ("source_id", "VARCHAR", False), ("target_id", "VARCHAR", False)]
