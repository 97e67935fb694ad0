"""A rule whose value is missing at a key (it reads a member the entity has no value for) derives nothing there: the
member shows the value the user stated for the key, or none, and keeps it for when the rule gives a value again or
goes. Checked on the smallest cases, then against a plain-Python evaluation of the rules after random writes, rule
removals and transactions (which may declare a rule), with the incremental views on and off.
"""

import random

import pandas as pd
import pytest

from rules_support import rows
from veldra_duckdb import JoinTable, max as vmax, where
from veldra_duckdb.types import Integer

MEMBERS = ("dbl", "top", "mark")


def _schema(model, bridged=False):
    """Nodes with an input ``w``, and members the rules below write: ``dbl`` and ``top`` also hold stated values,
    ``mark`` none."""
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} has {Integer:w}")
    for name in MEMBERS:
        setattr(node, name, model.Property(f"{node} has {Integer:{name}}"))
    node.e = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    return node


def _add_rule(model, node, name):
    a, b = node.ref(), node.ref()
    if name == "dbl":
        where(a).define(a.dbl(a.w * 2))  # missing where w is
    elif name == "top":
        where(node.e(a, b)).define(b.top(vmax(a.w)))  # missing where no source has a w
    else:
        where(a).define(a.mark(a.w + 1))  # a member no one states
    return model.datalog_rules[-1]


def _values(model, node):
    """{member: {nid: value}} as a query reads them, and as the table holds them."""
    frame = where(node).select(node.nid, node.dbl, node.top, node.mark).to_df()
    queried = {m: {} for m in MEMBERS}
    for nid, *values in frame.itertuples(index=False, name=None):
        for m, v in zip(MEMBERS, values):
            if not pd.isna(v):
                queried[m][int(nid)] = int(v)
    stored = {m: {} for m in MEMBERS}
    for nid, *values in rows(model, "SELECT nid, dbl, top, mark FROM node"):
        for m, v in zip(MEMBERS, values):
            if v is not None:
                stored[m][nid] = v
    return queried, stored


class Oracle:
    """The data as the user wrote it, and what the rules give over it."""

    def __init__(self):
        self.w = {}  # nid -> w or None
        self.stated = {"dbl": {}, "top": {}}  # member -> nid -> the stated value
        self.edges = set()
        self.rules = set()

    def snapshot(self):
        return ({**self.w}, {m: {**v} for m, v in self.stated.items()}, set(self.edges))

    def restore(self, saved):
        self.w, self.stated, self.edges = ({**saved[0]}, {m: {**v} for m, v in saved[1].items()}, set(saved[2]))

    def derived(self, member):
        if member not in self.rules:
            return {}
        if member == "dbl":
            return {k: 2 * w for k, w in self.w.items() if w is not None}
        if member == "mark":
            return {k: w + 1 for k, w in self.w.items() if w is not None}
        found = {}
        for a, b in self.edges:
            if self.w.get(a) is not None and b in self.w:
                found[b] = max(found.get(b, self.w[a]), self.w[a])
        return found

    def values(self):
        out = {}
        for m in MEMBERS:
            out[m] = {**self.stated.get(m, {}), **self.derived(m)}
        return out


CASES = [
    # (rule, nodes as (nid, w, stated dbl, stated top), links, with the rule, once it is removed)
    ("dbl", [(1, 4, 99, None), (2, None, 99, None)], [], {1: 8, 2: 99}, {1: 99, 2: 99}),
    ("dbl", [(1, None, None, None), (2, 3, None, None)], [], {2: 6}, {}),
    ("top", [(1, None, None, None), (2, None, None, 99)], [(1, 2)], {2: 99}, {2: 99}),
    ("top", [(1, 10, None, None), (2, None, None, None), (3, None, None, 5)], [(1, 3), (2, 3), (2, 1)],
     {3: 10}, {3: 5}),
    ("mark", [(1, None, None, None), (2, 1, None, None)], [], {2: 2}, {}),
]


@pytest.mark.parametrize("road", ["define", "insert"])
@pytest.mark.parametrize("rule, nodes, links, with_rule, removed", CASES)
def test_a_missing_rule_value_leaves_the_stated_one(model, road, rule, nodes, links, with_rule, removed):
    node = _schema(model)
    if road == "define":
        model.define(*[node.new(nid=k, **{f: v for f, v in (("w", w), ("dbl", d), ("top", t)) if v is not None})
                       for k, w, d, t in nodes])
    else:
        model.con.executemany("INSERT INTO node (nid, w, dbl, top) VALUES (?, ?, ?, ?)", [list(n) for n in nodes])
    if len(links) > 0:
        model.con.executemany("INSERT INTO edge VALUES (?, ?)", [list(p) for p in links])
    added = _add_rule(model, node, rule)
    queried, stored = _values(model, node)
    assert (queried[rule], stored[rule]) == (with_rule, with_rule)
    model.remove_rule(added)
    queried, stored = _values(model, node)
    assert (queried[rule], stored[rule]) == (removed, removed)


