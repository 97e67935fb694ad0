import pytest

from veldra_duckdb import Integer, Number, String
from veldra_duckdb.semantics.inspect import ModelSchema, PropertyReference, fields, schema, to_concept

SHOP_TEXT = """Model: shop
  Concept: Customer
    Identity: id
    Properties: name, email
  Concept: Order
    Identity: order_no
    Properties: order_no, total
    Relationships: customer"""


@pytest.fixture
def no_sql(monkeypatch):
    """Any statement on the model's connection fails the test."""

    def refuse(*args, **kwargs):
        raise AssertionError(f"schema inspection issued SQL: {args!r}")

    def install(model):
        for name in ("execute", "sql", "query", "_run_own", "execute_catalog_neutral"):
            monkeypatch.setattr(model.con, name, refuse, raising=False)
    return install


def test_text_and_dict_read_declarations_without_sql(shop, no_sql):
    no_sql(shop)
    overview = schema(shop)
    assert isinstance(overview, ModelSchema)
    assert repr(overview) == SHOP_TEXT
    assert overview.to_dict() == {"concepts": {
        "Customer": {"name": "Customer", "identity": ["id"],
                     "properties": {"name": {"type": "String", "column": "name"},
                                    "email": {"type": "String", "column": "email"}},
                     "relationships": {}},
        "Order": {"name": "Order", "identity": ["order_no"],
                  "properties": {"order_no": {"type": "Integer", "column": "order_no"},
                                 "total": {"type": "Float", "column": "total"}},
                  "relationships": {"customer": {"target": "Customer", "inverse": None}}},
    }}
    assert list(overview.to_dict()["concepts"]["Order"]) == ["name", "identity", "properties", "relationships"]


def test_dicts_are_new_per_call_and_follow_later_declarations(shop):
    overview = schema(shop)
    first, second = overview.to_dict(), overview.to_dict()
    assert first == second
    first["concepts"]["Order"]["identity"].append("x")
    assert overview.to_dict() == second
    with pytest.raises(KeyError, match="Concept 'Invoice' not found in model."):
        overview["Invoice"]
    invoice = shop.Concept("Invoice")
    invoice.amount = shop.Property(f"{invoice} has {Number.size(10, 2):amount}")
    assert overview["Invoice"]["properties"] == {"amount": {"type": "Number.size(10,2)", "column": "amount"}}
    assert repr(overview).endswith("  Concept: Invoice\n    Identity: id\n    Properties: amount")


def test_empty_model_and_link_only_concept(model):
    assert repr(schema(model)) == "Model: shop"
    assert schema(model).to_dict() == {"concepts": {}}
    person = model.Concept("Person", identify_by={})
    person.friend = model.Relationship(f"{person} knows {person:friend}")
    entry = schema(model)["Person"]
    assert entry["identity"] == ["id"] and entry["properties"] == {}
    assert entry["relationships"] == {"friend": {"target": "Person", "inverse": None}}
    assert repr(schema(model)).splitlines()[1:] == ["  Concept: Person", "    Identity: id",
                                                    "    Relationships: friend"]


def test_valued_relationship_is_listed_with_the_value_members(model):
    person = model.Concept("Person")
    person.nickname = model.Relationship(f"{person} is called {String:nickname}")
    assert schema(model)["Person"]["properties"] == {"nickname": {"type": "String", "column": "nickname"}}


def _names(refs):
    return [ref._name for ref in refs]


@pytest.mark.parametrize("handle, expected", [
    (lambda m: m.concept_index["Order"], ["order_no", "total"]),
    (lambda m: m.concept_index["Order"].customer, ["name", "email"]),
    (lambda m: m.concept_index["Order"].properties["customer"], ["name", "email"]),
    (lambda m: m.concept_index["Customer"].ref(), ["name", "email"]),
])
def test_fields_lead_to_value_members(shop, handle, expected):
    refs = fields(handle(shop))
    assert all(isinstance(ref, PropertyReference) for ref in refs)
    assert _names(refs) == expected


def test_fields_of_a_reference_is_bound_to_that_reference(shop):
    alias = shop.concept_index["Customer"].ref()
    assert all(ref.concept_ref is alias for ref in fields(alias))


@pytest.mark.parametrize("handle", [
    lambda m: 3, lambda m: "text", lambda m: None,
    lambda m: m.concept_index["Customer"].name,
    lambda m: m.concept_index["Order"].properties["total"],
])
def test_fields_of_anything_else_is_itself(shop, handle):
    value = handle(shop)
    result = fields(value)
    assert len(result) == 1 and result[0] is value


def test_fields_and_to_concept_of_a_link_to_an_undeclared_concept(model):
    order = model.Concept("Order")
    order.customer = model.Property(f"{order} placed by {model.Concept('Customer'):customer}")
    del model.concept_index["Customer"]
    member = order.properties["customer"]
    assert fields(member) == (member,)
    assert to_concept(member, None) is None
    with pytest.raises(ValueError, match="Could not resolve handle .* to a Concept."):
        to_concept(member)


@pytest.mark.parametrize("handle, expected", [
    (lambda m: m.concept_index["Order"], "Order"),
    (lambda m: m.concept_index["Order"].ref(), "Order"),
    (lambda m: m.concept_index["Order"].customer, "Customer"),
    (lambda m: m.concept_index["Order"].properties["customer"], "Customer"),
    (lambda m: m.concept_index["Order"].total, "Order"),
    (lambda m: m.concept_index["Order"].ref().total, "Order"),
])
def test_to_concept_resolves_handles(shop, handle, expected):
    assert to_concept(handle(shop)) is shop.concept_index[expected]


@pytest.mark.parametrize("default", [None, 0, "fallback"])
def test_to_concept_default_is_returned_for_unresolvable_handles(default):
    assert to_concept(42, default) is default
    with pytest.raises(ValueError, match="Could not resolve handle 42 to a Concept."):
        to_concept(42)
