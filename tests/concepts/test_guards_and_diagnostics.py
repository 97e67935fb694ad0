"""Bad input gets the system's own messages: reserved names, missing members, bad declarations and calls."""

import re

import pytest

from veldra_duckdb.concept import Concept
from veldra_duckdb.concept_helpers import (
    check_property_name_not_reserved,
    describe_property_reachability,
    find_reachable_property_paths,
    find_sibling_property_concepts,
)
from veldra_duckdb.property import (
    ForeignKey,
    Property,
    raise_if_extra_index_roles_called,
    raise_if_index_role_in_target_position,
    raise_if_weighted_binary_call_omits_value,
)
from veldra_duckdb.types import Integer

UNDECLARED = (". Undeclared properties are not auto-created -- declare it first (e.g. via Concept.new(...), "
              "model.data(df).to_schema(), or defining a Property explicitly) before accessing it.")


@pytest.mark.parametrize("name", ["model", "table_name", "properties", "extends", "identify_by", "partitions",
                                  "partition_by"])
def test_reserved_member_names(name):
    with pytest.raises(ValueError) as on_concept:
        check_property_name_not_reserved(name, "Person")
    with pytest.raises(ValueError) as bare:
        check_property_name_not_reserved(name, "")

    assert str(on_concept.value).startswith(f"'{name}' is reserved on 'Person' -- it collides with a Concept's")
    assert str(bare.value).startswith(f"'{name}' is reserved -- it collides")
    assert str(bare.value).endswith(f"e.g. {name}_, with column_name='{name}' to keep the real column name.")


@pytest.mark.parametrize("name", ["target", "children", "values", "table", "left", "right", "select", "where"])
def test_member_names_references_cannot_reach_are_refused_at_declaration(model, name):
    from veldra_duckdb.types import String

    item = model.Concept("Item", identify_by={"id": Integer})
    with pytest.raises(ValueError, match=f"^'{name}' cannot name a member on 'Item' -- concept references and "
                                         f"expressions use '{name}'"):
        model.Property(f"{item} has {String:{name}}")
    assert name not in item.properties
    # The suggested spelling works and reads the column of the reserved name.
    setattr(item, name + "_", model.Property(f"{item} has {String:{name}_}", column_name=name))
    model.con.execute(f'INSERT INTO item (id, "{name}") VALUES (1, \'kept\')')
    ref = item.ref()
    assert model.select(ref.id, getattr(ref, name + "_")).to_df().to_numpy().tolist() == [[1, "kept"]]


@pytest.mark.parametrize("name", ["Model", "model_", "name", "id"])
def test_unreserved_member_names_pass(name):
    check_property_name_not_reserved(name, "Person")


@pytest.fixture
def shop(model):
    """Order -> Address, Store, Customer -> Region; Warehouse unreachable; all but Order declare `county`."""
    names = ["Order", "Address", "Store", "Customer", "Region", "Warehouse"]
    c = {name: Concept(model, name, sync=False) for name in names}
    for owner in ["Address", "Store", "Region", "Warehouse"]:
        Property(model, f"{{Concept:{owner}}} has {{Primitive:String:county}}")
    for source, hop, target in [("Order", "ship_to", "Address"), ("Order", "store", "Store"),
                                ("Order", "customer", "Customer"), ("Customer", "home", "Region")]:
        Property(model, f"{{Concept:{source}}} has {{Concept:{target}:{hop}}}")
    return c


def test_missing_member_reachability_message(model, shop):
    expected = ("Order has no property 'county'.\n\nReachable from Order:\n"
                "    Order.ship_to.county    (Address)\n"
                "    Order.store.county      (Store)\n\n"
                "Also defined on, but not reachable from Order: Region, Warehouse")

    with pytest.raises(AttributeError) as on_concept:
        shop["Order"].county
    with pytest.raises(AttributeError) as on_reference:
        shop["Order"].ref("o").county

    assert str(on_concept.value) == expected == str(on_reference.value)


def test_missing_member_declared_nowhere(model, shop):
    with pytest.raises(AttributeError) as on_concept:
        shop["Order"].colour
    with pytest.raises(AttributeError) as on_reference:
        shop["Order"].ref("o").colour

    assert str(on_concept.value) == "Order has no property 'colour'" + UNDECLARED == str(on_reference.value)


def test_unreachable_owner_message(model, shop):
    text = describe_property_reachability(model, "Warehouse", "county", ["Address", "Store"])

    assert text == "\n\nNot reachable from Warehouse (within 3 hops). Defined on: Address, Store"
    assert describe_property_reachability(model, "Order", "county", []) == ""


@pytest.mark.parametrize(("start", "prop", "max_hops", "expected"), [
    ("Order", "county", 3, [["ship_to"], ["store"]]),
    ("Customer", "county", 3, [["home"]]),
    ("Order", "county", 0, []),
    ("Nowhere", "county", 3, []),
    ("Order", "home", 3, []),  # a concept-valued member is never an arrival
])
def test_reachable_paths(model, shop, start, prop, max_hops, expected):
    assert find_reachable_property_paths(model, start, prop, max_hops) == expected


