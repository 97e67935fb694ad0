"""Aliases of a problem's concept references: one alias naming concepts of two types is refused with the solver's
sentence (the type met first named first); the same type under one alias, met twice, is one reference."""

import re

import pytest

from veldra_duckdb.reasoners.prescriptive.prescriptive_compiler import collect_concept_references
from veldra_duckdb.types import Float, Integer


@pytest.fixture
def two_concepts(model):
    alpha = model.Concept("Alpha", identify_by={"id": Integer})
    model.Property("{Concept:Alpha} has {Primitive:Float:x}")
    beta = model.Concept("Beta", identify_by={"id": Integer})
    model.Property("{Concept:Beta} has {Primitive:Float:y}")
    return alpha, beta


def test_an_alias_naming_two_concept_types_is_refused(two_concepts):
    alpha, beta = two_concepts
    own = alpha.ref(beta.table_name)
    expected = (f'prescriptive solver: alias "{beta.table_name}" is ambiguous in this problem -- it refers to both a '
                f'"Alpha" concept and a "Beta" concept (for example, one may be an explicit .ref("{beta.table_name}") '
                "alias for a different concept type, while the other is that exact string used elsewhere as a "
                "concept's own name/alias). Rename one of them (e.g. choose a different .ref(...) alias string) to "
                "resolve this collision.")
    with pytest.raises(ValueError, match="^" + re.escape(expected) + "$"):
        collect_concept_references(own.x <= beta.y, {})


def test_one_type_under_one_alias_is_one_entry(two_concepts):
    alpha, _ = two_concepts
    first, second = alpha.ref("a"), alpha.ref("a")
    refs = {}
    collect_concept_references(first.x <= second.x, refs)
    assert list(refs) == ["a"] and refs["a"] is second


@pytest.fixture
def orders(model):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.budget = model.Property(f"{customer} has {Float:budget}")
    team = model.Concept("Team", identify_by={"id": Integer})
    team.size = model.Property(f"{team} has {Float:size}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.buyer = model.Property(f"{order} placed by {customer:buyer}")
    return customer, order, team


def test_a_reference_made_from_a_member_path_brings_in_the_references_along_it(orders):
    customer, order, _ = orders
    o = order.ref("o")
    c = o.buyer.ref("c")
    refs = {}
    collect_concept_references(c.budget <= 3, refs)
    assert list(refs) == ["c", "o"] and refs["o"] is o


def test_a_computed_member_brings_in_the_references_of_its_bound_definition(orders):
    customer, _, team = orders
    t = team.ref("t")
    customer.budget.prop_obj.definition = t.size * 2  # set directly: a define refuses a value read from another concept
    c = customer.ref("c")
    refs = {}
    collect_concept_references(c.budget <= 3, refs)
    assert list(refs) == ["c", "t"] and refs["t"] is t
