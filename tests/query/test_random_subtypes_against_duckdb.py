"""Random subtype hierarchies, each query through a subtype against DuckDB's SQL over the parent's table joined to the
subtype's membership.

Members hold plans, codes, ages (missing values included), a club (a foreign key) and liked clubs (a bridge). Riders
extend members and declare a level of their own; pros extend riders; veterans are the riders a rule finds older than
60, reading the age a rider inherits; riders over 80 like club 1 by a rule. Some models also declare staff, a subtype
with an identity of its own, which makes the bridge keep concept-qualified keys ("Member:3"): a link stated through a
rider or a pro is the member's link, read through any of them. Rides between members carry a length and have a start
and an end (foreign keys or bridges); long rides extend rides, and a weighted graph over the riders and the long
rides reads the ends and lengths the long rides inherit (bridged ends that keep qualified keys name the members by
them, and a ride to a staff entity is no edge between riders). Each
model declares the subtypes before, between or after the members, in a random order. Membership and member values are
stated by every road (facts on the parent, `.new` through a subtype with inherited values, frames, member and link
facts through a subtype's lookup by its key or by a code it inherits, plain SQL), and a random write changes the
tables between queries; a write through a lookup by code is checked against the rows DuckDB's SQL says it changes.
One entity has one value of each member: the SQL reads an inherited member in the parent's row of the subtype
entity's key, and the subtype's own table for its membership and its own members.
Some queries read inherited members inside a subquery of the subtype's row: the club's title under `not_` or `|`, and
a count per row compared with the inherited plan; and each club counts the subtype entities whose inherited club it is,
in an aggregate of its own.
"""

import networkx as nx
import pandas as pd
import pytest

from test_random_queries_against_duckdb import assert_matches_duckdb
from veldra_duckdb import Float, ForeignKey, Graph, Integer, JoinTable, String, not_, select, where
from veldra_duckdb.std.aggregates import count, sum

_PLANS = ["casual", "annual", None]
_AGES = [None, 15, 30, 61, 75, 90]
_CODES = ["c1", "c2", "c3", "c4", "c5", "c6"]
_MEMBERS = ("plan", "code", "age", "club", "likes")
# Each subtype's rows, with the rows of the tables that store what it inherits.
_FROM = {
    "Rider": "rider s LEFT JOIN member m ON m.member_id = s.member_id",
    "Pro": "pro s LEFT JOIN rider r ON r.member_id = s.member_id LEFT JOIN member m ON m.member_id = s.member_id",
}
_LEVEL = {"Rider": "s.level", "Pro": "r.level"}


class Shop:
    """The model's concepts by name, its random generator, and the keys it draws from."""

    def __init__(self, m, rng):
        self.m, self.rng = m, rng
        self.concepts = {}
        self.qualified = False
        self.bridged_ends = self.qualified_ends = False

    def __getitem__(self, name):
        return self.concepts[name]

    def key(self):
        return self.rng.randint(1, 14)

    def members_of(self, name):
        table = self[name].table_name
        return [row[0] for row in self.m.con.execute(f"SELECT member_id FROM {table} ORDER BY 1").fetchall()]

    def stored(self, sql):
        """A member key as the bridge stores it: "Member:<key>" where staff make the hierarchy's keys qualified."""
        return f"('Member:' || {sql})" if self.qualified else sql


def _declare_member(shop, name):
    m, member, club = shop.m, shop["Member"], shop["Club"]
    if name == "plan":
        member.plan = m.Property(f"{member} has {String:plan}")
    elif name == "code":
        member.code = m.Property(f"{member} has {String:code}")
    elif name == "age":
        member.age = m.Property(f"{member} has {Integer:age}")
    elif name == "club":
        member.club = m.Property(f"{member} belongs to {club}", mapped_to=ForeignKey("club_id"))
    else:
        member.likes = m.Relationship(f"{member} likes {club}", mapped_to=JoinTable("likes", "member_id", "club_id"))


def _declare_subtype(shop, name):
    m = shop.m
    if name == "Rider":
        rider = shop.concepts["Rider"] = m.Concept("Rider", extends=[shop["Member"]])
        rider.level = m.Property(f"{rider} has {Integer:level}")
    elif name == "Pro":
        shop.concepts["Pro"] = m.Concept("Pro", extends=[shop["Rider"]])
    elif name == "Staff":
        shop.concepts["Staff"] = m.Concept("Staff", extends=[shop["Member"]], identify_by={"staff_no": Integer})
    else:
        shop.concepts["LongRide"] = m.Concept("LongRide", extends=[shop["Ride"]])


