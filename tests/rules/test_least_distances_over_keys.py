"""Least distances over nodes keyed by Float, Text and Date values, on 1 to 15 DuckDB threads, views off: every
reachable node gets its least distance, checked against a fixpoint computed here from the same random links."""

import datetime
import random

import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Date, Float, String

_KEYS = {
    "float": (Float, lambda i: i + 0.5),
    "text": (String, lambda i: f"k{i:03d}"),
    "date": (Date, lambda i: datetime.date(2020, 1, 1) + datetime.timedelta(days=7 * i)),
}


def _least(links, start):
    best, changed = {start: 0.0}, True
    while changed:
        changed = False
        for s, t, w in links:
            if s in best and (t not in best or best[s] + w < best[t]):
                best[t], changed = best[s] + w, True
    return best


@pytest.mark.parametrize("threads", [1, 4, 15])
@pytest.mark.parametrize("key_type", sorted(_KEYS))
def test_least_distances_reach_every_node(monkeypatch, key_type, threads):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    role, key = _KEYS[key_type]
    for seed in range(10):
        rng = random.Random(seed)
        model = Model(config={"threads": threads})
        model.enable_fivm_bridge = False
        node = model.Concept("Node", identify_by={"k": role})
        node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
        node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
        node.dist = model.Property(f"{node} has {Float:dist}")
        count = 30
        links = {(rng.randrange(count), rng.randrange(count)): float(rng.randint(0, 4)) for _ in range(60)}
        model.define(*[node.new(k=key(i)) for i in range(count)])
        model.con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [[key(s), key(t), w] for (s, t), w in links.items()])
        a, b, step = node.ref(), node.ref(), Float.ref("s")
        model.where(a.k == key(0)).define(a.dist(0.0))
        model.where(node.links(a, b), a.w(b, step)).define(b.dist(agg.min(a.dist + step)))
        expected = {key(i): d for i, d in _least([(s, t, w) for (s, t), w in links.items()], 0).items()}
        got = {k: d for k, d in model.con.execute("SELECT k, dist FROM node").fetchall() if d is not None}
        model.con.close()
        assert got == expected, (key_type, threads, seed)
