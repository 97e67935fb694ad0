"""Names DuckDB cannot tell apart (letter case) and names the library keeps ("vesk...") are refused at declaration,
leaving the model and its tables as they were; entity creations read fields in any letter case as member access
does."""

import pytest

from concepts_support import columns
from veldra_duckdb.types import Integer, String


def _table_names(model):
    return sorted(row[0] for row in model.con._con.execute("SELECT table_name FROM duckdb_tables()").fetchall())


def _customer(model):
    return model.Concept("Customer", identify_by={"id": Integer})


def _tagged(model):
    thing = model.Concept("Thing", identify_by={"id": Integer})
    thing.v1 = model.Property(f"{thing} has {String:v1}")
    thing.friend = model.Relationship(f"{thing} is friend of {thing:friend}")
    return thing


@pytest.mark.parametrize(("first", "second", "message"), [
    pytest.param(_customer, lambda m: m.Concept("customer", identify_by={"id": Integer}),
                 r"Concept 'customer' differs from the concept 'Customer' only in letter case", id="concept"),
    pytest.param(_customer, lambda m: m.Concept("CUSTOMER", table_name="cust2"),
                 r"Concept 'CUSTOMER' differs from the concept 'Customer' only in letter case",
                 id="concept-with-its-own-table"),
    pytest.param(_customer, lambda m: m.Concept("Client", table_name="CUSTOMER"),
                 r"table 'CUSTOMER', which DuckDB does not tell apart from the table 'customer' of the concept "
                 r"'Customer'", id="table"),
    pytest.param(_tagged, lambda m: m.Property("{Concept:Thing} has {Primitive:String:V1}"),
                 r"Member 'V1' of the concept 'Thing' differs from its member 'v1' only in letter case",
                 id="property"),
    pytest.param(_tagged, lambda m: m.Relationship("{Concept:Thing} is friend of {Concept:Thing:Friend}"),
                 r"Member 'Friend' of the concept 'Thing' differs from its member 'friend'", id="relationship"),
    pytest.param(_tagged, lambda m: m.Property("{Concept:Thing} has {Primitive:String:other}", column_name="V1"),
                 r"Member 'other' of the concept 'Thing' differs from the column 'v1' of its member 'v1'",
                 id="column"),
    pytest.param(lambda m: None, lambda m: m.Concept("Pair", identify_by={"key": Integer, "KEY": Integer}),
                 r"identity members 'key' and 'KEY' of the concept 'Pair' differ only in letter case",
                 id="identity"),
    pytest.param(lambda m: None, lambda m: m.Concept("Derived", table_name="vesk_rule_derived_person"),
                 r"table name 'vesk_rule_derived_person' of the concept 'Derived' begins with 'vesk'",
                 id="library-table"),
    pytest.param(lambda m: None, lambda m: m.Concept("VeskScalar"), r"concept name 'VeskScalar' begins with 'vesk'",
                 id="library-concept"),
    pytest.param(_tagged, lambda m: m.Property("{Concept:Thing} has {Primitive:String:VESK_note}"),
                 r"member name 'VESK_note' of the concept 'Thing' begins with 'vesk'", id="library-member"),
    pytest.param(lambda m: None, lambda m: m.Concept("Keyed", identify_by={"vesk_id": Integer}),
                 r"identity member name 'vesk_id' of the concept 'Keyed' begins with 'vesk'", id="library-identity"),
])
def test_a_name_duckdb_cannot_tell_apart_or_the_library_keeps_is_refused(model, first, second, message):
    first(model)
    concepts, tables = dict(model._concepts), _table_names(model)
    members = {name: dict(concept.properties) for name, concept in concepts.items()}
    with pytest.raises(ValueError, match=message):
        second(model)
    assert model._concepts == concepts and _table_names(model) == tables
    assert {name: dict(concept.properties) for name, concept in concepts.items()} == members


def test_a_field_in_another_letter_case_sets_the_declared_member(model):
    thing = _tagged(model)
    model.define(thing.new(id=1, V1="first"), thing.new(id=2, v1="second"))
    assert model.con._con.execute("SELECT id, v1 FROM thing ORDER BY id").fetchall() == [(1, "first"), (2, "second")]
    assert [c[0] for c in columns(model, "thing")] == ["id", "v1"]


@pytest.mark.parametrize("declared", [True, False], ids=["declared", "undeclared"])
def test_two_fields_for_one_column_are_refused_and_nothing_is_written(model, declared):
    thing = _tagged(model) if declared else model.Concept("Thing", identify_by={"id": Integer})
    before = [c[0] for c in columns(model, "thing")]
    with pytest.raises(ValueError, match=r"gives the member 'v1' two values, as 'v1' and as 'V1'"):
        model.define(thing.new(id=1, v1="first", V1="second"))
    assert model.con._con.execute("SELECT count(*) FROM thing").fetchone() == (0,)
    assert [c[0] for c in columns(model, "thing")] == before


def test_the_library_keeps_declaring_its_own_names(model):
    budget = model.Relationship("{Primitive:Float:budget}")
    scalar = model._concepts["VeskScalar"]
    assert (scalar.table_name, list(scalar.identify_by)) == ("vesk_scalar", ["vesk_scalar_id"])
    assert budget.prop_obj is scalar.properties["budget"]
