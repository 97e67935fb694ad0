"""Literal starts of patterns that can match no hop, on graphs of several concepts whose keys overlap, with a
subconcept and keys that name no entity, against walks enumerated in Python: a literal key names the entities
with that key among the concepts the pattern's first steps leave from, and a walk of no hop ends at its start."""

import random
import re
from collections import Counter

import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq

# (name, pattern, the same over one letter per step, the concepts its first steps leave from)
PATTERNS = [
    ("star-s", lambda a, b, s: rpq.star(a.s), "s*", {"A"}),
    ("opt-x", lambda a, b, s: rpq.opt(s.x), "x?", {"S"}),
    ("star-r-or-x", lambda a, b, s: rpq.star(rpq.alt(a.r, s.x)), "(r|x)*", {"A", "S"}),
    ("opt-t-then-s", lambda a, b, s: rpq.opt(rpq.seq(b.t, a.s)), "(ts)?", {"B"}),
    ("star-s-then-t", lambda a, b, s: rpq.star(rpq.seq(a.s, b.t)), "(st)*", {"A"}),
    ("opt-x-or-t", lambda a, b, s: rpq.alt(rpq.opt(s.x), b.t), "x?|t", {"S", "B"}),
]
_ROOT = {"A": "A", "S": "A", "B": "B"}
# letter: (source concept, target concept, table)
_STEPS = {"r": ("A", "A", "rel_a_r_a"), "s": ("A", "B", "rel_a_s_b"), "t": ("B", "A", "rel_b_t_a"),
          "x": ("S", "B", "rel_s_x_b")}


def _world(seed):
    rng = random.Random(seed)
    keys = {"A": sorted(rng.sample(range(6), rng.randint(2, 5))), "B": sorted(rng.sample(range(6), rng.randint(2, 5)))}
    keys["S"] = sorted(rng.sample(keys["A"], rng.randint(1, len(keys["A"]))))
    edges = set()
    for letter, (source, target, _) in _STEPS.items():
        for _ in range(rng.randint(1, 4)):
            edges.add(((_ROOT[source], rng.choice(keys[source])), (_ROOT[target], rng.choice(keys[target])), letter))
    starts = sorted(rng.sample(range(8), rng.randint(1, 4)))
    return keys, sorted(edges), starts


def _expected(keys, edges, starts, regex, firsts, max_length=6):
    """(start key, end (concept, key), fewest hops) per (start node, end node) of walks matching ``regex``."""
    compiled = re.compile(regex)
    nodes = {(_ROOT[c], k) for c in firsts for k in keys[c] if k in starts}
    best = {}
    frontier = [((node,), "") for node in nodes]
    for _ in range(max_length + 1):
        following = []
        for walk, word in frontier:
            if compiled.fullmatch(word):
                pair = (walk[0], walk[-1])
                best[pair] = min(best.get(pair, len(word)), len(word))
            following.extend((walk + (d,), word + letter) for s, d, letter in edges if s == walk[-1])
        frontier = following
    return Counter((start[1], end, hops) for (start, end), hops in best.items())


def _keys(expected, concepts):
    """The rows of ``expected`` whose end is in one of ``concepts``, as (start key, end key, hops)."""
    rows = Counter()
    for (start, end, hops), times in expected.items():
        if end[0] in concepts:
            rows[start, end[1], hops] += times
    return rows


@pytest.mark.parametrize("seed", [2, 5, 9, 14])
def test_literal_starts_of_patterns_that_match_no_hop(model, seed):
    keys, edges, starts = _world(seed)
    a = model.Concept("A", identify_by={"id": vd.Integer})
    b = model.Concept("B", identify_by={"id": vd.Integer})
    s = model.Concept("S", extends=[a])
    a.r = model.Relationship(f"{a} r {a:r}")
    a.s = model.Relationship(f"{a} s {b:s}")
    b.t = model.Relationship(f"{b} t {a:t}")
    s.x = model.Relationship(f"{s} x {b:x}")
    model.define(*[a.new(id=k) for k in keys["A"]], *[b.new(id=k) for k in keys["B"]])
    model.define(*[s.new(id=k) for k in keys["S"]])
    for (_, source), (_, target), letter in edges:
        model.con.execute(f"INSERT INTO {_STEPS[letter][2]} VALUES (?, ?)", [source, target])
    # A link from a key that names no entity is no hop.
    model.con.execute("INSERT INTO rel_a_s_b VALUES (9, ?)", [keys["B"][0]])
    for name, make, regex, firsts in PATTERNS:
        expected = _expected(keys, edges, starts + [9], regex, firsts)
        pattern = make(a, b, s)
        found = model.rpq(starts + [9], pattern).paths()
        frame = model.select(found.src, found.dst, found.length).to_df()
        got = Counter((int(x), int(y), int(n)) for x, y, n in frame.itertuples(index=False))
        assert got == _keys(expected, {"A", "B"}), name
        end = b.ref("e")
        found = model.rpq(starts + [9], pattern, end=end).paths()
        frame = model.select(found.src, end.id, found.length).to_df()
        got = Counter((int(x), int(y), int(n)) for x, y, n in frame.itertuples(index=False))
        assert got == _keys(expected, {"B"}), name
        found = model.rpq(starts + [9], pattern, selector="REACHABLE").paths()
        frame = model.select(found.src, vd.count(found.dst).per(found.src)).to_df()
        counts = Counter()
        for (x, _, _), c in expected.items():
            counts[x] += c
        assert {int(x): int(n) for x, n in frame.itertuples(index=False)} == dict(counts), name
