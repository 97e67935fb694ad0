"""Which neighbours of a root concept the flat view follows, and every reason a schema is refused, in order."""

from __future__ import annotations

import pytest

from veldra_duckdb import Model
from veldra_duckdb.property import ForeignKey
from veldra_duckdb.reasoners.predictive.predictive_flatten import (
    _child_edges,
    _parent_edges,
    _resolve_child_time_column,
    _window_label,
    check_flatten_supported,
)
from veldra_duckdb.relationship import Relationship
from veldra_duckdb.types import Date, DateTime, Integer


def _named(edges):
    return [(concept._concept_name, column, via) for concept, column, via in edges]


@pytest.fixture
def model():
    return Model("edges")


def test_both_foreign_key_placements_give_parents_and_children(model):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    order = model.Concept("Order", identify_by={"id": Integer})
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    customer.orders = model.Relationship(f"{customer} has {order:orders}", mapped_to=ForeignKey("cust_id"))
    Relationship(model, f"{customer} favours {order:best}", mapped_to=ForeignKey("best_id"), fk_on_source=True)
    assert _named(_child_edges(model, customer)) == [
        ("Order", "customer_id", "customer"), ("Order", "cust_id", "orders")]
    assert _named(_parent_edges(model, customer)) == [("Order", "best_id", "best")]
    assert _named(_parent_edges(model, order)) == [
        ("Customer", "customer_id", "customer"), ("Customer", "cust_id", "orders")]
    assert _named(_child_edges(model, order)) == [("Customer", "best_id", "best")]


def test_companions_are_never_followed_and_repeated_via_names_are_numbered(model):
    customer = model.Concept("Customer", identify_by={"id": Integer})
    for name in ("GNNPredictions_1", "TabICLPredictions_2", "GNNPredictionsX", "Order", "Refund"):
        concept = model.Concept(name, identify_by={"id": Integer})
        concept.customer = model.Property(f"{concept} for {customer:customer}")
    assert _named(_child_edges(model, customer)) == [
        ("GNNPredictionsX", "customer_id", "customer"), ("Order", "customer_id", "customer_2"),
        ("Refund", "customer_id", "customer_3")]


def test_one_member_under_two_keys_gives_one_edge(model):
    region = model.Concept("Region", identify_by={"id": Integer})
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.region = model.Property(f"{customer} lives in {region:region}")
    customer.properties["home"] = customer.properties["region"]
    assert _named(_parent_edges(model, customer)) == [("Region", "region_id", "region")]


def test_every_reason_is_listed_in_order(model):
    root = model.Concept("Root", identify_by={"a": Integer, "b": Integer})
    other = model.Concept("Other", identify_by={"id": Integer})
    root.tags = model.Relationship(f"{root} tagged {other:tags}")
    other.roots = model.Relationship(f"{other} groups {root:roots}")
    root.boss = model.Property(f"{root} reports to {root:boss}")
    child = model.Concept("Child", identify_by={"id": Integer})
    child.root = model.Property(f"{child} of {root:root}")
    child.at = model.Property(f"{child} at {DateTime:at}")
    child.on = model.Property(f"{child} on {Date:on}")
    assert check_flatten_supported(model, root, cutoff_col="boss", windows=["-7 days"]) == [
        "Root has a composite primary key (['a', 'b']) -- flattening only supports a single-column PK.",
        "Root itself has a many-to-many (JoinTable) relationship -- flattening only supports 1:N/N:1 schemas.",
        "Root is the target of a many-to-many (JoinTable) relationship declared on another concept -- flattening "
        "only supports 1:N/N:1 schemas.",
        "Root.boss is a self-referential FK (parent side).",
        "cutoff_col='boss' is not a Date/DateTime property on Root.",
        "Child (a child via root) has 2 Date/DateTime columns ['at', 'on'] -- ambiguous for cutoff-aware rollup; "
        "pass child_time_cols={'Child': '<name>'} to disambiguate.",
        "windows entry '-7 days' must be a positive duration (e.g. '30 days') -- zero or negative durations are not "
        "supported.",
    ]
    assert check_flatten_supported(model, child, child_time_cols={"Child": "nope"}, windows=["1 day"]) == [
        "windows requires cutoff_col to also be set -- a lookback window is measured from the cutoff, and has no "
        "effect without one."]


def test_depth_two_reasons_name_the_grandchild_edges(model):
    root = model.Concept("Root", identify_by={"id": Integer})
    child = model.Concept("Child", identify_by={"a": Integer, "b": Integer})
    child.root = model.Property(f"{child} of {root:root}")
    good = model.Concept("Good", identify_by={"id": Integer})
    good.root = model.Property(f"{good} of {root:root}")
    grandchild = model.Concept("Grand", identify_by={"id": Integer})
    grandchild.good = model.Property(f"{grandchild} under {good:good}")
    grandchild.links = model.Relationship(f"{grandchild} links {root:links}")
    toy = model.Concept("Toy", identify_by={"id": Integer})
    toy.child = Relationship(model, f"{child} owns {toy:toys}", mapped_to=ForeignKey("owner_id"))
    Relationship(model, f"{good} nests {good:nested}", mapped_to=ForeignKey("nest_id"))
    root.fav = model.Property(f"{root} favours {good:fav}")
    assert check_flatten_supported(model, root, max_depth=2)[-4:] == [
        "Child (a child of Root via root) has a composite primary key -- depth-2 rollup requires a single-column PK "
        "on the child.",
        "Good.fav (a grandchild edge of Root via root_2) points back to Root itself -- a depth-2 rollup cycle back "
        "to root is not supported.",
        "Grand (a grandchild of Root via root_2.good) has a many-to-many (JoinTable) relationship -- flattening only "
        "supports 1:N/N:1 schemas.",
        "Good.nested is a self-referential FK (grandchild side, via Root.root_2).",
    ]


@pytest.mark.parametrize(("overrides", "column", "reason"), [
    (None, None, "Child (a child via root) has no Date/DateTime column"),
    ({"Child": "when"}, "when_col", None),
    ({"Child": "size"}, None, "child_time_cols override 'size' for Child is not a Date/DateTime property"),
    ({"Child": "it's"}, None, "child_time_cols override \"it's\" for Child"),
])
def test_child_time_column_overrides(model, overrides, column, reason):
    root = model.Concept("Root", identify_by={"id": Integer})
    root.as_of = model.Property(f"{root} as of {Date:as_of}")
    child = model.Concept("Child", identify_by={"id": Integer})
    child.root = model.Property(f"{child} of {root:root}")
    child.size = model.Property(f"{child} has {Integer:size}")
    reasons = check_flatten_supported(model, root, cutoff_col="as_of", child_time_cols=overrides)
    if column is not None:
        child.when = model.Property(f"{child} when {DateTime:when}", column_name="when_col")
        assert check_flatten_supported(model, root, cutoff_col="as_of", child_time_cols=overrides) == []
        assert _resolve_child_time_column(child, overrides) == column
    else:
        assert len(reasons) == 1 and reasons[0].startswith(reason)


@pytest.mark.parametrize(("window", "label"), [("30 days", "30days"), ("1 year 2 months", "1year2months"),
                                                ("--", ""), ("7 días", "7días")])
def test_window_labels_keep_letters_and_digits(window, label):
    assert _window_label(window) == label
