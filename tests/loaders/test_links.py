"""Links loaded through facts: inline and frame-driven bridge rows, relationship facts and member facts."""

import duckdb
import pandas as pd
import pytest

from loader_support import rows
from veldra_duckdb import loader_helpers
from veldra_duckdb.loader import load_facts
from veldra_duckdb.types import Integer, String


@pytest.fixture
def travel(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    city = model.Concept("City", identify_by={"code": String})
    model.Property("{Concept:City} has {Primitive:String:name}")
    model.Relationship("{Concept:Person} visited {Concept:City}")
    model.Property("{Concept:Person} has {Concept:City:home}")
    load_facts(model, (city.new(code="AMS", name="Amsterdam"), city.new(code="BER", name="Berlin")))
    return person, city


@pytest.fixture
def edges(monkeypatch):
    sent = []
    monkeypatch.setattr(loader_helpers, "sync_edge_cache", lambda model, sql, params: sent.append(list(params)))
    return sent


def test_inline_bridge_rows_and_their_edges(model, travel, edges):
    person, city = travel
    load_facts(model, (person.new(pid=1, visited=city.lookup(name="Berlin")), person.new(pid=2, visited="AMS")))
    assert rows(model, "rel_person_visited_city") == [(1, "BER"), (2, "AMS")]
    assert rows(model, "person") == [(1, None), (2, None)]
    assert edges == [["rel_person_visited_city", "source_id", "target_id"],
                     ["rel_person_visited_city", "target_id", "source_id"]] * 2


def test_generated_id_is_shared_by_the_row_and_its_bridge_rows(model, travel):
    _, city = travel
    trip = model.Concept("Trip")
    model.Relationship("{Concept:Trip} stops at {Concept:City:stop}")
    load_facts(model, (trip.new(label="x", stop=city.lookup(code="AMS")),))
    (trip_id,) = model.con.execute("SELECT id FROM trip").fetchone()
    assert rows(model, "rel_trip_stop_city") == [(trip_id, "AMS")]


@pytest.mark.parametrize(
    ("facts", "message"),
    [
        pytest.param(lambda p, c: (p.new(pid=1, visited=c.lookup(code="AMS")),
                                   p.new(pid=2, visited=c.lookup(code="X"))),
                     r"^model\.define\(Person\.new\(\.\.\.\)\) sets 'visited' to City\.lookup\(code='X'\), which "
                     r"matches no row\. Nothing was written", id="unresolvable-lookup-in-a-later-fact"),
        pytest.param(lambda p, c: (p.new(pid=1, visited=c.lookup(code="AMS")), p.new(pid=2, visited=[1])),
                     r"sets 'visited', a bridge-backed relationship, to a list -- not a value", id="unsupported-value"),
        pytest.param(lambda p, c: (p.new(name="n", visited="AMS"),),
                     r"no value for the identity column 'pid' was passed to \.new\(\.\.\.\)", id="missing-identity"),
    ],
)
def test_refused_facts_leave_no_bridge_row_behind(model, travel, facts, message):
    person, city = travel
    with pytest.raises(ValueError, match=message):
        load_facts(model, facts(person, city))
    assert rows(model, "person") == []
    assert model.con.execute("SELECT count(*) FROM rel_person_visited_city").fetchone() == (0,)


def test_weighted_binary_member_is_refused_inline(model, travel):
    person, city = travel
    model.Relationship("{Concept:Person} owes {Concept:City:creditor} {Primitive:Float:amount}")
    with pytest.raises(ValueError, match=r"sets 'creditor', a weighted-binary \(2 concepts \+ 1 value\) relationship"):
        load_facts(model, (person.new(pid=1, creditor=city.lookup(code="AMS")),))
    assert rows(model, "person") == []


def test_frame_driven_bridge_rows_skip_null_targets(model, travel, edges):
    person, _ = travel
    data = model.data(pd.DataFrame({"pid": [1, 2, 3], "city": ["AMS", None, "BER"]}))
    model.define(person.new(pid=data.pid, visited=data.city))
    model.define(person.new(pid=data.pid, visited=data.city))
    assert rows(model, "rel_person_visited_city") == [(1, "AMS"), (3, "BER")]
    assert rows(model, "person") == [(1, None), (2, None), (3, None)]
    assert len(edges) == 4


@pytest.mark.parametrize("stored_first", [False, True], ids=["empty-bridges", "bridges-holding-rows"])
def test_inline_none_states_no_link_like_a_frames_missing_value(model, travel, stored_first):
    person, city = travel
    model.Relationship("{Concept:Person} has nickname {Primitive:String:nickname}")
    if stored_first:
        model.define(person.new(pid=9, visited=city.lookup(code="AMS"), nickname="Nine"))
    model.define(person.new(pid=1, visited=None, nickname=None),
                 person.new(pid=2, visited=city.lookup(code="BER"), nickname=None),
                 person.new(pid=3, visited=None, nickname="Tre"))
    stored = [(9, "AMS")] if stored_first else []
    assert rows(model, "rel_person_visited_city") == sorted(stored + [(2, "BER")])
    assert rows(model, "rel_person_nickname") == sorted(([(9, "Nine")] if stored_first else []) + [(3, "Tre")])
    assert rows(model, "person") == sorted(([(9, None)] if stored_first else []) + [(1, None), (2, None), (3, None)])


def test_an_inline_value_the_bridge_cannot_hold_is_refused_with_duckdbs_error_and_writes_nothing(model, travel):
    person, _ = travel
    model.Relationship("{Concept:Person} has lucky {Primitive:Integer:lucky}")
    with pytest.raises(duckdb.ConversionException, match="Could not convert string 'abc'"):
        model.define(person.new(pid=2, lucky="abc"))
    assert rows(model, "person") == []
    model.define(person.new(pid=3, lucky=4))
    assert rows(model, "rel_person_lucky") == [(3, 4)]


def test_frame_with_unknown_targets_is_refused_before_any_bridge_row(model, travel):
    person, _ = travel
    model.Relationship("{Concept:Person} likes {Concept:City:fav}")
    data = model.data(pd.DataFrame({"pid": [1, 2], "city": ["AMS", "BER"], "fav": ["ROM", "AMS"]}))
    with pytest.raises(ValueError, match=r"sets 'fav' from column 'fav', which contains value\(s\) matching no "
                                         r"City row: 'ROM'\. Writing them would leave 'rel_person_fav_city'"):
        model.define(person.new(pid=data.pid, visited=data.city, fav=data.fav))
    assert model.con.execute("SELECT count(*) FROM rel_person_visited_city").fetchone() == (0,)
    assert rows(model, "person") == []


def test_frame_driven_bridge_without_identity_is_refused(model, travel):
    _, city = travel
    trip = model.Concept("Trip")
    model.Relationship("{Concept:Trip} stops at {Concept:City:stop}")
    data = model.data(pd.DataFrame({"label": ["a"], "stop": ["AMS"]}))
    with pytest.raises(ValueError, match=r"^model\.define\(Trip\.new\(\.\.\.\)\) sets 'stop', a many-to-many"):
        model.define(trip.new(label=data.label, stop=data.stop))


def test_relationship_and_member_facts(model, travel, edges):
    person, city = travel
    first = person.new(pid=1)
    model.define(first.visited(city.lookup(code="BER")), first, person.new(pid=2))
    assert rows(model, "rel_person_visited_city") == [(1, "BER")]
    assert edges[:2] == [["rel_person_visited_city", "target_id", "source_id", "BER", "1"],
                         ["rel_person_visited_city", "source_id", "target_id", "1", "BER"]]

    model.define(person.lookup(pid=2).home(city.lookup(code="AMS")))
    model.define(person.lookup(pid=1).visited(city.lookup(code="AMS")))
    model.flush_pending_rules()
    assert model.con.execute("SELECT pid, home_id FROM person ORDER BY pid").fetchall() == [(1, None), (2, "AMS")]
    assert rows(model, "rel_person_visited_city") == [(1, "AMS"), (1, "BER")]


def test_scalar_member_facts_update_or_insert(model, travel):
    person, city = travel
    model.Property("{Concept:Person} has {Primitive:String:nick}")
    model.define(person.new(pid=1))
    model.define(person.lookup(pid=1).nick("Bo"), person.lookup(pid=9).nick("it's"))
    model.define(city.lookup(code="AMS").name(None))
    model.flush_pending_rules()
    assert model.con.execute("SELECT pid, nick FROM person ORDER BY pid").fetchall() == [(1, "Bo"), (9, "it's")]
    assert rows(model, "city") == [("AMS", None), ("BER", "Berlin")]


def test_frame_driven_member_fact_resolves_targets_by_lookup(model, travel, edges):
    person, city = travel
    model.define(person.new(pid=1), person.new(pid=2))
    data = model.data(pd.DataFrame({"pid": [1, 2], "town": ["Berlin", None]}))
    load_facts(model, (person.lookup(pid=data.pid).home(city.lookup(name=data.town)),))
    assert model.con.execute("SELECT pid, home_id FROM person ORDER BY pid").fetchall() == [(1, "BER"), (2, None)]
    assert [params[:3] for params in edges] == [["person", "pid", "home_id"], ["person", "home_id", "pid"]]
    nowhere = model.data(pd.DataFrame({"pid": [1, 2], "town": ["Berlin", "Nowhere"]}))
    with pytest.raises(ValueError, match=r"City\.lookup\(name=\.\.\.\) for 'home' matches no City for 1 of 2 rows "
                                         r"\(name='Nowhere'\)\. Nothing was written"):
        load_facts(model, (person.lookup(pid=nowhere.pid).home(city.lookup(name=nowhere.town)),))


def test_failed_edge_notification_only_warns(model, capsys):
    model.con.execute("CREATE TABLE t (a INT)")
    loader_helpers.sync_edge_cache(model, "SELECT no_such_fn(?, ?, ?)", ["t", "a", "b"])
    out = capsys.readouterr().out
    assert "WARNING: vesk_add_edge cache sync failed (" in out
    assert out.rstrip().endswith("graph cache may be stale for: SELECT no_such_fn(?, ?, ?)")


# -- links that carry a value ------------------------------------------------------------------------------------


@pytest.fixture(params=["property", "relationship"])
def costs(model, request):
    """Nodes 1 to 4 and the member costs, a link between two nodes that carries a value, kept in table edge: a
    Property, or a Relationship whose value has a name of its own."""
    from veldra_duckdb import JoinTable
    from veldra_duckdb.types import Float

    node = model.Concept("Node", identify_by={"nid": Integer})
    if request.param == "property":
        node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    else:
        node.w = model.Relationship(f"{node} costs {node:dst} at {Float:cost}", mapped_to=JoinTable("edge", "src",
                                                                                                    "dst"))
    model.define(*[node.new(nid=k) for k in range(1, 5)])
    return node


@pytest.mark.parametrize("link", [
    lambda node, frame: node.lookup(nid=frame.s).w(node.lookup(nid=frame.t), frame.w),
    lambda node, frame: node.lookup(nid=1).w(node.lookup(nid=frame.t), 2.5),
    lambda node, frame: node.w(node.lookup(nid=frame.s), node.lookup(nid=2), frame.w),
    lambda node, frame: node.lookup(nid=[1, 2]).w(node.lookup(nid=[2, 3]), 1.0),
    lambda node, frame: node.lookup(nid=1).w(node.lookup(nid=2), [1.0, 2.0]),
], ids=["every part from the frame", "the target from the frame", "called on the concept", "lists of lookups",
        "a list of values"])
@pytest.mark.parametrize("define", ["model", "query without filters"])
def test_a_frame_of_links_that_carry_a_value_is_refused_at_the_define(model, costs, link, define):
    frame = model.data(pd.DataFrame({"s": [1, 2], "t": [2, 3], "w": [1.0, 2.0]}))
    definer = model if define == "model" else model.where()
    with pytest.raises(ValueError, match=r"frame of facts for 'w', a link that carries a value .* not read, and "
                                         r"nothing was stored"):
        definer.define(link(costs, frame))
    assert len(getattr(model, "_pending_rules", [])) == 0  # nothing held: the connection closes without a word
    assert rows(model, "edge") == []


@pytest.mark.parametrize("define", ["model", "query without filters"])
def test_links_that_carry_a_value_are_written_from_lookups_and_set_again(model, costs, define):
    node = costs
    definer = model if define == "model" else model.where()
    definer.define(node.lookup(nid=1).w(node.lookup(nid=2), 1.5), node.w(node.lookup(nid=2), node.lookup(nid=3), 4.0))
    definer.define(node.lookup(nid=1).w(node.lookup(nid=2), 0.5))  # the same pair: its value is set again
    assert rows(model, "edge") == [(1, 2, 0.5), (2, 3, 4.0)]
    from veldra_duckdb.types import Float

    a, b, s = node.ref(), node.ref(), Float.ref("s")
    queried = model.where(a.w(b, s)).select(a.nid, b.nid, s).to_df()
    assert sorted(map(tuple, queried.to_numpy().tolist())) == [(1, 2, 0.5), (2, 3, 4.0)]


@pytest.mark.parametrize(("fact", "table", "found"), [
    pytest.param(lambda p, c, f: p.visited(p.lookup(pid=f.pid), c.lookup(name=f.city)), "rel_person_visited_city",
                 [(1, "BER"), (2, "AMS")], id="bridge-by-name"),
    pytest.param(lambda p, c, f: p.home(p.lookup(pid=f.pid), c.lookup(name=f.city)), "person",
                 [(1, "BER"), (2, "AMS"), (3, None)], id="key-by-name"),
    pytest.param(lambda p, c, f: p.visited(p.lookup(pid=f.pid), c.lookup(code="BER")), "rel_person_visited_city",
                 [(1, "BER"), (2, "BER")], id="one-end-a-single-key"),
])
def test_a_frame_of_links_looked_up_by_another_field_than_the_key_links_the_entities_found(model, travel, fact,
                                                                                          table, found):
    """The key written is the key of the city the frame's name finds (or the one code given), never the looked-up
    text or the frame column's name."""
    person, city = travel
    load_facts(model, (person.new(pid=1), person.new(pid=2), person.new(pid=3)))
    frame = model.data(pd.DataFrame({"pid": [1, 2], "city": ["Berlin", "Amsterdam"]}))
    load_facts(model, (fact(person, city, frame),))
    assert rows(model, table) == found


@pytest.mark.parametrize("road", [
    lambda model, node: (model.define(node.link(node.lookup(pid=1), node.lookup(pid=2))),
                         model.define(node.link(node.lookup(pid=1), node.lookup(pid=2)))),
    lambda model, node: model.define(node.link(node.lookup(pid=model.data(pd.DataFrame({"s": [1, 1]})).s),
                                               node.lookup(pid=2))),
    lambda model, node: [model.where().define(node.link(node.lookup(pid=[1]), node.lookup(pid=[2]))) for _ in "ab"],
    lambda model, node: model.define(node.lookup(pid=1).link(node.lookup(pid=2)), node.new(pid=1, link=node.lookup(pid=2))),
], ids=["two defines", "a frame holding the link twice", "a lookup define run again", "a member fact and a creation"])
def test_a_link_stated_twice_into_a_table_without_a_key_is_stored_once(model, road):
    from veldra_duckdb import JoinTable

    model.con.execute("CREATE TABLE follows (src BIGINT, dst BIGINT)")
    model.con.execute("INSERT INTO follows VALUES (2, 3), (2, 3)")  # another program's rows stay as they are
    node = model.Concept("Person", identify_by={"pid": Integer})
    node.link = model.Relationship(f"{node} follows {node:dst}", mapped_to=JoinTable("follows", "src", "dst"))
    model.define(*[node.new(pid=k) for k in (1, 2, 3)])
    road(model, node)
    assert rows(model, "follows") == [(1, 2), (2, 3), (2, 3)]