def test_sibling_search_skips_id_self_and_cte_backed(model, shop):
    shop["Store"]._is_cte_backed = True

    assert find_sibling_property_concepts(model, shop["Order"], "county") == ["Address", "Region", "Warehouse"]
    assert find_sibling_property_concepts(model, shop["Address"], "county") == ["Region", "Warehouse"]
    assert find_sibling_property_concepts(model, shop["Order"], "id") == []
    assert find_sibling_property_concepts(model, shop["Store"], "county") == []


@pytest.mark.parametrize(("build", "error", "message"), [
    pytest.param(lambda m: Property(m, "{Concept:A} has {Primitive:String:x}", column_name=["a", "b"]), TypeError,
                 "Property column_name must be a string, got list: ['a', 'b'] -- a composite (multi-column) "
                 "foreign key mapping isn't supported yet.", id="composite-column-name"),
    pytest.param(lambda m: Property(m, "{Concept:A} has {Primitive:String:x}", mapped_to="a"), TypeError,
                 "Property mapped_to must be a ForeignKey or JoinTable instance, got str: 'a'", id="bad-mapping"),
    pytest.param(lambda m: Property(m, "{Concept:A} has {Primitive:Int:x}"), ValueError,
                 "Unrecognized primitive type name 'Int'. Did you mean 'Integer'?", id="unknown-type"),
    pytest.param(lambda m: Concept(m, "Person")(5), TypeError,
                 "Concept 'Person' is not callable with argument of type int", id="concept-call-int"),
    pytest.param(lambda m: Concept(m, "Person")("p"), TypeError,
                 "Concept 'Person' is not callable with argument of type str", id="concept-call-str"),
    pytest.param(lambda m: Concept(m, "Order").new().no_such_member, AttributeError,
                 "EntityCreation for concept 'Order' has no attribute 'no_such_member'", id="entity-member"),
    pytest.param(lambda m: Concept(m, "Person").new(model=1), ValueError,
                 "'model' is reserved on 'Person'", id="new-reserved-field"),
    pytest.param(lambda m: Property(m, "{Concept:A} has {Concept:B:x}", mapped_to=ForeignKey("x")).bind_name(
        Concept(m, "A", sync=False), "properties"), ValueError, "'properties' is reserved on 'A'", id="bind-reserved"),
])
def test_declaration_and_call_errors(model, build, error, message):
    with pytest.raises(error, match=re.escape(message)):
        build(model)


@pytest.fixture
def weighted(model):
    Concept(model, "A", sync=False)
    Concept(model, "B", sync=False)
    plain = Property(model, "{Concept:A} to {Concept:B} has {Primitive:Float:qty}")
    indexed = Property(model, "{Concept:A} to {Concept:B} on {Primitive:Integer:t} at {Primitive:Integer:u} "
                              "has {Primitive:Float:amount}")
    return plain, indexed, model._concepts["A"], model._concepts["B"]


FORM = "direct call form Prop(source, target, value)"


def test_weighted_binary_arity_guards(weighted):
    plain, indexed, a, b = weighted
    cases = [
        (lambda: plain(a, b, 1, 2.5),
         f"Property 'qty' is a weighted-binary property (2 concepts + 1 value), so the {FORM} takes 3 arguments; "
         "4 were given. To index the value by something"),
        (lambda: plain(a, b), f"'qty' is a weighted-binary relationship (2 concepts + 1 value), so the {FORM} "
                              "takes 3 arguments; 2 were given, both concepts"),
        (lambda: plain(a, Integer.ref("x"), 2.5),
         "Property 'qty' is a weighted-binary property (2 concepts + 1 value), and the second argument of a "
         "3-argument call is its TARGET CONCEPT"),
        (lambda: indexed(a, b, 1, 2, 3, 4),
         f"Property 'amount' is a weighted-binary relation indexed by t, u, so the {FORM} takes 5 arguments "
         "(its concepts, one value per index role, then the value); 6 were given."),
        (lambda: indexed(a, b.ref()), f"'amount' is a weighted-binary relation indexed by t, u, so the {FORM} "
                                      "takes 5 arguments (source, target, 2 index value(s), value); 2 were given"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError, match=re.escape(message)):
            call()


def test_property_calls_build_nodes(weighted):
    plain, indexed, a, b = weighted

    direct = plain(a, b, 2.5)
    assert direct.prop_ref.concept_ref is a and direct.prop_ref.prop_obj is plain and direct.target[1] == 2.5
    assert indexed(a, b, 1, 2, 9.0).target[1:] == (9.0, 1, 2)
    partial = plain(a, 2.5)
    assert partial.prop_ref is plain and partial.target[1] == 2.5
    assert indexed(a, b, 9.0).prop_ref is indexed
    assert plain(a, 5, 2.5).target == (5, 2.5)


def test_guards_never_refuse_an_object_without_member_fields(weighted):
    _plain, _indexed, a, b = weighted
    bare = object()
    shaped = type("Shaped", (), {"is_concept_to_concept": True, "value_type": "Float"})()

    raise_if_extra_index_roles_called(bare, 9, 3, FORM)
    raise_if_weighted_binary_call_omits_value(bare, (a, b), FORM)
    raise_if_index_role_in_target_position(bare, (a, Integer.ref("x"), 1))
    with pytest.raises(TypeError, match=re.escape("'?' is a weighted-binary relationship")):
        raise_if_weighted_binary_call_omits_value(shaped, (a, b), FORM)
