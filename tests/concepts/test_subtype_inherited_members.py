"""A subtype that takes its parent's identity names the parent's entities: one entity has one value of each member,
read and written where the member is declared, whatever the order of declaration and however membership was stated.
Each result is checked against DuckDB's own SQL over the parent's table joined to the subtype's membership."""

import pandas as pd
import pytest

from veldra_duckdb import ForeignKey, Integer, String, select, where
from veldra_duckdb.std.aggregates import count


def _rows(frame):
    return sorted(tuple(None if pd.isna(v) else v for v in row) for row in frame.itertuples(index=False))


def _sql_rows(m, sql):
    return sorted(m.con.execute(sql).fetchall())


def _members(m, subtype_first):
    """Members 1-3 with plans and ages, and frequent riders declared before or after the members' members."""
    member = m.Concept("Member", identify_by={"member_id": Integer})
    if subtype_first:
        rider = m.Concept("FrequentRider", extends=[member])
    member.plan = m.Property(f"{member} has {String:plan}")
    member.age = m.Property(f"{member} has {Integer:age}")
    if not subtype_first:
        rider = m.Concept("FrequentRider", extends=[member])
    m.define(member.new(member_id=1, plan="casual", age=30), member.new(member_id=2, plan="casual", age=75),
             member.new(member_id=3, plan="annual", age=80))
    return member, rider


def _make_riders(m, member, rider, road):
    """Members 2 and 3 become frequent riders by the road named."""
    if road == "rule":
        x = member.ref()
        where(x.member_id >= 2).define(rider(x))
    elif road == "new":
        m.define(rider.new(member_id=2), rider.new(member_id=3))
    elif road == "frame":
        frame = m.data(pd.DataFrame({"id": [2, 3]}))
        m.define(rider.new(member_id=frame.id))
    else:
        m.con.execute("INSERT INTO frequentrider (member_id) VALUES (2), (3)")


_ROADS = ["rule", "new", "frame", "sql"]
_ORDERS = [pytest.param(True, id="subtype-first"), pytest.param(False, id="members-first")]
_RIDERS = "SELECT f.member_id, m.plan, m.age FROM frequentrider f LEFT JOIN member m ON m.member_id = f.member_id"


@pytest.mark.parametrize("subtype_first", _ORDERS)
@pytest.mark.parametrize("road", _ROADS)
def test_a_subtype_reads_its_entities_inherited_members(model, road, subtype_first):
    member, rider = _members(model, subtype_first)
    _make_riders(model, member, rider, road)
    f = rider.ref()
    assert _rows(select(f.member_id, f.plan, f.age).to_df()) == _sql_rows(model, _RIDERS) == [
        (2, "casual", 75), (3, "annual", 80)]
    assert _rows(where(rider.age > 70).select(rider.member_id).to_df()) == [(2,), (3,)]
    g = rider.ref()
    assert _rows(where(g.age > 0).select(g.plan, count(g).per(g.plan).alias("n")).to_df()) == [("annual", 1),
                                                                                              ("casual", 1)]


@pytest.mark.parametrize("subtype_first", _ORDERS)
@pytest.mark.parametrize("road", _ROADS)
def test_a_value_stated_through_the_subtype_is_the_entitys_one_value(model, road, subtype_first):
    member, rider = _members(model, subtype_first)
    _make_riders(model, member, rider, road)
    model.define(rider.new(member_id=2, plan="annual"))
    model.define(rider.lookup(member_id=3).age(81))
    f, p = rider.ref(), member.ref()
    assert _rows(select(f.member_id, f.plan, f.age).to_df()) == [(2, "annual", 75), (3, "annual", 81)]
    assert _rows(select(p.member_id, p.plan, p.age).to_df()) == [(1, "casual", 30), (2, "annual", 75),
                                                                 (3, "annual", 81)]
    # A change made to the parent's row is what the subtype reads next.
    model.con.execute("UPDATE member SET plan = 'casual' WHERE member_id = 3")
    assert _rows(where(f.plan == "casual").select(f.member_id).to_df()) == [(3,)]


