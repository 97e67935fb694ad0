"""Random programs of value rules checked after every write against a plain evaluation written here: a member given
by a define without conditions and a rule reading it, recursive least and greatest values (Integer and Float, links of
weight 0.0, a negation), a recursive sum of products from a starting sum, with views kept or not and some writes
made inside a deferred block."""

import random

import pytest

from rules_support import rows
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

PIECES = ("computed", "dist", "prob", "hops", "gross")


def _build(model, pieces, negation):
    node = model.Concept("Node", identify_by={"nid": Integer})
    edge = model.Concept("Edge", identify_by={"eid": Integer})
    edge.src = model.Property(f"{edge} has {Integer:src}")
    edge.dst = model.Property(f"{edge} has {Integer:dst}")
    edge.w = model.Property(f"{edge} has {Float:w}")
    for name, kind in (("base", Integer), ("shut", Integer), ("y0", Integer), ("big", Integer), ("dist", Float),
                       ("prob", Float), ("hops", Integer), ("gross", Float)):
        setattr(node, name, model.Property(f"{node} has {kind:{name}}"))
    a, b, e = node.ref(), node.ref(), edge.ref()
    step = [e.src == a.nid, e.dst == b.nid] + ([not_(b.shut == 1)] if negation else [])
    if "computed" in pieces:
        model.define(node.y0(node.base * 2))
        model.where(a.y0 > 3).define(a.big(a.y0 + 1))
    if "dist" in pieces:
        model.where(a.nid == 1).define(a.dist(0.0))
        model.where(*step).define(b.dist(agg.min(a.dist + e.w)))
    if "prob" in pieces:
        model.where(a.nid == 1).define(a.prob(1.0))
        model.where(*step).define(b.prob(agg.max(a.prob * e.w)))
    if "hops" in pieces:
        model.where(a.nid == 1).define(a.hops(0))
        model.where(*step).define(b.hops(agg.min(a.hops + 1)))
    if "gross" in pieces:
        model.where(a.base > 0).define(a.gross(agg.sum(a.base * 1.0)))
        model.where(e.src == a.nid, e.dst == b.nid, e.src < e.dst).define(b.gross(agg.sum(a.gross * e.w)))
    return node, edge


def _best(nodes, edges, shut, start, combine, better):
    best = {1: start} if 1 in nodes else {}
    changed = True
    while changed:
        changed = False
        for s, t, w in edges:
            if s in best and t in nodes and t not in shut and w is not None:
                value = combine(best[s], w)
                if t not in best or better(value, best[t]):
                    best[t] = value
                    changed = True
    return best


def _expected(pieces, nodes, edges, negation):
    shut = {k for k, (_, closed) in nodes.items() if closed == 1} if negation else set()
    shut.discard(1)
    out = {}
    if "computed" in pieces:
        out["y0"] = {k: base * 2 for k, (base, _) in nodes.items() if base is not None}
        out["big"] = {k: v + 1 for k, v in out["y0"].items() if v > 3}
    if "dist" in pieces:
        out["dist"] = _best(nodes, edges, shut, 0.0, lambda x, w: x + w, lambda x, y: x < y)
    if "prob" in pieces:
        out["prob"] = _best(nodes, edges, shut, 1.0, lambda x, w: x * w, lambda x, y: x > y)
    if "hops" in pieces:
        out["hops"] = _best(nodes, {(s, t, 1) for s, t, _ in edges}, shut, 0, lambda x, w: x + w,
                            lambda x, y: x < y)
    if "gross" in pieces:
        gross = {}
        for k in sorted(nodes):
            base = nodes[k][0]
            parts = [float(base)] if base is not None and base > 0 else []
            parts += [gross[s] * w for s, t, w in edges if t == k and s < t and s in gross and w is not None]
            if len(parts) > 0:
                gross[k] = sum(parts)
        out["gross"] = gross
    return out


def _got(model, members):
    return {m: {k: v for k, v in rows(model, f"SELECT nid, {m} FROM node") if v is not None} for m in members}


def _write(model, rng, node, edge, nodes, edges, next_edge):
    choice = rng.randrange(5)
    if choice == 0 or len(edges) == 0:
        s, t, w = rng.randrange(1, 8), rng.randrange(1, 8), rng.choice([0.0, 0.5, 1.0, 0.75])
        if rng.random() < 0.5:
            model.con.execute("INSERT INTO edge (eid, src, dst, w) VALUES (?, ?, ?, ?)", [next_edge, s, t, w])
        else:
            model.define(edge.new(eid=next_edge, src=s, dst=t, w=w))
        edges[next_edge] = (s, t, w)
        return next_edge + 1
    if choice == 1:
        eid = rng.choice(sorted(edges))
        model.con.execute("DELETE FROM edge WHERE eid = ?", [eid])
        del edges[eid]
    elif choice == 2:
        eid = rng.choice(sorted(edges))
        w = rng.choice([0.0, 0.25, 1.0])
        model.con.execute("UPDATE edge SET w = ? WHERE eid = ?", [w, eid])
        edges[eid] = (*edges[eid][:2], w)
    elif choice == 3:
        k = rng.randrange(1, 8)
        base = rng.choice([None, 0, 1, 2, 5])
        if k in nodes:
            model.con.execute("UPDATE node SET base = ? WHERE nid = ?", [base, k])
            nodes[k] = (base, nodes[k][1])
        else:
            model.define(node.new(nid=k, base=base))
            nodes[k] = (base, None)
    else:
        k = rng.choice(sorted(nodes))
        closed = rng.choice([None, 1])
        model.con.execute("UPDATE node SET shut = ? WHERE nid = ?", [closed, k])
        nodes[k] = (nodes[k][0], closed)
    return next_edge


@pytest.mark.parametrize("bridged", [False, True], ids=["views off", "views on"])
@pytest.mark.parametrize("seed", range(7))
def test_value_rules_equal_a_plain_evaluation_after_every_write(model, seed, bridged):
    rng = random.Random(seed)
    model.enable_fivm_bridge = bridged
    pieces = [p for p in PIECES if rng.random() < 0.6] or ["dist"]
    negation = rng.random() < 0.4
    node, edge = _build(model, pieces, negation)
    members = sorted(_expected(pieces, {}, [], negation))
    nodes = {k: (rng.choice([None, 1, 3]), None) for k in range(1, 6)}
    model.define(*[node.new(nid=k, base=base) for k, (base, _) in nodes.items()])
    edges, next_edge = {}, 0
    for step in range(7):
        if rng.random() < 0.3:
            with model.deferred_evaluation():
                for _ in range(2):
                    next_edge = _write(model, rng, node, edge, nodes, edges, next_edge)
        else:
            next_edge = _write(model, rng, node, edge, nodes, edges, next_edge)
        expected = _expected(pieces, nodes, [v for _, v in sorted(edges.items())], negation)
        got = _got(model, members)
        for member in members:
            assert got[member] == pytest.approx(expected[member]), (pieces, negation, step, member)