def _ride_end(shop, ride, member, end):
    """The ride's ``end`` ("start" or "end"): a foreign key in the ride's row, or a bridge ``ride_<end>`` when the
    model draws bridged ends."""
    if shop.bridged_ends:
        return shop.m.Relationship(f"{ride} {end}s at {member:{end}}",
                                   mapped_to=JoinTable(f"ride_{end}", "ride_id", f"{end}_id"))
    return shop.m.Property(f"{ride} {end}s at {member:{end}}", mapped_to=ForeignKey(f"{end}_id"))


def _declare_rides(shop):
    """Rides from one member to another with a length; long rides, a subtype, declared at a random place."""
    m, member = shop.m, shop["Member"]
    ride = shop.concepts["Ride"] = m.Concept("Ride", identify_by={"ride_id": Integer})
    long_at = shop.rng.randint(0, 3)
    shop.bridged_ends = shop.rng.random() < 0.5
    declarations = [
        lambda: setattr(ride, "start", _ride_end(shop, ride, member, "start")),
        lambda: setattr(ride, "end", _ride_end(shop, ride, member, "end")),
        lambda: setattr(ride, "km", m.Property(f"{ride} is {Float:km} long")),
    ]
    for position in range(4):
        if position == long_at:
            _declare_subtype(shop, "LongRide")
        if position < 3:
            declarations[position]()


def _declare(m, rng):
    """The clubs, members and subtypes, the subtypes placed at random among the members' declarations."""
    shop = Shop(m, rng)
    club = shop.concepts["Club"] = m.Concept("Club", identify_by={"club_id": Integer})
    club.title = m.Property(f"{club} has {String:title}")
    shop.concepts["Member"] = m.Concept("Member", identify_by={"member_id": Integer})
    order = list(_MEMBERS)
    rng.shuffle(order)
    rider_at = rng.randint(0, len(order))
    pro_at = rng.randint(rider_at, len(order))
    staff_at = rng.randint(0, len(order)) if rng.random() < 0.5 else None
    for position in range(len(order) + 1):
        if position == rider_at:
            _declare_subtype(shop, "Rider")
        if position == pro_at:
            _declare_subtype(shop, "Pro")
        if position == staff_at:
            _declare_subtype(shop, "Staff")
        if position < len(order):
            _declare_member(shop, order[position])
    veteran = shop.concepts["Veteran"] = m.Concept("Veteran", extends=[shop["Rider"]])
    r = shop["Rider"].ref()
    where(r.age > 60).define(veteran(r))
    old = shop["Rider"].ref()
    where(old.age > 80).define(shop["Rider"].likes(old, club.lookup(club_id=1)))
    _declare_rides(shop)
    # A bridge keeps qualified keys when staff were declared before it was made (its key column is text then).
    shop.qualified = _holds_text(m, "likes", "member_id")
    shop.qualified_ends = shop.bridged_ends and _holds_text(m, "ride_start", "start_id")
    return shop


def _holds_text(m, table, column):
    return m.con.execute("SELECT data_type FROM duckdb_columns() WHERE table_name = ? AND column_name = ?",
                         [table, column]).fetchone()[0] == "VARCHAR"


def _load(shop):
    m, rng, club, member = shop.m, shop.rng, shop["Club"], shop["Member"]
    m.define(*[club.new(club_id=i, title=rng.choice(["a", "b", None])) for i in (1, 2, 3)])
    for i in range(1, 11):
        m.define(member.new(member_id=i, plan=rng.choice(_PLANS), age=rng.choice(_AGES), code=rng.choice(_CODES),
                            club=club.lookup(club_id=rng.randint(1, 3))))
    ride = shop["Ride"]
    for i in range(1, 13):
        m.define(ride.new(ride_id=i, km=float(rng.choice([1, 2, 5, 9])), start=member.lookup(member_id=rng.randint(1, 10)),
                          end=member.lookup(member_id=rng.randint(1, 10))))
    m.define(*[shop["LongRide"].new(ride_id=i) for i in sorted(rng.sample(range(1, 13), 7))])
    for _ in range(6):
        _write(shop)


