"""Bridges whose ends store keys qualified by the concept's name ("Dog:5"), read back by the engine's compiler.

A subtype with an identity of its own keeps its rows in its own table, so a scan of the parent sees only the
parent's own entities and a scan of the subtype only the subtype's; each matches its own qualified keys. A member
chain through such a bridge reaches whatever entity the bridge row names, in the parent's table or a subtype's.
"""

import pytest

import veldra_duckdb as vd
from veldra_duckdb import Integer, String, where


@pytest.fixture
def zoo(joined_model):
    """Animals (dog 5 is a Dog) liking toys (source end qualified); people owning animals (target end qualified)."""
    model = joined_model
    animal = model.Concept("Animal", identify_by={"aid": Integer})
    dog = model.Concept("Dog", extends=[animal], identify_by={"aid": Integer})
    toy = model.Concept("Toy", identify_by={"tid": Integer})
    person = model.Concept("Person", identify_by={"pid": Integer})
    animal.name = model.Property(f"{animal} has name {String}")
    animal.likes = model.Relationship(f"{animal} likes {toy}")
    person.owns = model.Relationship(f"{person} owns {animal}")
    model.define(toy.new(tid=1), toy.new(tid=2), toy.new(tid=3))
    model.define(
        dog.new(aid=5, name="rex", likes=toy.lookup(tid=1)),
        animal.new(aid=6, name="tom", likes=toy.lookup(tid=1)),
        animal.new(aid=7, name="kit", likes=toy.lookup(tid=2)),
    )
    model.define(person.new(pid=3))
    model.define(person.new(pid=1, owns=dog.lookup(aid=5)), person.new(pid=2, owns=animal.lookup(aid=6)))
    return model, {"animal": animal, "dog": dog, "toy": toy, "person": person}


CASES = [
    # Source end qualified.
    pytest.param(lambda z: where(z["animal"].likes == z["toy"]).select(z["animal"].aid, z["toy"].tid),
                 [(6, 1), (7, 2)], id="parent-member-equals-target"),
    pytest.param(lambda z: where(z["dog"].likes == z["toy"]).select(z["dog"].aid, z["toy"].tid),
                 [(5, 1)], id="subtype-member-equals-target"),
    pytest.param(lambda z: where(z["animal"].likes(z["toy"])).select(z["animal"].aid, z["toy"].tid),
                 [(6, 1), (7, 2)], id="parent-relationship-call"),
    pytest.param(lambda z: where(z["dog"].likes(z["toy"])).select(z["dog"].aid, z["toy"].tid),
                 [(5, 1)], id="subtype-relationship-call"),
    pytest.param(lambda z: where(z["toy"].tid > 0, vd.not_exists(z["dog"].likes(z["toy"]))).select(z["toy"].tid),
                 [(2,), (3,)], id="not-exists-subtype-source"),
    pytest.param(lambda z: where(vd.exists(z["animal"].likes(z["toy"]))).select(z["animal"].aid),
                 [(6,), (7,)], id="exists-parent-source"),
    # Target end qualified.
    pytest.param(lambda z: where(z["person"].owns == z["animal"]).select(z["person"].pid, z["animal"].aid),
                 [(2, 6)], id="member-equals-parent-target"),
    pytest.param(lambda z: where(z["person"].owns == z["dog"]).select(z["person"].pid, z["dog"].aid),
                 [(1, 5)], id="member-equals-subtype-target"),
    pytest.param(lambda z: where(z["dog"] == z["person"].owns).select(z["person"].pid, z["dog"].aid),
                 [(1, 5)], id="subtype-target-equals-member"),
    pytest.param(lambda z: where(z["person"].owns(z["dog"])).select(z["person"].pid, z["dog"].aid),
                 [(1, 5)], id="relationship-call-subtype-target"),
    pytest.param(lambda z: where(vd.not_(z["person"].owns(z["dog"]))).select(z["person"].pid, z["dog"].aid),
                 [(2, 5), (3, 5)], id="negated-call-subtype-target"),
    pytest.param(lambda z: where(vd.not_exists(z["person"].owns(z["animal"]))).select(z["person"].pid),
                 [(1,), (3,)], id="not-exists-parent-target"),
]


def _rows(frame):
    return sorted(tuple(int(value) for value in row) for row in frame.itertuples(index=False))


@pytest.mark.parametrize("build, expected", CASES)
def test_qualified_bridge_ends_match_the_scanned_concept(zoo, build, expected):
    model, concepts = zoo
    query = build(concepts)
    assert _rows(query.to_df()) == expected
    assert _rows(model.con.execute(query.to_sql()).df()) == expected


CHAIN_CASES = [
    pytest.param(lambda z: where(z["person"].owns.aid == 5).select(z["person"].pid), [(1,)], id="filter-on-subtype-key"),
    pytest.param(lambda z: where(z["person"].owns.name == "rex").select(z["person"].pid), [(1,)],
                 id="filter-on-subtype-property"),
    pytest.param(lambda z: where(z["person"]).select(z["person"].pid, z["person"].owns.aid), [(1, 5), (2, 6)],
                 id="select-chain-key"),
    pytest.param(lambda z: where(z["person"]).select(z["person"].pid, z["person"].owns.name),
                 [(1, "rex"), (2, "tom")], id="select-chain-property"),
    pytest.param(lambda z: where(z["person"].owns.likes.tid == 1).select(z["person"].pid), [(1,), (2,)],
                 id="onward-through-qualified-source"),
    pytest.param(lambda z: where(z["person"]).select(z["person"].pid, vd.count(z["person"].owns)),
                 [(1, 1), (2, 1), (3, 0)], id="count-over-chain"),
]


@pytest.mark.parametrize("build, expected", CHAIN_CASES)
def test_member_chain_reaches_the_subtypes_own_table(zoo, build, expected):
    model, concepts = zoo
    query = build(concepts)

    def rows(frame):
        return sorted(tuple(value if isinstance(value, str) else int(value) for value in row)
                      for row in frame.itertuples(index=False))

    assert rows(query.to_df()) == expected
    assert rows(model.con.execute(query.to_sql()).df()) == expected


def test_member_chain_reaches_subtypes_identified_by_other_columns(joined_model):
    """A subtype (and its own subtype) keyed by `did` is read under the declared target's key name."""
    model = joined_model
    animal = model.Concept("Animal", identify_by={"aid": Integer})
    dog = model.Concept("Dog", extends=[animal], identify_by={"did": Integer})
    puppy = model.Concept("Puppy", extends=[dog], identify_by={"did": Integer})
    person = model.Concept("Person", identify_by={"pid": Integer})
    animal.name = model.Property(f"{animal} has name {String}")
    person.owns = model.Relationship(f"{person} owns {animal}")
    model.define(dog.new(did=5, name="rex"), animal.new(aid=6, name="tom"), puppy.new(did=8, name="bit"))
    model.define(person.new(pid=1, owns=dog.lookup(did=5)), person.new(pid=2, owns=animal.lookup(aid=6)),
                 person.new(pid=3, owns=puppy.lookup(did=8)))
    frame = where(person).select(person.pid, person.owns.aid, person.owns.name).to_df()
    rows = sorted((int(pid), int(aid), name) for pid, aid, name in frame.itertuples(index=False))
    assert rows == [(1, 5, "rex"), (2, 6, "tom"), (3, 8, "bit")]
