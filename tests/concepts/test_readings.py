"""Readings: the placeholder grammar, inferred member names and the member shape a reading declares."""

import pytest

from veldra_duckdb.property import Property, infer_name, parse_fstring, parse_fstring_placeholders
from veldra_duckdb.types import Float, Integer, String


@pytest.mark.parametrize(("reading", "parsed", "inferred"), [
    ("{Concept:Person} is parent of {Concept:Person}", (["Person", "Person"], [], [], []), "is_parent_of"),
    ("{Concept:Person:child} of {Concept:Person:parent}",
     ([], [("Person", "child"), ("Person", "parent")], [], []), "of"),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}",
     (["A", "B"], [], [], [("Integer", "t"), ("Float", "qty")]), "to_on_day_has"),
    ("{Concept:Order} costs {Primitive:Number.size(10,2)}",
     (["Order"], [], ["Number.size(10,2)"], []), "costs_primitive_number_size_10_2"),
    ("{Concept:Person} Works For {Concept:Company}", (["Person", "Company"], [], [], []), "works_for"),
    ("{Concept:Person}'s first-name {Primitive:String}", (["Person"], [], ["String"], []), "s_first_name"),
    ("{Concept:A} größe {Primitive:Float}", (["A"], [], ["Float"], []), "gr_e"),
    ("{Concept:Person}{Primitive:Integer}", (["Person"], [], ["Integer"], []), ""),
    pytest.param("{concept:Person} x {Concept: Person} {Concept:Person:} y {Concept:P:a:b} "
                 "{Primitive:Number.size(10, 2)}", ([], [], [], []), "x_concept_person_y_primitive_number_size_10_2",
                 id="not-placeholders"),
])
def test_reading_grammar(reading, parsed, inferred):
    assert parse_fstring(reading) == parsed
    assert infer_name(reading) == inferred


def test_placeholder_records_keep_reading_order():
    assert parse_fstring_placeholders("{Primitive:Number.size(10,2):amount} of {Concept:Order}") == [
        {"type": "Primitive", "name": "Number.size(10,2)", "role": "amount"},
        {"type": "Concept", "name": "Order", "role": None},
    ]


@pytest.mark.parametrize(("reading", "kwargs", "expected"), [
    ("{Concept:Person} has {Primitive:String:name}", {},
     ("name", "name", String, False, None, [])),
    ("{Concept:Order} total {Primitive:Float}", {}, ("total", "total", Float, False, None, [])),
    ("{Concept:Order} placed by {Concept:Customer}", {}, ("placed_by", "placed_by", None, True, "Customer", [])),
    ("{Concept:Order} placed by {Concept:Customer}", {"column_name": "customer_ref"},
     ("placed_by", "customer_ref", None, True, "Customer", [])),
    ("{Concept:Person:child} of {Concept:Person:parent}", {}, ("child", "child", None, True, "Person", [])),
    ("{Concept:Person:buddy} nickname", {}, ("buddy", "buddy", None, True, "Person", [])),
    ("{Concept:A} to {Concept:B} on day {Primitive:Integer:t} has {Primitive:Float:qty}", {},
     ("qty", "qty", Float, True, "B", [("Integer", "t")])),
    ("{Concept:Order} costs {Primitive:Number.size(10,2):amount}", {},
     ("amount", "amount", "Number.size(10,2)", False, None, [])),
    ("{Concept:A} to {Concept:B} has {Primitive:Integer:qty}", {"short_name": "weight"},
     ("weight", "weight", Integer, True, "B", [])),
])
def test_member_shape_of_a_reading(model, reading, kwargs, expected):
    prop = Property(model, reading, **kwargs)  # no concept is declared, so nothing is bound

    shape = (prop.name, prop.column_name, prop.target_type, prop.is_concept_to_concept,
             prop.target_concept_name, prop.extra_primitive_roles)
    assert shape == expected
    assert prop.source_concept_name == parse_fstring_placeholders(reading)[0]["name"]


def test_unnamed_member_stays_unbound_until_assigned(model):
    from veldra_duckdb.concept import Concept

    person = Concept(model, "Person")
    prop = Property(model, "{Concept:Person}{Primitive:Integer}")
    assert prop.name == "" and list(person.properties) == []

    person.score = prop

    assert prop.name == "score" and person.properties["score"] is prop