def _write(shop):
    """One random write: membership or member values, through the parent, a subtype or plain SQL."""
    m, rng, club, member = shop.m, shop.rng, shop["Club"], shop["Member"]
    name = rng.choice(["Rider", "Pro"])
    sub = shop[name]
    kind = rng.choice(["parent-fact", "parent-sql", "new-with-values", "new-key", "frame", "sql-membership",
                       "member-fact", "level", "link", "club-fact", "leave", "code-value", "code-own", "code-link",
                       "code-frame", "parent-link", "ride-km", "long-ride"])
    k = shop.key()
    if kind.startswith("code-") or kind in ("parent-link", "ride-km", "long-ride"):
        _write_by_lookup(shop, name, kind)
    elif kind == "parent-fact":
        m.define(member.new(member_id=k, plan=rng.choice(_PLANS), age=rng.choice(_AGES)))
    elif kind == "parent-sql":
        m.con.execute("UPDATE member SET age = ?, plan = ? WHERE member_id = ?",
                      [rng.choice(_AGES), rng.choice(_PLANS), k])
    elif kind == "new-with-values":
        m.define(sub.new(member_id=k, plan=rng.choice(_PLANS), age=rng.choice(_AGES)))
    elif kind == "new-key":
        m.define(sub.new(member_id=k))
    elif kind == "frame":
        keys = sorted({shop.key() for _ in range(3)})
        frame = m.data(pd.DataFrame({"id": keys, "age": pd.array([rng.choice(_AGES) for _ in keys], "Int64")}))
        m.define(sub.new(member_id=frame.id, age=frame.age))
    elif kind == "sql-membership":
        m.con.execute(f"INSERT OR IGNORE INTO {sub.table_name} (member_id) VALUES (?)", [k])
    elif kind == "member-fact":
        m.define(sub.lookup(member_id=k).age(rng.choice(_AGES[1:])))
    elif kind == "level":
        m.define(sub.new(member_id=k, level=rng.choice([None, 1, 3, 5])))
    elif kind in ("link", "club-fact"):
        stored = shop.members_of(name)
        if len(stored) > 0:
            end, target = sub.lookup(member_id=rng.choice(stored)), club.lookup(club_id=rng.randint(1, 3))
            m.define(sub.likes(end, target) if kind == "link" else sub.club(end, target))
    else:
        m.con.execute(f"DELETE FROM {sub.table_name} WHERE member_id = ?", [k])


def _by_code(shop, name, code):
    """The keys of the entities of subtype ``name`` whose member row holds ``code``."""
    return {row[0] for row in shop.m.con.execute(
        f"SELECT s.member_id FROM {shop[name].table_name} s JOIN member m ON m.member_id = s.member_id "
        "WHERE m.code = ?", [code]).fetchall()}


def _values(shop, table, column):
    return dict(shop.m.con.execute(f"SELECT member_id, {column} FROM {table}").fetchall())


def _assert_written(shop, table, column, before, written):
    """``written`` (key -> value) is in ``table``; every other row of ``before`` keeps its value."""
    after = _values(shop, table, column)
    want = {key: written.get(key, value) for key, value in before.items()} | written
    assert {key: after.get(key) for key in want} == want, (table, column, written)


def _write_by_lookup(shop, name, kind):
    """A write through a lookup, checked against the rows DuckDB's SQL says it changes: member facts through a lookup
    by the code a subtype inherits (a value kept in the member's row, the rider's own level, a link, a frame of
    them), a link stated through the parent, a length stated through a long ride. A lookup that would name no entity
    (or, for a link, several) is not written."""
    m, rng, con = shop.m, shop.rng, shop.m.con
    sub, club = shop[name], shop["Club"]
    if kind in ("code-value", "code-own"):
        code = rng.choice(_CODES)
        found = _by_code(shop, name, code)
        column, value = ("age", rng.choice(_AGES[1:])) if kind == "code-value" else ("level", rng.choice([1, 3, 5]))
        table = "member" if column == "age" else "rider"
        if len(found) > 0:
            before = _values(shop, table, column)
            m.define(getattr(sub.lookup(code=code), column)(value))
            _assert_written(shop, table, column, before, dict.fromkeys(found, value))
    elif kind == "code-frame":
        codes = rng.sample(_CODES, 2)
        found = [_by_code(shop, name, code) for code in codes]
        if all(len(keys) == 1 for keys in found):
            ages, clubs = [rng.choice(_AGES[1:]) for _ in codes], [rng.randint(1, 3) for _ in codes]
            frame = m.data(pd.DataFrame({"code": codes, "age": ages, "club": clubs}))
            before = _values(shop, "member", "age")
            m.define(sub.lookup(code=frame.code).age(frame.age))
            m.define(sub.likes(sub.lookup(code=frame.code), club.lookup(club_id=frame.club)))
            _assert_written(shop, "member", "age", before, {next(iter(k)): a for k, a in zip(found, ages)})
            for keys, club_id in zip(found, clubs):
                _assert_linked(shop, next(iter(keys)), club_id)
    elif kind == "code-link":
        code, club_id = rng.choice(_CODES), rng.randint(1, 3)
        found = _by_code(shop, name, code)
        if len(found) == 1:
            m.define(sub.likes(sub.lookup(code=code), club.lookup(club_id=club_id)))
            _assert_linked(shop, found.pop(), club_id)
    elif kind == "parent-link":
        stored = shop.members_of("Member")
        if len(stored) > 0:
            key, club_id = rng.choice(stored), rng.randint(1, 3)
            m.define(shop["Member"].likes(shop["Member"].lookup(member_id=key), club.lookup(club_id=club_id)))
            _assert_linked(shop, key, club_id)
    elif kind == "ride-km":
        rides = [row[0] for row in con.execute("SELECT ride_id FROM longride ORDER BY 1").fetchall()]
        if len(rides) > 0:
            ride, km = rng.choice(rides), float(rng.choice([1, 2, 5, 9]))
            m.define(shop["LongRide"].lookup(ride_id=ride).km(km))
            assert con.execute("SELECT km FROM ride WHERE ride_id = ?", [ride]).fetchall() == [(km,)]
    elif rng.random() < 0.5:
        m.define(shop["LongRide"].new(ride_id=rng.randint(1, 12)))
    else:
        con.execute("DELETE FROM longride WHERE ride_id = ?", [rng.randint(1, 12)])


