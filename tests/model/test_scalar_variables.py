import pytest

from veldra_duckdb.expression import PropertyReference
from veldra_duckdb.types import Float, Integer, String


def _columns(model):
    return [(r[1], r[2]) for r in model.con.execute("PRAGMA table_info('vesk_scalar')").fetchall()]


def test_scalar_variables_share_one_row(model):
    assert "VeskScalar" not in model.concept_index
    first = model.Relationship(f"{Integer:max_batch}")
    second = model.Relationship(f"{Float:threshold}", required=True)
    scalar = model.concept_index["VeskScalar"]
    assert isinstance(first, PropertyReference) and first.prop_obj is scalar.properties["max_batch"]
    assert scalar.threshold.prop_obj is second.prop_obj
    assert _columns(model) == [("vesk_scalar_id", "BIGINT"), ("max_batch", "BIGINT"), ("threshold", "DOUBLE")]
    assert model.con.execute("SELECT vesk_scalar_id FROM vesk_scalar").fetchall() == [(1,)]
    assert scalar in model.concepts


def test_a_variable_declared_again_with_a_type_its_column_would_change_is_refused(model):
    first = model.Relationship(f"{Integer:limit_}")
    with pytest.raises(ValueError, match=r"'limit_' is declared as String \(VARCHAR\), but its stored column "
                                         r"vesk_scalar\.limit_ holds BIGINT"):
        model.Relationship(f"{String:limit_}")
    assert _columns(model)[-1] == ("limit_", "BIGINT")
    assert model.concept_index["VeskScalar"].properties["limit_"] is first.prop_obj


def test_row_left_by_an_earlier_model_is_not_duplicated(monkeypatch, tmp_path):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    path = str(tmp_path / "scalar.duckdb")
    earlier = Model(db_path=path, require_extension=False)
    earlier.Relationship(f"{Integer:a}")
    earlier.con.execute("UPDATE vesk_scalar SET a = 5")
    earlier.con.close()
    later = Model(db_path=path, require_extension=False)
    later.Relationship(f"{Integer:b}")
    assert later.con.execute("SELECT vesk_scalar_id, a, b FROM vesk_scalar").fetchall() == [(1, 5, None)]


def test_relationship_with_a_concept_is_returned_as_is(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    rel = model.Relationship(f"{person} has nickname {String:nickname}")
    assert type(rel).__name__ == "Relationship"
    assert "VeskScalar" not in model.concept_index


def test_concept_factory_returns_the_known_concept(model):
    person = model.Concept("Person", identify_by={"id": Integer})
    again = model.Concept("Person", table_name="other", sync=False)
    assert again is person and person.table_name == "person"
    assert model.concept_index is model._concepts and model.concepts is not model.concepts
