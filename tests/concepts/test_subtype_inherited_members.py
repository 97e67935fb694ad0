"""A subtype that takes its parent's identity names the parent's entities: one entity has one value of each member,
read and written where the member is declared, whatever the order of declaration and however membership was stated.
Each result is checked against DuckDB's own SQL over the parent's table joined to the subtype's membership."""

import pandas as pd
import pytest

from veldra_duckdb import ForeignKey, Integer, JoinTable, String, select, where
from veldra_duckdb.std.aggregates import count
from veldra_duckdb.std.constraints import unique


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


# -- lookups by a member the subtype inherits --------------------------------------------------------------------------


def _riders_by_name(m):
    """Members 1-4 named ann, bob, cy, cy; bob (2) and the first cy (3) are riders, the second cy (4) is not; clubs
    1 and 2; a member may be mentored by a rider."""
    club = m.Concept("Club", identify_by={"club_id": Integer})
    member = m.Concept("Member", identify_by={"member_id": Integer})
    member.name = m.Property(f"{member} has {String:name}")
    member.age = m.Property(f"{member} has {Integer:age}")
    member.club = m.Property(f"{member} belongs to {club}", mapped_to=ForeignKey("club_id"))
    member.likes = m.Relationship(f"{member} likes {club}", mapped_to=JoinTable("likes", "member_id", "club_id"))
    rider = m.Concept("Rider", extends=[member])
    rider.level = m.Property(f"{rider} has {Integer:level}")
    member.mentor = m.Property(f"{member} is mentored by {rider}", mapped_to=ForeignKey("mentor_id"))
    m.define(club.new(club_id=1), club.new(club_id=2))
    m.define(*[member.new(member_id=i, name=name, age=20 + i) for i, name in enumerate(["ann", "bob", "cy", "cy"], 1)])
    m.define(rider.new(member_id=2), rider.new(member_id=3))
    return member, rider, club


_TABLES = ("member", "rider", "likes")
_CY_RIDERS = "(SELECT r.member_id FROM rider r JOIN member m ON m.member_id = r.member_id WHERE m.name = 'cy')"


def _by_frame(m, fact):
    """``fact`` over a frame naming the riders cy and bob, with an age and a club for each."""
    return fact(m.data(pd.DataFrame({"n": ["cy", "bob"], "a": [50, 60], "c": [2, 1]})))


@pytest.mark.parametrize(("write", "oracle"), [
    pytest.param(lambda m, p, r, c: r.lookup(name="cy").age(99),
                 [f"UPDATE x_member SET age = 99 WHERE member_id IN {_CY_RIDERS}"], id="inherited-value"),
    pytest.param(lambda m, p, r, c: r.lookup(name="cy").level(7),
                 [f"UPDATE x_rider SET level = 7 WHERE member_id IN {_CY_RIDERS}"], id="own-value"),
    pytest.param(lambda m, p, r, c: r.likes(r.lookup(name="cy"), c.lookup(club_id=1)),
                 ["INSERT INTO x_likes VALUES (3, 1)"], id="link"),
    pytest.param(lambda m, p, r, c: r.club(r.lookup(name="cy"), c.lookup(club_id=2)),
                 [f"UPDATE x_member SET club_id = 2 WHERE member_id IN {_CY_RIDERS}"], id="foreign-key"),
    pytest.param(lambda m, p, r, c: p.new(member_id=9, name="dee", mentor=r.lookup(name="cy")),
                 ["INSERT INTO x_member (member_id, name, mentor_id) VALUES (9, 'dee', 3)"], id="creation"),
    pytest.param(lambda m, p, r, c: _by_frame(m, lambda f: r.lookup(name=f.n).age(f.a)),
                 ["UPDATE x_member SET age = CASE member_id WHEN 3 THEN 50 ELSE 60 END WHERE member_id IN (2, 3)"],
                 id="frame-value"),
    pytest.param(lambda m, p, r, c: _by_frame(m, lambda f: r.likes(r.lookup(name=f.n), c.lookup(club_id=f.c))),
                 ["INSERT INTO x_likes VALUES (3, 2), (2, 1)"], id="frame-link"),
])
def test_a_lookup_through_a_subtype_by_a_member_it_inherits_names_its_entities(model, write, oracle):
    """Rider.lookup(name="cy") is rider 3, not the member 4 of that name: each write changes the rows DuckDB's SQL
    over copies of the tables says it does."""
    member, rider, club = _riders_by_name(model)
    for table in _TABLES:
        model.con.execute(f"CREATE TABLE x_{table} AS SELECT * FROM {table}")
    for statement in oracle:
        model.con.execute(statement)
    model.define(write(model, member, rider, club))
    for table in _TABLES:
        assert _sql_rows(model, f"SELECT * FROM {table}") == _sql_rows(model, f"SELECT * FROM x_{table}"), table
    x = rider.lookup(name="cy")
    assert _rows(select(x.member_id, x.age).to_df()) == _sql_rows(
        model, f"SELECT member_id, age FROM member WHERE member_id IN {_CY_RIDERS}")


