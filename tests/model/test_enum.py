import pytest


def _rows(model, table):
    return model.con.execute(f'SELECT id, name FROM "{table}" ORDER BY id').fetchall()


@pytest.fixture
def color(model):
    class Color(model.Enum):
        RED = 1
        GREEN = 2
        _hidden = 3
        half = 0.5

        def method(self):
            return "plain"

    return Color


def test_definition_declares_concept_rows_and_member_references(model, color):
    concept = model.concept_index["Color"]
    assert color._concept is concept and concept.table_name == "color"
    assert list(concept.get_identity_scheme()) == ["id"]
    assert "name" in concept.properties
    assert _rows(model, "color") == [(1, "RED"), (2, "GREEN")]
    assert color.RED.concept is concept and color.RED.lookup_fields == {"id": 1}
    assert [ref.lookup_fields for ref in color] == [{"id": 1}, {"id": 2}]
    assert (color._hidden, color.half) == (3, 0.5)
    assert list(color._members) == ["RED", "GREEN"]


def test_text_forms_follow_the_concept(color):
    assert str(color) == repr(color) == "Color"
    assert f"{color:fav}" == "{Concept:Color:fav}"
    assert f"{color}" == "{Concept:Color}"


@pytest.mark.parametrize(
    ("value", "fields"),
    [("RED", {"id": 1}), ("Crimson", {"name": "Crimson"}), (1, {"name": "1"})],  # a text field compares texts
)
def test_lookup(color, value, fields):
    assert color.lookup(value).lookup_fields == fields


def test_redefinition_adds_rows_and_keeps_old_ones(model, color):
    class Color(model.Enum):
        RED = 1
        BLUE = 3

    assert _rows(model, "color") == [(1, "RED"), (2, "GREEN"), (3, "BLUE")]


@pytest.mark.parametrize(
    ("body", "members", "rows"),
    [
        ({"DARK": 5}, ["DARK", "RED", "GREEN"], [(1, "RED"), (2, "GREEN"), (5, "DARK")]),
        ({"RED": 7}, ["RED", "GREEN"], [(1, "RED"), (2, "GREEN")]),
    ],
)
def test_subclass_merges_members_base_value_winning(model, color, body, members, rows):
    shade = type(color)("Shade", (color,), dict(body))
    assert list(shade._members) == members
    assert shade._concept is model.concept_index["Shade"] and shade._concept is not color._concept
    assert _rows(model, "shade") == rows


def test_empty_enum_and_reserved_class_names(model):
    class Empty(model.Enum):
        pass

    assert list(Empty) == [] and _rows(model, "empty") == []
    named_enum = type(model.Enum)("Enum", (model.Enum,), {"RED": 1})
    assert named_enum._concept is model.concept_index["Enum"] and _rows(model, "enum") == []
    type(model.Enum)("BoundEnum", (model.Enum,), {"RED": 1})
    assert "BoundEnum" not in model.concept_index


def test_missing_attributes(model, color):
    with pytest.raises(AttributeError, match="Enum BoundEnum has no attribute RED"):
        model.Enum.RED
    with pytest.raises(AttributeError):
        color.no_such_member  # answered by the concept Color


def test_deleted_member_attribute_is_rebuilt(color):
    del color.RED
    assert color.RED.lookup_fields == {"id": 1}


def test_unbound_enum_has_no_model():
    from veldra_duckdb.model_enum import Enum

    with pytest.raises(AttributeError):
        class Stray(Enum):
            A = 1
