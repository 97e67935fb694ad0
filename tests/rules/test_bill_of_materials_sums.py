"""Sums over a bill of materials: a gross requirement whose starting value is itself a sum of orders plus a
recursive sum of products over the links, with and without `REAL` stated, against a plain fixpoint over every path."""

import random

import pytest

from rules_support import rows
from veldra_duckdb import REAL
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer


def _gross(orders, links, parts):
    """gross(p) = its orders + sum over links a -> p of gross(a) * qty, every path adding its contribution."""
    gross = {p: 0.0 for p in parts}
    for part, n in orders:
        gross[part] += n
    order = sorted(parts)  # links go from a smaller key to a larger one: a topological order
    for p in order:
        for a, b, q in links:
            if b == p:
                gross[p] += gross[a] * q
    has_value = {p for p, _ in orders} | {b for a, b, _ in links if a in _reached(orders, links)}
    return {p: v for p, v in gross.items() if p in has_value}


def _reached(orders, links):
    reached = {p for p, _ in orders}
    grew = True
    while grew:
        grew = False
        for a, b, _ in links:
            if a in reached and b not in reached:
                reached.add(b)
                grew = True
    return reached


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("stated", [False, True], ids=["implied", "REAL stated"])
def test_gross_requirement_adds_every_path(model, seed, stated):
    rng = random.Random(seed)
    parts = list(range(1, 9))
    links = sorted({(a, b): float(rng.randrange(1, 4)) for a in parts for b in parts
                    if a < b and rng.random() < 0.25}.items())
    links = [(a, b, q) for (a, b), q in links]
    orders = [(rng.choice(parts[:4]), float(rng.randrange(1, 10))) for _ in range(5)]
    part = model.Concept("Part", identify_by={"id": Integer})
    order = model.Concept("Order", identify_by={"oid": Integer})
    order.part = model.Property(f"{order} has {Integer:part}")
    order.n = model.Property(f"{order} has {Float:n}")
    part.gross = model.Property(f"{part} has {Float:gross}")
    model.Relationship(f"{part} uses {part:comp} qty {Float:qty}")
    if stated:
        part.gross.semiring = REAL
    model.define(*[part.new(id=k) for k in parts])
    model.define(*[order.new(oid=i, part=p, n=n) for i, (p, n) in enumerate(orders)])
    for link in links:
        model.con.execute("INSERT INTO rel_part_comp_part VALUES (?, ?, ?)", list(link))
    a, b, o, q = part.ref(), part.ref(), order.ref(), Float.ref("q")
    model.where(o.part == a.id).define(a.gross(agg.sum(o.n)))
    model.where(a.comp(b, q)).define(b.gross(agg.sum(a.gross * q)))
    got = {k: v for k, v in rows(model, "SELECT id, gross FROM part") if v is not None}
    assert got == pytest.approx(_gross(orders, links, parts))


def _needs(uses):
    """needs(a, c) = the sum over every path a -> ... -> c of the product of the quantities on it."""
    needs: dict = {}
    for a in sorted({s for s, _, _ in uses}, reverse=True):
        for s, b, q in uses:
            if s != a:
                continue
            needs[(a, b)] = needs.get((a, b), 0.0) + q
            for (b2, c), q2 in list(needs.items()):
                if b2 == b:
                    needs[(a, c)] = needs.get((a, c), 0.0) + q * q2
    return needs


def _random_uses(seed):
    rng = random.Random(seed)
    return [(a, b, float(rng.randrange(1, 4))) for a in range(1, 8) for b in range(a + 1, 8) if rng.random() < 0.35]


def _parts_with_links(model, readings, table, links):
    """Parts 1-7 and the two valued links ``readings(part)`` names (the stated one first), ``links`` written into the
    stated one's ``table``."""
    part = model.Concept("Part", identify_by={"id": Integer})
    for reading in readings(part):
        model.Relationship(reading)
    model.define(*[part.new(id=k) for k in range(1, 8)])
    for link in links:
        model.con.execute(f"INSERT INTO {table} VALUES (?, ?, ?)", list(link))
    return part


@pytest.mark.parametrize("uses", [
    [(1, 3, 1.0), (1, 2, 2.0), (2, 3, 3.0)],  # part 3 used directly and through a sub-assembly
    *[_random_uses(seed) for seed in range(3)],
], ids=["shared part", "random 0", "random 1", "random 2"])
def test_quantities_through_a_bill_of_materials_add_every_path(model, uses):
    part = _parts_with_links(model, lambda part: (f"{part} uses {part:uses} qty {Float:qty}",
                                                  f"{part} needs {part:needs} total {Float:total}"),
                             "rel_part_uses_part", uses)
    a, b, c = part.ref(), part.ref(), part.ref()
    q, q2 = Float.ref("q"), Float.ref("q2")
    model.where(a.uses(c, q)).define(a.needs(c, agg.sum(q)))
    model.where(a.uses(b, q), part.needs(b, c, q2)).define(part.needs(a, c, agg.sum(q * q2)))
    got = {(s, t): v for s, t, v in rows(model, "SELECT source_id, target_id, total FROM rel_part_needs_part")}
    assert got == pytest.approx(_needs(uses))


