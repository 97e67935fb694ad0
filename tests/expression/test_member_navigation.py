"""Member references: navigation to the target concept, the shadowed-name rule, `ref`, and the own-concept test."""

import types as host_types

import pytest
from expression_support import Concept, ConceptReference, Property, Relationship, run_in_module

from veldra_duckdb import expression as ex


@pytest.fixture
def tickets(model):
    comment = Concept(model, "Comment")
    comment.declare("author", Property(target_type="String"))
    reply = Concept(model, "Reply", extends=[comment])
    ticket = Concept(model, "Ticket")
    ticket.declare("has_comment", Relationship(is_concept_to_concept=True, target_concept_name="Comment"))
    ticket.declare("price", Property(target_type="Float"))
    return host_types.SimpleNamespace(model=model, Ticket=ticket, Comment=comment, Reply=reply)


def test_navigation_anchors_on_a_fresh_auto_aliased_reference(tickets):
    hop = tickets.Ticket.has_comment
    author = hop.author
    anchor = author.concept_ref
    assert (author._name, author.prop_obj) == ("author", tickets.Comment.properties["author"])
    assert (anchor.alias, anchor._auto_alias, anchor.concept) == ("Comment_1", True, tickets.Comment)
    assert author.relationship_path is hop and anchor.relationship_path is hop
    assert hop.author.concept_ref.alias == "Comment_2"
    assert tickets.model.ref_counter == 2


@pytest.mark.parametrize(
    ("record", "expected_alias"),
    [
        pytest.param(lambda t, c, d: c, "c", id="recorded-reference-is-reused"),
        pytest.param(lambda t, c, d: (c, d), "c", id="first-of-several"),
        pytest.param(lambda t, c, d: None, "Comment_1", id="reset-entry"),
        pytest.param(lambda t, c, d: t.Comment, "Comment_1", id="recorded-concept"),
        pytest.param(lambda t, c, d: t.Reply, "Reply_1", id="recorded-subtype"),
    ],
)
def test_navigation_continues_from_the_recorded_traversal(tickets, record, expected_alias):
    c, d = ConceptReference(tickets.Comment, "c"), ConceptReference(tickets.Comment, "d")
    hop = tickets.Ticket.has_comment
    hop(record(tickets, c, d))
    author = hop.author
    assert author.concept_ref.alias == expected_alias
    assert author.prop_obj is tickets.Comment.properties["author"]
    assert author.relationship_path is hop
    # A recorded reference keeps no path of its own: a query naming it alone reads every comment.
    assert author.concept_ref.__dict__.get("relationship_path") is (None if expected_alias == "c" else hop)
    assert tickets.model.ref_counter == (0 if expected_alias == "c" else 1)


def test_navigation_finds_members_of_direct_parents_of_the_target(model):
    base = Concept(model, "Base")
    base.declare("code", Property(target_type="String"))
    Concept(model, "Leaf", extends=[base])
    holder = Concept(model, "Holder")
    holder.declare("leaf", Property(is_concept_to_concept=True, target_concept_name="Leaf"))
    assert holder.leaf.code.prop_obj is base.properties["code"]


def test_navigation_reads_members_of_the_member_object(tickets):
    tickets.Ticket.properties["has_comment"].properties["since"] = since = Property(name="since")
    hop = tickets.Ticket.has_comment.since
    assert (hop.prop_obj, hop.relationship_path.prop_obj) == (since, tickets.Ticket.properties["has_comment"])


def test_prediction_fields_read_the_source_concepts_members(model):
    customer = Concept(model, "Customer")
    customer.declare("predictions", Property(is_concept_to_concept=True, target_concept_name="GNNPredictions_x"))
    probs = customer.declare("predictions_probs", Property(target_type="Float"))
    result = customer.predictions.probs
    assert (result._name, result.prop_obj, result.concept_ref) == ("probs", probs, customer)
    assert getattr(result, "relationship_path", None) is None


@pytest.mark.parametrize(
    ("read", "message"),
    [
        (lambda t: t.Ticket.price.amount, "PropertyReference 'price' has no attribute 'amount'"),
        (lambda t: t.Ticket.price.relationship_path, "PropertyReference has no attribute 'relationship_path'"),
        (lambda t: t.Ticket.has_comment.nothing, "Undeclared properties are not auto-created"),
    ],
)
def test_failed_navigation_raises_attribute_error(tickets, read, message):
    with pytest.raises(AttributeError, match=message):
        read(tickets)
    assert getattr(tickets.Ticket.price, "relationship_path", None) is None


def test_table_name_comes_from_the_member_object(tickets):
    tickets.Ticket.properties["has_comment"].table_name = "ticket_comments"
    assert tickets.Ticket.has_comment.table_name == "ticket_comments"


