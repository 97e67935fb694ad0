"""An UPDATE that changes the key of entities whose members rules compute: a value the rules derived belongs to them
wherever its row moves, and a value the user stated moves with its row as the user's. Random small graphs and values,
random key changes by every road of the model's connection (one key, several at once, a swap, onto the key of a
deleted entity, executemany, a cursor, the relation API, inside a transaction) among other writes, with views on and
off; after every write each rule member is checked against an evaluation written here from the stated data alone.
"""

import random

import duckdb
import pandas as pd
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.key_moves import KeyMoveRefused
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer


def _build(model, bridged):
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    for name, kind in (("val", Integer), ("big", Integer), ("dist", Float), ("gross", Float)):
        setattr(node, name, model.Property(f"{node} has {kind:{name}}"))
    a, b = node.ref(), node.ref()
    s = Float.ref("s")
    model.where(a.val > 15).define(a.big(a.val * 2))  # a plain rule: its value where it holds, the stated elsewhere
    model.where(a.nid == 1).define(a.dist(0.0))  # a recursive least value, folded with the stated ones
    model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))
    model.where(a.val > 0).define(a.gross(agg.sum(a.val * 1.0)))  # a recursive sum over links going up
    model.where(node.links(a, b), a.w(b, s), a.nid < b.nid).define(b.gross(agg.sum(a.gross * s)))
    return node


def _expected(nodes, edges):
    """Every rule member of every node, from the stated data: nodes {nid: (val, big, dist)}, edges {(s, t): w}."""
    big = {k: (val * 2 if val is not None and val > 15 else stated) for k, (val, stated, _) in nodes.items()}
    dist = {k: d for k, (_, _, d) in nodes.items() if d is not None}
    if 1 in nodes:
        dist[1] = min(dist.get(1, 0.0), 0.0)
    changed = True
    while changed:
        changed = False
        for (s, t), w in sorted(edges.items()):
            if s in dist and t in nodes and w is not None and (t not in dist or dist[s] + w < dist[t]):
                dist[t] = dist[s] + w
                changed = True
    gross = {}
    for k in sorted(nodes):
        val = nodes[k][0]
        parts = [float(val)] if val is not None and val > 0 else []
        parts += [gross[s] * w for (s, t), w in edges.items() if t == k and s < t and s in gross and w is not None]
        if len(parts) > 0:
            gross[k] = sum(parts)
    return {k: (big[k], _rounded(dist.get(k)), _rounded(gross.get(k))) for k in nodes}


def _rounded(value):
    return None if value is None else round(float(value), 6)


def _answers(model, node):
    frame = model.where().select(node.nid, node.big, node.dist, node.gross).to_df()
    out = {}
    for nid, big, dist, gross in frame.itertuples(index=False):
        out[int(nid)] = (None if pd.isna(big) else int(big), None if pd.isna(dist) else _rounded(dist),
                         None if pd.isna(gross) else _rounded(gross))
    return out


def _run(model, road, statement, params=None):
    if road == "cursor":
        cursor = model.con.cursor()
        try:
            cursor.execute(statement, params)
        finally:
            cursor.close()
    elif road == "sql":
        assert params is None
        model.con.sql(statement)
    elif road == "many":
        model.con.executemany(statement, params)
    elif road == "transaction":
        model.con.execute("BEGIN")
        model.con.execute(statement, params)
        model.con.execute("COMMIT")
    else:
        model.con.execute(statement, params)


class _World:
    """The stated data as the user changes it, and the writes that change it."""

    def __init__(self, rng):
        self.rng = rng
        self.nodes = {}
        self.edges = {}
        self.gone = set()
        self.used = set()

    def fresh_key(self):
        pool = sorted(self.gone - set(self.nodes))
        if len(pool) > 0 and self.rng.random() < 0.5:
            return self.rng.choice(pool)  # onto the key of a deleted entity
        key = max(self.used | {0}) + self.rng.randint(1, 3)
        self.used.add(key)
        return key

    def move(self, old, new):
        self.nodes[new] = self.nodes.pop(old)
        self.gone.add(old)
        self.gone.discard(new)


