"""Conditional rules whose heads are kept outside a plain column or a two-column edge table: foreign-key columns,
bridge tables, relationships of three ends and members of concepts identified by several fields, checked against
fixpoints computed here."""

import networkx as nx
import pytest

from rules_support import rows
from veldra_duckdb.bridge_format import JoinTable
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Integer, String

PEOPLE = {1: "AMS", 2: "BER", 3: "AMS", 4: None}
KNOWS = [(1, 2), (2, 3), (3, 1), (3, 4)]


@pytest.fixture
def people(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    city = model.Concept("City", identify_by={"code": String})
    model.Property("{Concept:Person} has {Primitive:String:hometown}")
    model.Relationship("{Concept:Person} knows {Concept:Person}")
    model.define(*[person.new(pid=k) if v is None else person.new(pid=k, hometown=v) for k, v in PEOPLE.items()],
                 city.new(code="AMS"), city.new(code="BER"))
    model.where().define(person.knows(person.lookup(pid=[s for s, _ in KNOWS]),
                                      person.lookup(pid=[t for _, t in KNOWS])))
    return person, city


def _closure(edges):
    graph = nx.DiGraph(edges)
    return {(s, t) for s, first in graph.edges for t in {first} | nx.descendants(graph, first)}


def test_a_foreign_key_head_holds_the_derived_targets_key(model, people):
    person, city = people
    model.Property("{Concept:Person} lives in {Concept:City:home}")
    p, c = person.ref(), city.ref()
    model.where(p.hometown == c.code).define(p.home(c))
    model.flush_and_evaluate()
    assert rows(model, "SELECT pid, home_id FROM person") == sorted(PEOPLE.items(), key=repr)
    x, y = person.ref(), city.ref()
    got = model.where(x.home(y)).select(x.pid, y.code).to_df()
    assert sorted(got.itertuples(index=False, name=None)) == sorted((k, v) for k, v in PEOPLE.items() if v)


@pytest.mark.parametrize("member_call", [True, False])
def test_a_closure_kept_in_a_bridge_table_matches_networkx(model, people, member_call):
    person, _ = people
    model.con.execute("CREATE TABLE reach_bridge (who BIGINT, whom BIGINT, PRIMARY KEY (who, whom))")
    model.Relationship("{Concept:Person} reaches {Concept:Person}",
                       mapped_to=JoinTable("reach_bridge", "who", "whom", False, False))
    a, b = person.ref(), person.ref()
    if member_call:
        model.where(person.knows(a, b)).define(a.reaches(b))
    else:
        model.where(person.knows(a, b)).define(person.reaches(a, b))
    a, b, c = person.ref(), person.ref(), person.ref()
    model.where(person.reaches(a, b), person.knows(b, c)).define(person.reaches(a, c))
    model.flush_and_evaluate()
    assert set(rows(model, "SELECT who, whom FROM reach_bridge")) == _closure(KNOWS)


def test_values_kept_in_a_bridge_table(model, people):
    person, _ = people
    model.con.execute("CREATE TABLE person_tags (pid VARCHAR, tag VARCHAR, PRIMARY KEY (pid, tag))")
    model.Property("{Concept:Person} has {Primitive:String:tag}", mapped_to=JoinTable("person_tags", "pid", "tag"))
    p, q = person.ref(), person.ref()
    model.where(person.knows(p, q), q.hometown == "AMS").define(p.tag("knows an amsterdammer"))
    model.flush_and_evaluate()
    expected = {(str(s), "knows an amsterdammer") for s, t in KNOWS if PEOPLE[t] == "AMS"}
    assert set(rows(model, "SELECT pid, tag FROM person_tags")) == expected


def test_a_three_ended_relationship_from_a_join(model, people):
    person, city = people
    model.Relationship("{Concept:Person} ships {Concept:City} via {Concept:City}")
    p, c, d = person.ref(), city.ref(), city.ref()
    model.where(p.hometown == c.code, d.code != c.code).define(person.ships_via(p, c, d))
    model.flush_and_evaluate()
    expected = {(k, v, w) for k, v in PEOPLE.items() if v for w in ("AMS", "BER") if w != v}
    got = rows(model, "SELECT source_id, field_1, target_id FROM rel_person_ships_via_city")
    assert {(int(s), str(f), str(t)) for s, f, t in got} == expected


def test_a_rule_reads_each_end_of_a_derived_three_ended_relationship(model, people):
    person, city = people
    model.Property("{Concept:Person} has {Primitive:String:hub}")
    model.Relationship("{Concept:Person} ships {Concept:City} via {Concept:City}")
    p, c, d = person.ref(), city.ref(), city.ref()
    model.where(p.hometown == c.code, d.code != c.code).define(person.ships_via(p, c, d))
    p, c, d = person.ref(), city.ref(), city.ref()
    model.where(person.ships_via(p, c, d), c.code == "AMS").define(p.hub(d.code))
    model.flush_and_evaluate()
    expected = rows(model, "SELECT p.pid, d.code FROM person p JOIN rel_person_ships_via_city r ON r.source_id = p.pid "
                           "JOIN city c ON r.field_1 = c.code JOIN city d ON r.target_id = d.code WHERE c.code = 'AMS'")
    assert rows(model, "SELECT pid, hub FROM person WHERE hub IS NOT NULL") == expected == [(1, "BER"), (3, "BER")]


@pytest.fixture
def slots(model):
    """Hourly slots identified by (day, hour)."""
    slot = model.Concept("Slot", identify_by={"day": Integer, "hour": Integer})
    model.Property("{Concept:Slot} has {Primitive:Integer:load}")
    model.Property("{Concept:Slot} has {Primitive:Float:steps}")
    model.Relationship("{Concept:Slot} precedes {Concept:Slot}")
    keys = [(d, h) for d in (1, 2) for h in range(4)]
    model.define(*[slot.new(day=d, hour=h, load=d * 10 + h) for d, h in keys if (d, h) != (2, 2)])
    return slot, [key for key in keys if key != (2, 2)]


def test_member_values_and_a_recursive_minimum_on_a_concept_with_two_identity_fields(model, slots):
    """Steps from each day's first hour, one hour at a time: the gap at (2, 2) leaves (2, 3) without any."""
    slot, keys = slots
    s, t = slot.ref(), slot.ref()
    model.where(s.hour == 0).define(s.steps(0))
    model.where(t.day == s.day, t.hour == s.hour + 1).define(t.steps(agg.min(s.steps + 1)))
    model.flush_and_evaluate()
    graph = nx.DiGraph([((d, h), (d, h + 1)) for d, h in keys if (d, h + 1) in keys])
    graph.add_nodes_from(keys)
    distance = {}
    for day in (1, 2):
        distance.update(nx.single_source_shortest_path_length(graph, (day, 0)))
    assert rows(model, "SELECT day, hour, steps FROM slot") == sorted(
        ((d, h, distance.get((d, h))) for d, h in keys), key=repr)


def test_links_between_entities_with_two_identity_fields_store_their_joined_keys(model, slots):
    slot, keys = slots
    s, t = slot.ref(), slot.ref()
    model.where(s.day == t.day, s.hour + 2 == t.hour).define(slot.precedes(s, t))
    model.flush_and_evaluate()
    expected = {(f"{d}_{h}", f"{d}_{h + 2}") for d, h in keys if (d, h + 2) in keys}
    assert set(rows(model, "SELECT source_id, target_id FROM rel_slot_precedes_slot")) == expected


def test_a_rule_reads_links_between_entities_with_two_identity_fields_on_their_whole_key(model, slots):
    """Links join slots of the same hour on different days: a read on the day alone would pair other slots too."""
    slot, keys = slots
    s, t = slot.ref(), slot.ref()
    model.where(s.day == 1, t.day == 2, s.hour == t.hour).define(slot.precedes(s, t))
    s, t = slot.ref(), slot.ref()
    model.where(slot.precedes(s, t)).define(t.steps(s.load))
    model.flush_and_evaluate()
    expected = rows(model, "SELECT t.day, t.hour, s.load FROM slot s JOIN rel_slot_precedes_slot r ON r.source_id = s.id "
                           "JOIN slot t ON r.target_id = t.id")
    assert rows(model, "SELECT day, hour, steps FROM slot WHERE steps IS NOT NULL") == expected == [
        (2, h, 10 + h) for h in (0, 1, 3)]


def _mapped_world(model, reading):
    from veldra_duckdb.property import ForeignKey

    person = model.Concept("Person", identify_by={"pid": Integer})
    city = model.Concept("City", identify_by={"code": String})
    model.Property("{Concept:Person} has {Primitive:String:hometown}")
    rel = model.Relationship(reading, mapped_to=ForeignKey("link_key"))
    model.define(*[person.new(pid=k) if v is None else person.new(pid=k, hometown=v) for k, v in PEOPLE.items()],
                 city.new(code="AMS"), city.new(code="BER"))
    return person, city, rel


def _mayors(person, city):
    return [(city.lookup(code=v), person.lookup(pid=k)) for k, v in PEOPLE.items() if v]


def _reports(person, city):
    return [(person.lookup(pid=s), person.lookup(pid=s + 1)) for s in (1, 2, 3)]


@pytest.mark.parametrize("reading, pairs", [
    ("{Concept:City} has mayor {Concept:Person}", _mayors),  # the key column lies on the target's table
    ("{Concept:Person} reports to {Concept:Person}", _reports),  # a concept linked to itself: on the source's
])
def test_relationships_kept_as_key_columns_hold_what_direct_writes_of_the_same_links_hold(model, reading, pairs):
    """The oracle: the same links written by a define without conditions on a second model."""
    from veldra_duckdb.model import Model

    person, city, rel = _mapped_world(model, reading)
    direct = Model()
    try:
        d_person, d_city, d_rel = _mapped_world(direct, reading)
        for source, target in pairs(d_person, d_city):
            direct.where().define(d_rel(source, target))
        if "mayor" in reading:
            p, c = person.ref(), city.ref()
            model.where(p.hometown == c.code).define(rel(c, p))
        else:
            p, q = person.ref(), person.ref()
            model.where(p.pid + 1 == q.pid).define(rel(p, q))
        model.flush_and_evaluate()
        for table in ("person", "city"):
            expected = rows(direct, f"SELECT * FROM {table}")
            assert rows(model, f"SELECT * FROM {table}") == expected
    finally:
        direct.con.close()