def _assert_linked(shop, key, club_id):
    linked = shop.m.con.execute(f"SELECT count(*) FROM likes WHERE member_id = {shop.stored('?')} AND club_id = ?",
                                [key, club_id]).fetchone()[0]
    assert linked == 1, (key, club_id)


def _member_key(stored):
    """The member key a qualified bridge end names ("Member:3" is 3), or None for an entity of another concept."""
    concept, _, key = stored.partition(":")
    return int(key) if concept == "Member" else None


def _distances(shop):
    """Distances from a random rider along the long rides between riders, against networkx over the rides' rows."""
    m, con = shop.m, shop.m.con
    riders = set(shop.members_of("Rider"))
    ride = shop["LongRide"]
    if "graph" not in shop.concepts:
        shop.concepts["graph"] = Graph(m, directed=True, weighted=True, node_concept=shop["Rider"], edge_concept=ride,
                                       edge_src_relationship=ride.start, edge_dst_relationship=ride.end,
                                       edge_weight_relationship=ride.km)
    network = nx.MultiDiGraph()
    network.add_nodes_from(riders)
    ends = ("JOIN ride_start s ON s.ride_id = l.ride_id JOIN ride_end e ON e.ride_id = l.ride_id"
            if shop.bridged_ends else "")
    start_end = "s.start_id, e.end_id" if shop.bridged_ends else "r.start_id, r.end_id"
    for start, end, km in con.execute(f"SELECT {start_end}, r.km FROM longride l JOIN ride r "
                                      f"ON r.ride_id = l.ride_id {ends}").fetchall():
        if shop.qualified_ends:
            # A qualified end names a member ("Member:3"), or a staff entity, which is no rider.
            start, end = (_member_key(key) for key in (start, end))
        if start in riders and end in riders:
            network.add_edge(start, end, weight=km)
    source = shop.rng.choice(sorted(riders)) if len(riders) > 0 else 1
    a, b, d = shop["Rider"].ref(), shop["Rider"].ref(), Float.ref("d")
    query = where(shop["graph"].distance()(a, b, d), a.member_id == source).select(b.member_id, d)
    want = nx.single_source_dijkstra_path_length(network, source) if source in network else {}
    got = query.to_df()
    assert sorted(map(tuple, got.values.tolist())) == sorted((node, float(km)) for node, km in want.items())


