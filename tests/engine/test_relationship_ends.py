"""Queries over relationships of three ends and over links between concepts identified by two fields, checked
against plain SQL over the tables the model writes. The rows are chosen so that a read that drops an end, or joins
on the first identity field alone, returns extra rows."""

import pytest

from veldra_duckdb import not_
from veldra_duckdb.types import Integer, String

SHIPMENTS = [(1, "AMS", "BER"), (1, "BER", "CPH"), (2, "AMS", "CPH"), (3, "CPH", "CPH")]
SLOTS = [(1, 1), (1, 2), (1, 3), (2, 1), (2, 2), (2, 3)]
NEXT = [((1, 1), (1, 2)), ((1, 2), (1, 3)), ((2, 2), (2, 3)), ((1, 3), (2, 1))]


@pytest.fixture
def model(joined_model):
    return joined_model


@pytest.fixture
def shipping(model):
    """People shipping from a city via another city, the three ends in one table."""
    person = model.Concept("Person", identify_by={"pid": Integer})
    city = model.Concept("City", identify_by={"code": String})
    model.Property("{Concept:City} has {Primitive:Integer:size}")
    model.Relationship("{Concept:Person} ships {Concept:City} via {Concept:City}")
    model.define(*[person.new(pid=k) for k in (1, 2, 3, 4)],
                 *[city.new(code=c, size=n) for c, n in (("AMS", 5), ("BER", 7), ("CPH", 3))])
    model.con.executemany("INSERT INTO rel_person_ships_via_city (source_id, field_1, target_id) VALUES (?, ?, ?)",
                          SHIPMENTS)
    return person, city


@pytest.fixture
def slots(model):
    """Hourly slots identified by (day, hour); a link between slots holds the two composite keys."""
    slot = model.Concept("Slot", identify_by={"day": Integer, "hour": Integer})
    model.Property("{Concept:Slot} has {Primitive:Integer:load}")
    model.Relationship("{Concept:Slot} precedes {Concept:Slot}")
    model.define(*[slot.new(day=d, hour=h, load=10 * d + h) for d, h in SLOTS])
    for (d1, h1), (d2, h2) in NEXT:
        model.define(slot.precedes(slot.lookup(day=d1, hour=h1), slot.lookup(day=d2, hour=h2)))
    return slot


def _rows(frame):
    return sorted(tuple(row) for row in frame.itertuples(index=False, name=None))


def _sql(model, sql):
    return sorted(model.con.execute(sql).fetchall())


SHIPS = """FROM person p JOIN rel_person_ships_via_city r ON r.source_id = p.pid
           JOIN city c ON r.field_1 = c.code JOIN city d ON r.target_id = d.code"""


def test_a_relationship_of_three_ends_reads_each_end_from_its_own_column(model, shipping):
    person, city = shipping
    p, c, d = person.ref(), city.ref(), city.ref()
    got = model.where(person.ships_via(p, c, d)).select(p.pid, c.code, d.code).to_df()
    assert _rows(got) == _sql(model, f"SELECT p.pid, c.code, d.code {SHIPS}") == sorted(SHIPMENTS)


@pytest.mark.parametrize("build, sql", [
    (lambda person, city, p, c, d: (person.ships_via(p, c, d), c.code == "AMS"),
     "SELECT p.pid, d.size {ships} WHERE c.code = 'AMS'"),
    (lambda person, city, p, c, d: (person.ships_via(p, c, d), d.size > c.size),
     "SELECT p.pid, d.size {ships} WHERE d.size > c.size"),
    (lambda person, city, p, c, d: (c.code == "AMS", d.code == "CPH", not_(person.ships_via(p, c, d))),
     "SELECT p.pid, d.size FROM person p, city c, city d WHERE c.code = 'AMS' AND d.code = 'CPH' AND NOT EXISTS "
     "(SELECT 1 FROM rel_person_ships_via_city r WHERE r.source_id = p.pid "
     "AND r.field_1 = c.code AND r.target_id = d.code)"),
], ids=["filter-on-the-middle-end", "compare-the-ends", "under-not"])
def test_three_ended_reads_under_filters_match_sql(model, shipping, build, sql):
    person, city = shipping
    p, c, d = person.ref(), city.ref(), city.ref()
    got = model.where(*build(person, city, p, c, d)).select(p.pid, d.size).to_df()
    assert _rows(got) == _sql(model, sql.format(ships=SHIPS))


PRECEDES = """FROM slot s JOIN rel_slot_precedes_slot r ON r.source_id = s.id JOIN slot t ON r.target_id = t.id"""


def test_links_between_two_field_identities_join_on_the_whole_identity(model, slots):
    slot = slots
    s, t = slot.ref(), slot.ref()
    got = model.where(slot.precedes(s, t)).select(s.day, s.hour, t.day, t.hour).to_df()
    expected = _sql(model, f"SELECT s.day, s.hour, t.day, t.hour {PRECEDES}")
    assert _rows(got) == expected == sorted(a + b for a, b in NEXT)


@pytest.mark.parametrize("build, sql", [
    (lambda slot, s, t: (slot.precedes(s, t), t.load > 20), "SELECT s.load, t.load {links} WHERE t.load > 20"),
    (lambda slot, s, t: (s.day == 1, s.hour == 3, slot.precedes(s, t)),
     "SELECT s.load, t.load {links} WHERE s.day = 1 AND s.hour = 3"),
    (lambda slot, s, t: (s.day == t.day, not_(slot.precedes(s, t))),
     "SELECT s.load, t.load FROM slot s, slot t WHERE s.day = t.day AND NOT EXISTS "
     "(SELECT 1 FROM rel_slot_precedes_slot r WHERE r.source_id = s.id AND r.target_id = t.id)"),
], ids=["filter-on-the-target", "one-source", "under-not"])
def test_two_field_links_under_filters_match_sql(model, slots, build, sql):
    slot = slots
    s, t = slot.ref(), slot.ref()
    got = model.where(*build(slot, s, t)).select(s.load, t.load).to_df()
    assert _rows(got) == _sql(model, sql.format(links=PRECEDES))


def test_three_ended_facts_are_written_by_define_and_read_back(model):
    """A fact of three ends written by `define`, ends given by key, by another field and by a two-field identity."""
    person = model.Concept("Person", identify_by={"pid": Integer})
    city = model.Concept("City", identify_by={"code": String})
    model.Property("{Concept:City} has {Primitive:String:name}")
    slot = model.Concept("Slot", identify_by={"day": Integer, "hour": Integer})
    model.Relationship("{Concept:Person} meets {Concept:City} at {Concept:Slot}")
    model.define(person.new(pid=1), person.new(pid=2),
                 city.new(code="AMS", name="Amsterdam"), city.new(code="BER", name="Berlin"),
                 *[slot.new(day=d, hour=h) for d, h in SLOTS])
    model.define(person.meets_at(person.lookup(pid=1), city.lookup(code="AMS"), slot.lookup(day=1, hour=2)),
                 person.meets_at(person.lookup(pid=2), city.lookup(name="Berlin"), slot.lookup(day=2, hour=1)))
    p, c, s = person.ref(), city.ref(), slot.ref()
    got = model.where(person.meets_at(p, c, s)).select(p.pid, c.code, s.day, s.hour).to_df()
    assert _rows(got) == [(1, "AMS", 1, 2), (2, "BER", 2, 1)]