def test_a_lookup_through_a_subtype_finds_no_entity_of_another_concept(model):
    member, rider, _ = _riders_by_name(model)
    model.define(rider.lookup(name="ann").age(1))
    with pytest.raises(ValueError, match=r"Rider\.lookup\(name=\.\.\.\) for 'age' matches no Rider \(name='ann'\)"):
        model.flush_pending_rules()
    model.flush_pending_rules("skip")
    assert _sql_rows(model, "SELECT age FROM member WHERE member_id = 1") == [(21,)]


def test_unique_over_a_member_the_subtype_inherits_counts_the_subtypes_entities(model):
    member, rider, _ = _riders_by_name(model)
    name = unique(rider.name)
    model.check_requirements()  # the second cy is no rider
    model.define(rider.new(member_id=4))
    with pytest.raises(ValueError, match=f"^Requirement '{name}' violated by "):
        model.check_requirements()


# -- bridges that keep concept-qualified keys ------------------------------------------------------------------------


@pytest.mark.parametrize("root", ["staff", "abstract"])
def test_a_link_written_through_a_subtype_is_its_parents_link(model, root):
    """With staff (an identity of their own) beside riders, or an abstract root above members, a bridge keeps
    "<Concept>:<key>": a rider's link is the member's, stored under the member's key and read through either."""
    club = model.Concept("Club", identify_by={"club_id": Integer})
    if root == "abstract":
        thing = model.Concept("Thing")
        member = model.Concept("Member", extends=[thing], identify_by={"member_id": Integer})
        thing.tags = model.Relationship(f"{thing} is tagged with {club}")
    else:
        member = model.Concept("Member", identify_by={"member_id": Integer})
        model.Concept("Staff", extends=[member], identify_by={"staff_no": Integer})
        member.tags = model.Relationship(f"{member} is tagged with {club}")
    rider = model.Concept("Rider", extends=[member])
    pro = model.Concept("Pro", extends=[rider])
    model.define(club.new(club_id=1), club.new(club_id=2))
    model.define(*[member.new(member_id=i) for i in (1, 2, 3)], rider.new(member_id=2), pro.new(member_id=3))
    model.define(rider.tags(rider.lookup(member_id=2), club.lookup(club_id=1)),
                 pro.tags(pro.lookup(member_id=3), club.lookup(club_id=2)),
                 member.tags(member.lookup(member_id=1), club.lookup(club_id=2)),
                 member.tags(member.lookup(member_id=3), club.lookup(club_id=1)))
    table = model.con.execute("SELECT table_name FROM duckdb_tables() WHERE table_name LIKE 'rel_%tag%' AND "
                              "table_name NOT LIKE 'vesk_%' AND estimated_size > 0").fetchall()[0][0]
    links = f"SELECT CAST(regexp_extract(source_id, '[0-9]+$') AS BIGINT) AS k, target_id FROM {table}"
    assert _sql_rows(model, f"SELECT DISTINCT regexp_extract(source_id, '^[A-Za-z]+') FROM {table}") == [("Member",)]
    c = club.ref()
    for concept, members in ((member, "member"), (rider, "rider"), (pro, "pro")):
        x = concept.ref()
        assert _rows(where(concept.tags(x, c)).select(x.member_id, c.club_id).to_df()) == _sql_rows(
            model, f"SELECT l.k, l.target_id FROM ({links}) l JOIN {members} s ON s.member_id = l.k"), members


# -- a subtype of its own identity below a parent keyed by id ---------------------------------------------------------


def test_an_own_identity_subtype_leaves_its_parents_id_column_empty(model):
    member = model.Concept("Member", identify_by={"id": Integer})
    member.name = model.Property(f"{member} has {String:name}")
    staff = model.Concept("Staff", extends=[member], identify_by={"staff_no": Integer})
    frame = model.data(pd.DataFrame({"k": [2, 3], "n": ["bo", None]}))
    model.define(staff.new(staff_no=1, name="ann"))
    model.define(staff.new(staff_no=frame.k, name=frame.n))
    x = member.ref()
    where(x.name == "cy").define(staff.new(staff_no=x.id, name=x.name))
    model.define(member.new(id=7, name="cy"))
    s = staff.ref()
    assert _rows(select(s.staff_no, s.name).to_df()) == _sql_rows(model, "SELECT staff_no, name FROM staff") == [
        (1, "ann"), (2, "bo"), (3, None), (7, "cy")]
    assert _sql_rows(model, "SELECT DISTINCT id FROM staff") == [(None,)]
