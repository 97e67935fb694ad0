"""Calling member references: traversal assertions, relationship checks, arity refusals and endpoint resolution."""

import types as host_types

import pytest
from expression_support import Concept, ConceptReference, Property, Relationship

from veldra_duckdb import expression as ex
from veldra_duckdb.types import Integer


@pytest.fixture
def m(model):
    """Concepts A (with subtype SubA) and B, and members of every call shape on A."""
    a, b = Concept(model, "A"), Concept(model, "B")
    sub_a = Concept(model, "SubA", extends=[a])
    day = [(Integer, "day")]
    a.declare("link", Property(is_concept_to_concept=True, target_concept_name="B"))
    a.declare("flag", Relationship(target_type="Boolean"))
    a.declare("age", Property(target_type="Integer"))
    a.declare("tags", Relationship(is_primitive_valued=True, target_type="String"))
    a.declare("weight", Property(is_concept_to_concept=True, target_concept_name="B", target_type="Float"))
    a.declare("rate", Relationship(is_concept_to_concept=True, target_concept_name="B", value_type="Float",
                                   extra_primitive_roles=day))
    a.declare("qty", Property(target_type="Float", extra_primitive_roles=day))
    return host_types.SimpleNamespace(
        A=a, B=b, SubA=sub_a, a=ConceptReference(a, "a"), b=ConceptReference(b, "b"), c=ConceptReference(b, "c")
    )


def _shape(node):
    """(class, target or args) of a call node, with member references shown as (subject, name)."""

    def show(value):
        if isinstance(value, ex.PropertyReference):
            return (value.concept_ref, value._name)
        if isinstance(value, (tuple, list)):
            return type(value)(show(item) for item in value)
        return value

    if isinstance(node, ex.RelationshipCall):
        return ("rel", node.rel.name, show(node.args))
    return ("prop", show(node.prop_ref), show(node.target))


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(lambda s: s.A.age(), lambda s: ("prop", (s.A, "age"), True), id="no-arguments"),
        pytest.param(lambda s: s.a.link(s.b), lambda s: ("prop", (s.a, "link"), s.b), id="traversal"),
        pytest.param(lambda s: s.A.link(s.a, s.b), lambda s: ("rel", "link", [s.a, s.b]), id="direct-link"),
        pytest.param(lambda s: s.a.link(s.b, s.c), lambda s: ("rel", "link", [s.b, s.c]), id="link-on-instance"),
        pytest.param(lambda s: s.A.flag(s.a), lambda s: ("rel", "flag", (s.a,)), id="flag-own-concept"),
        pytest.param(lambda s: s.A.flag(s.SubA), lambda s: ("rel", "flag", (s.SubA,)), id="flag-subtype"),
        pytest.param(lambda s: s.A.flag(s.b), lambda s: ("prop", (s.A, "flag"), s.b), id="flag-other-concept"),
        pytest.param(lambda s: s.a.age(30), lambda s: ("prop", (s.a, "age"), 30), id="functional-value"),
        pytest.param(lambda s: s.A.age(s.a, 30), lambda s: ("prop", (s.a, "age"), 30), id="direct-functional"),
        pytest.param(lambda s: s.a.age(1, 2), lambda s: ("prop", (s.a, "age"), (1, 2)), id="tuple-target"),
        pytest.param(lambda s: s.a.tags("x"), lambda s: ("prop", (s.a, "tags"), "x"), id="primitive-valued"),
        pytest.param(lambda s: s.a.weight(s.b, 2.5), lambda s: ("prop", (s.a, "weight"), (s.b, 2.5)),
                     id="weighted-on-instance"),
        pytest.param(lambda s: s.A.weight(s.a, s.b, 2.5), lambda s: ("prop", (s.a, "weight"), (s.b, 2.5)),
                     id="weighted-direct"),
        pytest.param(lambda s: s.a.rate(s.b, 7, 2.5), lambda s: ("rel", "rate", [s.a, s.b, 7, 2.5]),
                     id="indexed-weighted-on-instance"),
        pytest.param(lambda s: s.A.rate(s.a, s.b, 7, 2.5), lambda s: ("rel", "rate", [s.a, s.b, 7, 2.5]),
                     id="indexed-weighted-direct"),
        pytest.param(lambda s: s.a.qty(7, 2.5), lambda s: ("rel", "qty", (s.a, 7, 2.5)), id="indexed-on-instance"),
        pytest.param(lambda s: s.A.qty(s.a, 7, 2.5), lambda s: ("rel", "qty", (s.a, 7, 2.5)), id="indexed-direct"),
    ],
)
def test_call_shapes(m, call, expected):
    assert _shape(call(m)) == expected(m)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda s: s.a.qty(7), "'qty' is indexed by day, so the dotted form takes 2 arguments (1 index value(s), value);"
                               " 1 was given."),
        (lambda s: s.A.qty(s.a, 7, 2.5, 1), "'qty' is indexed by day, so it takes 3 arguments called directly "
                                            "(source, 1 index value(s), value) or 2 called on an instance "
                                            "(1 index value(s), value); 4 were given."),
        (lambda s: s.a.qty(s.b, 2.5), "'qty' is indexed by day, so it takes 3 arguments"),
        (lambda s: s.a.rate(s.b, 2.5), "'rate' is a weighted-binary relation indexed by day, so it takes 4 arguments "
                                       "called directly (source, target, 1 index value(s), value) or 3 called on an "
                                       "instance (target, 1 index value(s), value); 2 were given."),
    ],
)
def test_arity_refusals_write_no_record(m, call, message):
    with pytest.raises(TypeError) as raised:
        call(m)
    assert str(raised.value).startswith(message)
    assert not hasattr(m.a, "_traversed_targets")