def test_a_new_entity_made_through_the_subtype_is_also_the_parents(model):
    member, rider = _members(model, subtype_first=True)
    model.define(rider.new(member_id=9, plan="gold", age=40))
    f, p = rider.ref(), member.ref()
    assert _rows(select(f.member_id, f.plan, f.age).to_df()) == [(9, "gold", 40)]
    assert _rows(where(p.member_id == 9).select(p.plan, p.age).to_df()) == [("gold", 40)]


def test_membership_without_a_parent_row_reads_missing_values(model):
    _, rider = _members(model, subtype_first=False)
    model.con.execute("INSERT INTO frequentrider (member_id) VALUES (3), (7)")
    f = rider.ref()
    assert _rows(select(f.member_id, f.plan).to_df()) == _sql_rows(
        model, "SELECT f.member_id, m.plan FROM frequentrider f LEFT JOIN member m USING (member_id)")
    model.define(rider.lookup(member_id=7).plan("annual"))
    assert _rows(where(f.plan == "annual").select(f.member_id).to_df()) == [(3,), (7,)]


@pytest.mark.parametrize("subtype_first", _ORDERS)
def test_two_levels_and_members_of_the_subtype_itself(model, subtype_first):
    club = model.Concept("Club", identify_by={"club_id": Integer})
    club.title = model.Property(f"{club} has {String:title}")
    person = model.Concept("Person", identify_by={"pid": Integer})
    if subtype_first:
        rider = model.Concept("Rider", extends=[person])
        pro = model.Concept("Pro", extends=[rider])
    person.age = model.Property(f"{person} has {Integer:age}")
    person.club = model.Property(f"{person} belongs to {club}", mapped_to=ForeignKey("club_id"))
    if not subtype_first:
        rider = model.Concept("Rider", extends=[person])
        pro = model.Concept("Pro", extends=[rider])
    rider.level = model.Property(f"{rider} has {Integer:level}")
    model.define(club.new(club_id=1, title="a"), club.new(club_id=2, title="b"))
    model.define(person.new(pid=1, age=30, club=club.lookup(club_id=1)), person.new(pid=2, age=70))
    model.define(rider.new(pid=2, level=4), pro.new(pid=3, age=50, level=9))
    model.define(pro.club(pro.lookup(pid=3), club.lookup(club_id=2)))
    p, c = pro.ref(), club.ref()
    assert _rows(where(p.club(c)).select(p.pid, p.age, p.level, c.title).to_df()) == _sql_rows(
        model, "SELECT p.pid, a.age, r.level, c.title FROM pro p JOIN rider r USING (pid) JOIN person a USING (pid) "
               "JOIN club c ON c.club_id = a.club_id") == [(3, 50, 9, "b")]
    r = rider.ref()
    assert _rows(where(r.age > 40).select(r.pid, r.level).to_df()) == [(2, 4), (3, 9)]


def test_a_rule_reads_and_writes_an_inherited_member_through_the_subtype(model):
    member, rider = _members(model, subtype_first=True)
    rider.level = model.Property(f"{rider} has {Integer:level}")
    veteran = model.Concept("Veteran", extends=[rider])
    model.con.execute("INSERT INTO frequentrider (member_id, level) VALUES (1, 1), (2, 5), (3, 2)")
    r = rider.ref()
    where(r.age > 70).define(veteran(r))
    f = rider.ref()
    where(f.level > 3).define(f.plan("gold"))
    v, p = veteran.ref(), member.ref()
    assert _rows(select(v.member_id).to_df()) == _sql_rows(
        model, "SELECT f.member_id FROM frequentrider f JOIN member m USING (member_id) WHERE m.age > 70")
    assert _rows(where(p.plan == "gold").select(p.member_id).to_df()) == [(2,)]