def _case(shop):
    """One random query through a subtype, DuckDB's text of it, and how to compare their rows."""
    rng = shop.rng
    name = rng.choice(["Rider", "Pro"])
    s, c = shop[name].ref(), shop["Club"].ref()
    rows, level = _FROM[name], _LEVEL[name]
    t = rng.choice([0, 20, 60, 80])
    shape = rng.choice(["rows", "inherited-filter", "default", "grouped", "foreign-key", "bridge", "own-filter",
                        "per-club", "club-count", "rule", "parent", "lookup", "parent-bridge", "negated-path", "path-or",
                        "count-per-row"])
    if shape == "rows":
        return (select(s.member_id, s.plan, s.age, s.level),
                f"SELECT s.member_id, m.plan, m.age, {level} FROM {rows}", "bag")
    if shape == "inherited-filter":
        return (where(s.age > t).select(s.member_id, s.plan),
                f"SELECT s.member_id, m.plan FROM {rows} WHERE m.age > {t}", "bag")
    if shape == "default":
        return (where((s.age | 0) <= t).select(s.member_id),
                f"SELECT s.member_id FROM {rows} WHERE coalesce(m.age, 0) <= {t}", "bag")
    if shape == "grouped":
        return (where(s.age > 0).select(s.plan, count(s).per(s.plan).alias("n"), sum(s.age).per(s.plan).alias("a")),
                f"SELECT m.plan, count(*), sum(m.age) FROM {rows} WHERE m.age > 0 GROUP BY m.plan", "set")
    if shape == "foreign-key":
        return (where(s.club(c)).select(s.member_id, c.title),
                f"SELECT s.member_id, c.title FROM {rows} JOIN club c ON c.club_id = m.club_id", "bag")
    if shape == "bridge":
        return (where(s.likes(c)).select(s.member_id, c.club_id),
                f"SELECT s.member_id, l.club_id FROM {rows} JOIN likes l ON l.member_id = {shop.stored('s.member_id')}",
                "bag")
    if shape == "parent-bridge":
        p = shop["Member"].ref()
        return (where(p.likes(c)).select(p.member_id, c.club_id),
                f"SELECT m.member_id, l.club_id FROM member m JOIN likes l ON l.member_id = "
                f"{shop.stored('m.member_id')}", "bag")
    if shape == "lookup":
        code = rng.choice(_CODES)
        x = shop[name].lookup(code=code)
        return (select(x.member_id, x.age), f"SELECT s.member_id, m.age FROM {rows} WHERE m.code = '{code}'", "bag")
    if shape == "own-filter":
        return (where(s.level >= 3).select(s.member_id, s.age, s.plan),
                f"SELECT s.member_id, m.age, m.plan FROM {rows} WHERE {level} >= 3", "bag")
    if shape == "per-club":
        return (where(s.club(c)).select(c.club_id, count(s).per(c).alias("n"), sum(s.age).per(c).alias("a")),
                f"SELECT c.club_id, count(*), sum(m.age) FROM {rows} JOIN club c ON c.club_id = m.club_id "
                f"GROUP BY c.club_id", "set")
    if shape == "club-count":
        # Each club's count of the subtype's entities whose inherited key names it: an aggregate of its own per club.
        return (select(c.club_id, count(s).per(c).where(s.club(c), s.age > t).alias("n")),
                f"SELECT c.club_id, (SELECT count(*) FROM {rows} WHERE m.club_id = c.club_id AND m.age > {t}) "
                f"FROM club c", "bag")
    # A test of the inherited foreign key's target under `not_` or `|`, and an aggregate per row comparing with an
    # inherited member, each read in a subquery of the subtype's row.
    in_club_a = "EXISTS (SELECT 1 FROM club a WHERE a.club_id = m.club_id AND a.title = 'a')"
    if shape == "negated-path":
        return (where(not_(s.club.title == "a")).select(s.member_id),
                f"SELECT s.member_id FROM {rows} WHERE NOT {in_club_a}", "bag")
    if shape == "path-or":
        return (where((s.club.title == "a") | (s.age > t)).select(s.member_id),
                f"SELECT s.member_id FROM {rows} WHERE {in_club_a} OR m.age > {t}", "bag")
    if shape == "count-per-row":
        liked = count(c).per(s).where(s.likes(c), c.title == s.plan)
        return (select(s.member_id, liked.alias("n")),
                f"SELECT s.member_id, (SELECT count(*) FROM likes l JOIN club c ON c.club_id = l.club_id "
                f"WHERE l.member_id = s.member_id AND c.title = m.plan) FROM {rows}", "bag")
    if shape == "rule":
        v = shop["Veteran"].ref()
        return (select(v.member_id, v.age), f"SELECT s.member_id, m.age FROM {_FROM['Rider']} WHERE m.age > 60",
                "bag")
    p = shop["Member"].ref()
    return (where(p.age > t).select(p.member_id, p.plan), f"SELECT member_id, plan FROM member WHERE age > {t}",
            "bag")


def test_random_queries_through_subtypes_match_duckdb(seeded_model):
    m, rng = seeded_model
    shop = _declare(m, rng)
    _load(shop)
    for step in range(30):
        query, sql, kind = _case(shop)
        assert_matches_duckdb(m, query, sql, kind)
        if step % 5 == 0:
            _distances(shop)
        _write(shop)