def _random_node(rng):
    val = rng.choice([None, 5, 12, 20, 30, 40])
    return val, rng.choice([None, None, 7, 99]), rng.choice([None, None, None, 0.5, 6.0])


def _step(model, world):
    rng, nodes = world.rng, world.nodes
    keys = sorted(nodes)
    kind = rng.choice(["move", "move", "move", "shift", "swap", "many", "val", "big", "delete", "insert", "edge",
                       "unlink", "follow"])
    if kind in ("move", "follow") and len(keys) > 0:
        old = rng.choice(keys)
        new = world.fresh_key()
        road = rng.choice(["execute", "cursor", "sql", "transaction"])
        if road == "sql":
            _run(model, road, f"UPDATE node SET nid = {new} WHERE nid = {old}")
        else:
            _run(model, road, "UPDATE node SET nid = ? WHERE nid = ?", [new, old])
        world.move(old, new)
        if kind == "follow":  # the user moves the node's links too
            model.con.execute("UPDATE edge SET src = ? WHERE src = ?", [new, old])
            model.con.execute("UPDATE edge SET dst = ? WHERE dst = ?", [new, old])
            world.edges = {(new if s == old else s, new if t == old else t): w for (s, t), w in world.edges.items()}
    elif kind == "shift" and len(keys) > 0:
        offset, parity = max(world.used | set(keys)) + 1, rng.randint(0, 1)
        model.con.execute("UPDATE node SET nid = nid + ? WHERE nid % 2 = ?", [offset, parity])
        for k in [k for k in keys if k % 2 == parity]:
            world.move(k, k + offset)
            world.used.add(k + offset)
    elif kind == "swap" and len(keys) >= 2:
        a, b = rng.sample(keys, 2)
        model.con.execute("UPDATE node SET nid = CASE WHEN nid = ? THEN ? ELSE ? END WHERE nid IN (?, ?)",
                          [a, b, a, a, b])
        nodes[a], nodes[b] = nodes[b], nodes[a]
    elif kind == "many" and len(keys) >= 2:
        pairs = []
        for old in rng.sample(keys, 2):
            new = world.fresh_key()
            pairs.append([new, old])
            world.move(old, new)
        model.con.executemany("UPDATE node SET nid = ? WHERE nid = ?", pairs)
    elif kind == "val" and len(keys) > 0:
        k, val = rng.choice(keys), rng.choice([None, 1, 14, 16, 25])
        model.con.execute("UPDATE node SET val = ? WHERE nid = ?", [val, k])
        nodes[k] = (val,) + nodes[k][1:]
    elif kind == "big" and len(keys) > 0:
        # A value written by UPDATE into a member the rules compute is computed again: the stated value stays.
        model.con.execute("UPDATE node SET big = 1000, dist = 0.125 WHERE nid = ?", [rng.choice(keys)])
    elif kind == "delete" and len(keys) > 0:
        k = rng.choice(keys)
        model.con.execute("DELETE FROM node WHERE nid = ?", [k])
        del nodes[k]
        world.gone.add(k)
    elif kind == "insert":
        k = world.fresh_key()
        nodes[k] = _random_node(rng)
        model.con.execute("INSERT INTO node (nid, val, big, dist) VALUES (?, ?, ?, ?)", [k, *nodes[k]])
        world.gone.discard(k)
    elif kind == "edge" and len(keys) >= 2:
        s, t = rng.sample(keys + sorted(world.gone)[:2], 2)
        if (s, t) not in world.edges:
            w = rng.choice([0.5, 1.0, 2.0])
            model.con.execute("INSERT INTO edge VALUES (?, ?, ?)", [s, t, w])
            world.edges[(s, t)] = w
    elif kind == "unlink" and len(world.edges) > 0:
        s, t = rng.choice(sorted(world.edges))
        model.con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", [s, t])
        del world.edges[(s, t)]
    return kind