def test_traversal_records_the_latest_target_on_subject_and_reference(m):
    first, second = m.a.link, m.a.link
    first(m.b)
    second(m.c)
    assert m.a._traversed_targets == {"link": m.c}
    assert (first.active_target, second.active_target) == (m.b, m.c)
    m.A.age()
    assert not hasattr(m.A, "_traversed_targets")


def test_traversal_through_a_subject_without_attributes_still_records_on_the_reference(m):
    reference = ex.PropertyReference(object(), "age", m.A.properties["age"])
    node = reference(5)
    assert (node.target, reference.active_target) == (5, 5)


@pytest.fixture
def navigation(model):
    """`vpt(bh, s.base)`: a relationship between A and B, with `s.base` a navigation to a B."""
    a, _b, s = Concept(model, "A"), Concept(model, "B"), Concept(model, "S")
    vpt = Relationship(is_concept_to_concept=True, target_concept_name="B", name="vpt")
    s.declare("base", Property(is_concept_to_concept=True, target_concept_name="B"))
    s.declare("weight", Property(target_type="Float"))
    return host_types.SimpleNamespace(vpt=vpt, bh=ConceptReference(a, "bh"), s=ConceptReference(s, "s"), S=s)


def test_navigated_endpoints_become_stable_concept_references(navigation):
    n = navigation
    node = ex.RelationshipCall(n.vpt, (n.bh, n.s.base, n.s.base))
    endpoint = node.args[1]
    assert isinstance(endpoint, ConceptReference) and endpoint.alias == "__nav_s_base"
    assert endpoint.relationship_path._name == "base"
    assert isinstance(node.args[2], ex.PropertyReference)  # a third argument is never resolved


@pytest.mark.parametrize(
    ("rel", "args"),
    [
        pytest.param(None, lambda n: (n.bh, n.S.base), id="subject-without-alias"),
        pytest.param(None, lambda n: (n.bh, ex.PropertyReference(n.s, "base", Property(
            is_concept_to_concept=True, target_concept_name="Missing"))), id="target-not-in-model"),
        pytest.param(Relationship(is_concept_to_concept=False), lambda n: (n.bh, n.s.base), id="not-two-concepts"),
    ],
)
def test_unresolvable_endpoints_are_kept_as_given(navigation, rel, args):
    given = args(navigation)
    node = ex.RelationshipCall(rel or navigation.vpt, given)
    if rel is not None:
        assert node.args is given
    assert len(node.args) == 2 and all(kept is passed for kept, passed in zip(node.args, given))


def test_unexpected_errors_while_resolving_endpoints_propagate(navigation, monkeypatch):
    def broken_ref(self, alias=None):
        raise RuntimeError("concept reference constructor failed")

    monkeypatch.setattr(Concept, "ref", broken_ref)
    with pytest.raises(RuntimeError, match="constructor failed"):
        ex.RelationshipCall(navigation.vpt, (navigation.bh, navigation.s.base))


def test_optional_marks_the_same_node(navigation):
    node = ex.RelationshipCall(navigation.vpt, (navigation.bh,))
    assert node.optional() is node and node.is_optional is True
    assert type(node.args) is list
    assert repr(node) == "vpt(bh)"
