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