@pytest.mark.parametrize("bridged", [False, True], ids=["views off", "views on"])
@pytest.mark.parametrize("seed", range(8))
def test_rule_values_follow_their_rows_when_keys_change(model, bridged, seed):
    rng = random.Random(seed)
    node = _build(model, bridged)
    world = _World(rng)
    for k in range(1, 7):
        world.nodes[k] = _random_node(rng)
        world.used.add(k)
        model.con.execute("INSERT INTO node (nid, val, big, dist) VALUES (?, ?, ?, ?)", [k, *world.nodes[k]])
    for _ in range(8):
        s, t = rng.sample(range(1, 7), 2)
        world.edges[(s, t)] = rng.choice([0.5, 1.0, 2.0])
    model.con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [[s, t, w] for (s, t), w in world.edges.items()])
    assert _answers(model, node) == _expected(world.nodes, world.edges)
    for step in range(14):
        kind = _step(model, world)
        assert _answers(model, node) == _expected(world.nodes, world.edges), (step, kind)


@pytest.fixture
def valued(model):
    """Nodes 1..3 of val 10, 20, 30; big is twice val above 15, and a sum of val goes up the links 1 -> 2 -> 3."""
    node = _build(model, False)
    model.con.execute("INSERT INTO node (nid, val) VALUES (1, 10), (2, 20), (3, 30)")
    model.con.execute("INSERT INTO edge VALUES (1, 2, 1.0), (2, 3, 1.0)")
    assert _answers(model, node)[2] == (40, 1.0, 30.0)
    return node


MOVES = [
    ("one key", "UPDATE node SET nid = 50 WHERE nid = 2", None, {1: 1, 50: 2, 3: 3}),
    ("all keys", "UPDATE node SET nid = nid * 10", None, {10: 1, 20: 2, 30: 3}),
    ("a swap", "UPDATE node SET nid = CASE nid WHEN 2 THEN 3 WHEN 3 THEN 2 END WHERE nid > 1", None,
     {1: 1, 3: 2, 2: 3}),
    ("with a FROM list", "UPDATE node SET nid = m.new FROM (VALUES (2, 50)) AS m(old, new) WHERE node.nid = m.old",
     None, {1: 1, 50: 2, 3: 3}),
    ("under an alias, with a WITH clause", "WITH m AS (SELECT 2 AS old) UPDATE node AS n SET val = n.val, nid = ? "
     "WHERE n.nid = (SELECT old FROM m)", [50], {1: 1, 50: 2, 3: 3}),
    ("returning the rows", "UPDATE node SET nid = 50 WHERE nid = 2 RETURNING nid", None, {1: 1, 50: 2, 3: 3}),
    ("with comments", "/* moved */ UPDATE node SET nid = 50 -- the new key\nWHERE nid IS NOT DISTINCT FROM 2 -- old",
     None, {1: 1, 50: 2, 3: 3}),
    ("a quoted table name", 'UPDATE "node" SET nid = 50 WHERE nid = 2', None, {1: 1, 50: 2, 3: 3}),
    ("a quoted schema and table", 'UPDATE "main"."node" SET nid = 50 WHERE nid = 2', None, {1: 1, 50: 2, 3: 3}),
]


@pytest.mark.parametrize("statement, params, moved", [case[1:] for case in MOVES], ids=[case[0] for case in MOVES])
def test_a_moved_entity_loses_the_values_its_new_data_no_longer_derive(model, valued, statement, params, moved):
    model.con.execute(statement, params)
    vals = {new: (10, 20, 30)[old - 1] for new, old in moved.items()}
    # Each node's val drops below every rule's threshold: nothing the rules wrote may stay.
    for new in moved:
        model.con.execute("UPDATE node SET val = 1 WHERE nid = ?", [new])
        vals[new] = 1
    links = {(1, 2): 1.0, (2, 3): 1.0}
    expected = _expected({k: (v, None, None) for k, v in vals.items()}, links)
    assert _answers(model, valued) == expected