def test_quantities_round_a_cycle_are_refused_in_words_and_write_nothing(model):
    part = model.Concept("Part", identify_by={"id": Integer})
    model.Relationship(f"{part} uses {part:uses} qty {Float:qty}")
    model.Relationship(f"{part} needs {part:needs} total {Float:total}")
    model.define(part.new(id=1), part.new(id=2))
    model.con.execute("INSERT INTO rel_part_uses_part VALUES (1, 2, 2.0), (2, 1, 3.0)")
    a, b, c = part.ref(), part.ref(), part.ref()
    q, q2 = Float.ref("q"), Float.ref("q2")
    model.where(a.uses(c, q)).define(a.needs(c, agg.sum(q)))
    model.where(a.uses(b, q), part.needs(b, c, q2)).define(part.needs(a, c, agg.sum(q * q2)))
    with pytest.raises(ValueError, match="did not converge"):
        model.flush_and_evaluate()
    assert rows(model, "SELECT * FROM rel_part_needs_part") == []


def _best_paths(links, fold, combine):
    """best(a, c) over every path a -> ... -> c: ``fold`` (max or min) of ``combine`` along the path's weights,
    enumerated path by path (the links go from a smaller key to a larger one, so there are finitely many)."""
    best: dict = {}

    def walk(start, node, value):
        for s, b, w in links:
            if s == node:
                reached = w if value is None else combine(value, w)
                key = (start, b)
                best[key] = reached if key not in best else fold(best[key], reached)
                walk(start, b, reached)

    for start in sorted({s for s, _, _ in links}):
        walk(start, start, None)
    return best


def _random_weights(seed, choices):
    rng = random.Random(seed)
    return [(a, b, rng.choice(choices)) for a in range(1, 8) for b in range(a + 1, 8) if rng.random() < 0.4]


_PROBABILITIES = [0.0, 0.25, 0.5, 0.9, 1.0]
_MINUTES = [0.0, 1.0, 2.5, 4.0]


@pytest.mark.parametrize("aggregate, links", [
    ("max", [(1, 3, 0.5), (1, 2, 0.0), (2, 3, 0.9)]),  # the path through 2 has probability 0.0, which stays a value
    ("max", [(1, 3, 0.1), (1, 2, 0.4), (2, 3, 0.9)]),  # the longer path is the more probable
    *[("max", _random_weights(seed, _PROBABILITIES)) for seed in range(3)],
    ("min", [(1, 3, 0.5), (1, 2, 0.1), (2, 3, 0.2)]),
    *[("min", _random_weights(seed, _MINUTES)) for seed in range(3)],
], ids=["max zero path", "max longer path", "max random 0", "max random 1", "max random 2", "min shorter path",
        "min random 0", "min random 1", "min random 2"])
def test_best_path_links_keep_the_best_value_of_every_path(model, aggregate, links):
    part = _parts_with_links(model, lambda part: (f"{part} feeds {part:feeds} at {Float:w}",
                                                  f"{part} reaches {part:reaches} with {Float:best}"),
                             "rel_part_feeds_part", links)
    a, b, c = part.ref(), part.ref(), part.ref()
    w, w2 = Float.ref("w"), Float.ref("w2")
    if aggregate == "max":
        fold, combine = max, lambda x, y: x * y
        model.where(a.feeds(c, w)).define(a.reaches(c, agg.max(w)))
        model.where(a.feeds(b, w), part.reaches(b, c, w2)).define(part.reaches(a, c, agg.max(w * w2)))
    else:
        fold, combine = min, lambda x, y: x + y
        model.where(a.feeds(c, w)).define(a.reaches(c, agg.min(w)))
        model.where(a.feeds(b, w), part.reaches(b, c, w2)).define(part.reaches(a, c, agg.min(w + w2)))
    got = {(s, t): v for s, t, v in rows(model, "SELECT source_id, target_id, best FROM rel_part_reaches_part")}
    assert got == pytest.approx(_best_paths(links, fold, combine))
    # a later write is followed: the link from 1 straight to 7 taken out, or added
    if any(s == 1 and t == 7 for s, t, _ in links):
        model.con.execute("DELETE FROM rel_part_feeds_part WHERE source_id = 1 AND target_id = 7")
        links = [link for link in links if link[:2] != (1, 7)]
    else:
        model.con.execute("INSERT INTO rel_part_feeds_part VALUES (1, 7, 1.0)")
        links = [*links, (1, 7, 1.0)]
    got = {(s, t): v for s, t, v in rows(model, "SELECT source_id, target_id, best FROM rel_part_reaches_part")}
    assert got == pytest.approx(_best_paths(links, fold, combine))
