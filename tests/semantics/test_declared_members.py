"""The model's descriptions (the schema text a language model is given, and the schema overview) list each member
once, under the name the user declared it by, whatever other names it also answers to."""

import pytest

from veldra_duckdb import Float, Integer, String
from veldra_duckdb.nlq import serialize_model_schema
from veldra_duckdb.semantics.inspect import fields, schema


def _assigned_relationship(model, order, customer):
    order.customer = model.Relationship(f"{order} placed by {customer}")


def _assigned_property(model, order, customer):
    order.customer = model.Property(f"{order} placed by {customer}")


def _role_named_property(model, order, customer):
    order.customer = model.Property(f"{order} placed by {customer:customer}")


def _read_in_another_case(model, order, customer):
    order.customer = model.Property(f"{order} placed by {customer}")
    order.Customer  # noqa: B018 -- a read under another letter case stores the member under that name too


@pytest.mark.parametrize(
    "declare", [_assigned_relationship, _assigned_property, _role_named_property, _read_in_another_case])
def test_each_member_is_described_once_under_its_declared_name(model, declare):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.total = model.Property(f"{order} has {Float:total}")
    declare(model, order, customer)
    order.lines = model.Relationship(f"{order} has line {Integer:qty}")
    model.Concept("RushOrder", extends=[order])

    text = serialize_model_schema(model)
    assert [line.strip() for line in text.splitlines() if line.startswith("    Order.")] == [
        "Order.id -> Integer", "Order.total -> Float", "Order.customer -> Customer   (relationship)",
        "Order.lines -> None"]
    assert [line.strip().split(" ")[0] for line in text.splitlines() if line.startswith("    RushOrder.")] == [
        "RushOrder.id", "RushOrder.total", "RushOrder.customer", "RushOrder.lines"]

    overview = schema(model)
    entry = overview["Order"]
    assert list(entry["properties"]) == ["id", "total", "lines"]
    assert list(entry["relationships"]) == ["customer"]
    assert "    Relationships: customer" in repr(overview).splitlines()
    assert [reference._name for reference in fields(order)] == ["id", "total", "lines"]
