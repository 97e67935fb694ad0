"""Random subtype hierarchies, each query through a subtype against DuckDB's SQL over the parent's table joined to the
subtype's membership.

Members hold plans, ages (missing values included), a club (a foreign key) and liked clubs (a bridge). Riders extend
members and declare a level of their own; pros extend riders; veterans are the riders a rule finds older than 60,
reading the age a rider inherits. Each model declares the subtypes before, between or after the members, in a random
order. Membership and member values are stated by every road (facts on the parent, `.new` through a subtype with
inherited values, frames, member and link facts through a subtype's lookup, plain SQL), and a random write changes
the tables between queries. One entity has one value of each member: the SQL reads an inherited member in the
parent's row of the subtype entity's key, and the subtype's own table for its membership and its own members.
Some queries read inherited members inside a subquery of the subtype's row: the club's title under `not_` or `|`, and
a count per row compared with the inherited plan; and each club counts the subtype entities whose inherited club it is,
in an aggregate of its own.
"""

import pandas as pd
import pytest

from test_random_queries_against_duckdb import assert_matches_duckdb
from veldra_duckdb import ForeignKey, Integer, JoinTable, String, not_, select, where
from veldra_duckdb.std.aggregates import count, sum

_PLANS = ["casual", "annual", None]
_AGES = [None, 15, 30, 61, 75, 90]
_MEMBERS = ("plan", "age", "club", "likes")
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

    def __getitem__(self, name):
        return self.concepts[name]

    def key(self):
        return self.rng.randint(1, 14)

    def members_of(self, name):
        table = self[name].table_name
        return [row[0] for row in self.m.con.execute(f"SELECT member_id FROM {table} ORDER BY 1").fetchall()]


def _declare_member(shop, name):
    m, member, club = shop.m, shop["Member"], shop["Club"]
    if name == "plan":
        member.plan = m.Property(f"{member} has {String:plan}")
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
    else:
        shop.concepts["Pro"] = m.Concept("Pro", extends=[shop["Rider"]])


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
    for position in range(len(order) + 1):
        if position == rider_at:
            _declare_subtype(shop, "Rider")
        if position == pro_at:
            _declare_subtype(shop, "Pro")
        if position < len(order):
            _declare_member(shop, order[position])
    veteran = shop.concepts["Veteran"] = m.Concept("Veteran", extends=[shop["Rider"]])
    r = shop["Rider"].ref()
    where(r.age > 60).define(veteran(r))
    return shop


def _load(shop):
    m, rng, club, member = shop.m, shop.rng, shop["Club"], shop["Member"]
    m.define(*[club.new(club_id=i, title=rng.choice(["a", "b", None])) for i in (1, 2, 3)])
    for i in range(1, 11):
        m.define(member.new(member_id=i, plan=rng.choice(_PLANS), age=rng.choice(_AGES),
                            club=club.lookup(club_id=rng.randint(1, 3))))
    for _ in range(6):
        _write(shop)


def _write(shop):
    """One random write: membership or member values, through the parent, a subtype or plain SQL."""
    m, rng, club, member = shop.m, shop.rng, shop["Club"], shop["Member"]
    name = rng.choice(["Rider", "Pro"])
    sub = shop[name]
    kind = rng.choice(["parent-fact", "parent-sql", "new-with-values", "new-key", "frame", "sql-membership",
                       "member-fact", "level", "link", "club-fact", "leave"])
    k = shop.key()
    if kind == "parent-fact":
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


def _case(shop):
    """One random query through a subtype, DuckDB's text of it, and how to compare their rows."""
    rng = shop.rng
    name = rng.choice(["Rider", "Pro"])
    s, c = shop[name].ref(), shop["Club"].ref()
    rows, level = _FROM[name], _LEVEL[name]
    t = rng.choice([0, 20, 60, 80])
    shape = rng.choice(["rows", "inherited-filter", "default", "grouped", "foreign-key", "bridge", "own-filter",
                        "per-club", "club-count", "rule", "parent", "negated-path", "path-or", "count-per-row"])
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
                f"SELECT s.member_id, l.club_id FROM {rows} JOIN likes l ON l.member_id = s.member_id", "bag")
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
    for _ in range(30):
        query, sql, kind = _case(shop)
        assert_matches_duckdb(m, query, sql, kind)
        _write(shop)