@pytest.fixture
def shadowing(model):
    """A member `owner` whose target concept declares members named `ref`, `name` and `label`."""
    person = Concept(model, "Person")
    for name in ("ref", "name", "label"):
        person.declare(name, Property(target_type="String"))
    house = Concept(model, "House")
    house.declare("owner", Property(is_concept_to_concept=True, target_concept_name="Person"))
    house.declare("street", Property(target_type="String"))
    return house


@pytest.mark.parametrize(
    ("module_name", "shadowed"),
    [
        ("user_code", True),
        ("veldra_duckdb.model", True),
        ("veldra_duckdb.compiler.main", False),
        ("veldra_duckdb.compiler_ext", False),
        ("veldra_duckdb.query", False),
        ("veldra_duckdb.std.ast_serializer_query", False),
        ("veldra_duckdb.optimizer.path_rewrite", False),
        ("veldra_duckdb.reasoners.graph_rewrite", False),
        pytest.param("veldra_duckdbx.compiler", True, id="needs-the-package-dot"),
    ],
)
def test_declared_members_of_the_target_shadow_methods_for_user_code(shadowing, module_name, shadowed):
    owner = shadowing.owner
    for attribute in ("ref", "name", "label"):
        value = run_in_module(module_name, f"owner.{attribute}", owner=owner)
        if shadowed:
            assert isinstance(value, ex.PropertyReference) and value._name == attribute
        elif attribute == "name":
            assert value == "owner"
        else:
            assert value.__func__ is getattr(ex.PropertyReference, attribute)


def test_the_walk_finds_internal_code_further_up_the_stack(shadowing):
    read = run_in_module("user_code", "lambda: owner.ref", owner=shadowing.owner)
    assert callable(run_in_module("veldra_duckdb.compiler.main", "read()", read=read).__func__)


def test_methods_not_declared_by_the_target_stay_methods(shadowing):
    assert shadowing.owner.isin.__func__ is ex.BaseExpression.isin
    street = shadowing.street
    assert (street.name, street.ref.__func__) == ("street", ex.PropertyReference.ref)
    assert isinstance(shadowing.owner.isin([1]), ex.Expression)


def test_text_form_names_the_member_even_when_name_is_shadowed(shadowing):
    reference = ConceptReference(shadowing, "House_3")
    assert repr(shadowing.street) == "{Concept:House}.street"
    assert repr(ex.PropertyReference(reference, "owner", shadowing.properties["owner"])) == "House_3.owner"
    assert str(shadowing.owner) == "{Concept:House}.owner"


def test_ref_builds_a_reference_of_the_target_concept(tickets):
    hop = tickets.Ticket.has_comment
    named, automatic = hop.ref("c"), hop.ref(None)
    assert (named.alias, named.relationship_path) == ("c", hop)
    assert (automatic.alias, automatic._auto_alias, automatic.relationship_path) == ("Comment_1", True, hop)
    with pytest.raises(TypeError):
        hop.ref()
    with pytest.raises(ValueError, match="^Target concept 'None' not found for property reference path$"):
        tickets.Ticket.price.ref("x")


def test_semiring_is_mirrored_onto_the_member_object(tickets):
    hop, semiring = tickets.Ticket.has_comment, object()
    hop.semiring = semiring
    hop.other = 1
    assert hop.semiring is semiring and hop.prop_obj.semiring is semiring
    assert not hasattr(hop.prop_obj, "other")


@pytest.fixture
def diamond(model):
    top = Concept(model, "Top")
    left, right = Concept(model, "Left", extends=[top]), Concept(model, "Right", extends=[top])
    bottom = Concept(model, "Bottom", extends=[left, right])
    top.declare("tag", Property(target_type="String"))
    return host_types.SimpleNamespace(top=top, left=left, bottom=bottom)


@pytest.mark.parametrize(
    ("argument", "expected"),
    [
        (lambda d: d.top, True),
        (lambda d: ConceptReference(d.top, "t"), True),
        (lambda d: d.left, True),
        pytest.param(lambda d: d.bottom, True, id="two-levels-down-through-a-diamond"),
        (lambda d: Concept(d.top.model, "Other"), False),
        (lambda d: 42, False),
    ],
)
def test_own_concept_test(diamond, argument, expected):
    assert ex._names_this_propertys_own_concept(diamond.top.tag, argument(diamond)) is expected


def test_own_concept_test_rejects_parents_ownerless_references_and_cycles(diamond, model):
    left_tag = ex.PropertyReference(diamond.left, "tag", diamond.top.properties["tag"])
    assert ex._names_this_propertys_own_concept(left_tag, diamond.top) is False
    assert ex._names_this_propertys_own_concept(ex.PropertyReference(None, "tag", None), diamond.top) is False
    a, b = Concept(model, "A"), Concept(model, "B")
    a.extends.append(b)
    b.extends.append(a)
    assert ex._names_this_propertys_own_concept(diamond.top.tag, a) is False
