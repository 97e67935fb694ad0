"""Concepts whose names hold spaces, dashes, quotes or backslashes, in the readings of their members."""

import pytest

from veldra_duckdb.types import Integer, String

_NAMES = ["big node", "big-node", 'big"node', "big'node", "big\\node", "big\u2013node", "Grand Café", "x); --"]


@pytest.mark.parametrize("name", _NAMES)
def test_members_of_a_concept_with_an_unusual_name_load_and_answer(model, name):
    node = model.Concept(name, identify_by={"id": Integer})
    place = model.Concept(name + " place", identify_by={"code": String})
    node.links_to = model.Relationship(f"{node} links to {node:end}")
    node.visited = model.Relationship(f"{node} visited {place}")
    node.nickname = model.Relationship(f"{node} has nickname {String:nickname}")
    node.label = model.Property(f"{node} has {String:label}")
    model.define(node.new(id=1, label="one"), node.new(id=2, label="two"), node.new(id=3, label="three"))
    model.define(place.new(code="AMS"), place.new(code="BER"))
    model.define(node.links_to(node.lookup(id=1), node.lookup(id=2)))
    model.define(node.links_to(node.lookup(id=2), node.lookup(id=3)))
    model.define(node.visited(node.lookup(id=2), place.lookup(code="AMS")))
    model.define(node.nickname(node.lookup(id=3), "trio"))
    a, b = node.ref(), node.ref()

    links = model.where(node.links_to(a, b)).select(a.id, b.label).to_df()
    assert sorted(links.itertuples(index=False, name=None)) == [(1, "two"), (2, "three")]
    visits = model.where(node.visited(a, place)).select(a.label, place.code).to_df()
    assert list(visits.itertuples(index=False, name=None)) == [("two", "AMS")]
    nicknames = model.where(node.nickname(a, "trio")).select(a.id).to_df()
    assert list(nicknames["id"]) == [3]


@pytest.mark.parametrize("name", ["a:b", "a{b", "a}b", "{Concept:Person}", " Person", "Person\t"])
def test_a_name_a_reading_cannot_carry_is_refused_at_declaration(model, name):
    with pytest.raises(ValueError, match="a member reading cannot carry"):
        model.Concept(name, identify_by={"id": Integer})
    assert name not in model._concepts