def test_the_stated_value_comes_back_when_the_rule_value_goes_missing(model):
    node = _schema(model)
    model.define(node.new(nid=1, w=4, dbl=99, top=50), node.new(nid=2, w=7))
    model.con.execute("INSERT INTO edge VALUES (2, 1)")
    rules = [_add_rule(model, node, name) for name in MEMBERS]
    assert {m: v.get(1) for m, v in _values(model, node)[0].items()} == {"dbl": 8, "top": 7, "mark": 5}
    model.con.execute("UPDATE node SET w = NULL")
    for seen in _values(model, node):
        assert {m: v.get(1) for m, v in seen.items()} == {"dbl": 99, "top": 50, "mark": None}
    model.con.execute("UPDATE node SET w = 1 WHERE nid = 2")
    assert {m: v.get(1) for m, v in _values(model, node)[0].items()} == {"dbl": 99, "top": 1, "mark": None}
    for rule in rules:
        model.remove_rule(rule)
    for seen in _values(model, node):
        assert {m: v.get(1) for m, v in seen.items()} == {"dbl": 99, "top": 50, "mark": None}


def _random_w(rng):
    return None if rng.random() < 0.4 else rng.randint(-3, 9)


def _write(model, node, oracle, rng, inside):
    """One random write of the user's, applied to the model and the oracle."""
    keys = sorted(oracle.w)
    kind = rng.choice(["add", "add", "w", "w", "w", "state", "link", "link", "unlink", "delete"])
    if kind == "add" or len(keys) == 0:
        k = max(keys, default=0) + 1
        w, d, t = _random_w(rng), rng.choice([None, None, 90 + k]), rng.choice([None, None, 70 + k])
        if rng.random() < 0.5:
            model.define(node.new(nid=k, **{f: v for f, v in (("w", w), ("dbl", d), ("top", t)) if v is not None}))
        else:
            model.con.execute("INSERT INTO node (nid, w, dbl, top) VALUES (?, ?, ?, ?)", [k, w, d, t])
        oracle.w[k] = w
        for member, value in (("dbl", d), ("top", t)):
            if value is not None:
                oracle.stated[member][k] = value
    elif kind == "w":
        k, w = rng.choice(keys), _random_w(rng)
        model.con.execute("UPDATE node SET w = ? WHERE nid = ?", [w, k])
        oracle.w[k] = w
    elif kind == "state":
        k, member, value = rng.choice(keys), rng.choice(["dbl", "top"]), rng.randint(40, 60)
        model.define(getattr(node.lookup(nid=k), member)(value))
        oracle.stated[member][k] = value
    elif kind == "link":
        pair = (rng.choice(keys), rng.choice(keys))
        if pair not in oracle.edges:
            model.con.execute("INSERT INTO edge VALUES (?, ?)", list(pair))
            oracle.edges.add(pair)
    elif kind == "unlink" and len(oracle.edges) > 0:
        pair = rng.choice(sorted(oracle.edges))
        model.con.execute("DELETE FROM edge WHERE src = ? AND dst = ?", list(pair))
        oracle.edges.discard(pair)
    elif kind == "delete" and not inside:
        k = rng.choice(keys)
        model.con.execute("DELETE FROM edge WHERE src = ? OR dst = ?", [k, k])
        model.con.execute("DELETE FROM node WHERE nid = ?", [k])
        del oracle.w[k]
        oracle.edges = {p for p in oracle.edges if k not in p}
        for held in oracle.stated.values():
            held.pop(k, None)
    return kind


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("seed", range(8))
def test_members_equal_the_rules_over_stated_values_after_random_writes(model, bridged, seed):
    rng = random.Random(seed)
    node = _schema(model, bridged)
    oracle = Oracle()
    rules = {}
    if rng.random() < 0.5:  # rules before the data, or after it
        rules = {name: _add_rule(model, node, name) for name in MEMBERS}
    for _ in range(rng.randint(3, 6)):
        _write(model, node, oracle, rng, inside=False)
    if len(rules) == 0:
        rules = {name: _add_rule(model, node, name) for name in MEMBERS}
    oracle.rules = set(rules)
    history = []
    for step in range(24):
        move = rng.random()
        if move < 0.15:
            name = rng.choice(MEMBERS)
            if name in rules:
                model.remove_rule(rules.pop(name))
                oracle.rules.discard(name)
            else:
                rules[name] = _add_rule(model, node, name)
                oracle.rules.add(name)
            history.append(f"rule {name}")
        elif move < 0.3:
            saved, rules_before = oracle.snapshot(), {**rules}
            model.con.execute("BEGIN")
            done = [_write(model, node, oracle, rng, inside=True) for _ in range(rng.randint(1, 3))]
            absent = [name for name in MEMBERS if name not in rules]
            if len(absent) > 0 and rng.random() < 0.5:  # a rule declared inside the transaction goes with it
                name = rng.choice(absent)
                rules[name] = _add_rule(model, node, name)
                oracle.rules.add(name)
                done.append(f"rule {name}")
            queried, stored = _values(model, node)
            assert queried == oracle.values() and stored == oracle.values(), (seed, history, done, "inside")
            ending = rng.choice(["COMMIT", "ROLLBACK"])
            model.con.execute(ending)
            if ending == "ROLLBACK":
                oracle.restore(saved)
                rules = rules_before
                oracle.rules = set(rules)
            history.append(f"{ending} {done}")
        else:
            history.append(_write(model, node, oracle, rng, inside=False))
        queried, stored = _values(model, node)
        assert queried == oracle.values(), (seed, history)
        assert stored == oracle.values(), (seed, history)