def test_a_key_move_rolled_back_leaves_the_rules_values_where_they_were(model, valued):
    before = _answers(model, valued)
    model.con.execute("BEGIN")
    model.con.execute("UPDATE node SET nid = 50 WHERE nid = 2")
    model.con.execute("ROLLBACK")
    assert _answers(model, valued) == before
    model.con.execute("UPDATE node SET val = 1 WHERE nid = 2")
    assert _answers(model, valued)[2] == (None, 1.0, 11.0)


REFUSED = [
    ("a value drawn at each call", "UPDATE node SET nid = nid + CAST(random() * 0 AS INTEGER) + 50 WHERE nid = 2"),
    ("several columns at once", "UPDATE node SET (nid, val) = (50, 1) WHERE nid = 2"),
    ("a FROM list matching a row twice", "UPDATE node SET nid = m.new FROM (VALUES (2, 50), (2, 60)) AS m(old, new) "
     "WHERE node.nid = m.old"),
    ("a MERGE", "MERGE INTO node USING (SELECT 2 AS old) AS s ON node.nid = s.old WHEN MATCHED THEN UPDATE SET nid = 50"),
]


@pytest.mark.parametrize("statement", [case[1] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_a_key_move_that_cannot_be_followed_is_refused_before_it_runs(model, valued, statement):
    stored = model.con.execute("SELECT * FROM node ORDER BY nid").fetchall()
    with pytest.raises(KeyMoveRefused, match="nothing was changed"):
        model.con.execute(statement)
    with pytest.raises(KeyMoveRefused, match="Run each UPDATE as a statement of its own"):
        model.con.sql("UPDATE node SET val = 1 WHERE nid = 3; UPDATE node SET nid = 50 WHERE nid = 2")
    assert model.con.execute("SELECT * FROM node ORDER BY nid").fetchall() == stored
    model.con.execute("UPDATE node SET val = 1 WHERE nid = 2")  # keys untouched: followed as before
    assert _answers(model, valued)[2] == (None, 1.0, 11.0)


def test_an_execute_of_a_prepared_key_move_is_refused_and_one_of_values_followed(model, valued):
    stored = model.con.execute("SELECT * FROM node ORDER BY nid").fetchall()
    model.con.execute("PREPARE move_key AS UPDATE node SET nid = $1 WHERE nid = $2")
    with pytest.raises(KeyMoveRefused, match="'move_key'.*nothing was changed"):
        model.con.execute("EXECUTE move_key(50, 2)")
    assert model.con.execute("SELECT * FROM node ORDER BY nid").fetchall() == stored
    model.con.execute("PREPARE set_val AS UPDATE node SET val = $1 WHERE nid = $2")
    model.con.execute("EXECUTE set_val(1, 2)")
    assert _answers(model, valued)[2] == (None, 1.0, 11.0)


def test_a_script_of_key_moves_is_followed_statement_by_statement(model, valued):
    model.con.execute("UPDATE node SET nid = 50 WHERE nid = 2; UPDATE node SET nid = 2 WHERE nid = 3; "
                      "UPDATE node SET val = 1 WHERE nid = 50")
    expected = _expected({1: (10, None, None), 50: (1, None, None), 2: (30, None, None)}, {(1, 2): 1.0, (2, 3): 1.0})
    assert _answers(model, valued) == expected
    with pytest.raises(duckdb.ConstraintException):
        model.con.execute("UPDATE node SET nid = 1 WHERE nid = 50")  # a failed move changes no record
    assert _answers(model, valued) == expected


def test_a_row_moved_onto_a_deleted_entitys_key_takes_none_of_its_stated_values(model):
    node = _build(model, False)
    # Node 3's stated big (99) is under the rule's value (60) until it goes.
    model.con.execute("INSERT INTO node (nid, val, big) VALUES (1, 10, NULL), (2, 10, NULL), (3, 30, 99)")
    assert _answers(model, node)[3][0] == 60
    # Through the relation road, which evaluates nothing between the two statements.
    model.con.sql("DELETE FROM node WHERE nid = 3")
    model.con.sql("UPDATE node SET nid = 3 WHERE nid = 2")
    assert _answers(model, node) == _expected({1: (10, None, None), 3: (10, None, None)}, {})
