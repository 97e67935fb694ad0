"""A member summed recursively (a part's gross requirement: its orders plus the sum over its users of their gross
times the line's quantity) against the plain fixpoint computed here: every round derives every value again from the
last round's values and changes those that move by more than the tolerance, until a round changes none. Rules that sum
a product through the member are evaluated by rounds over the newest contributions alone, which must give the same
values: shared sub-assemblies, a part used directly and through a sub-assembly, zero and missing quantities and
orders, contributions too small to move a value, cycles that settle and cycles that never do. Rules that are not such
a sum (the value added, tested, or read twice) keep the plain rounds and must agree as well."""

import math
import random

import pytest

from rules_support import rows
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

PARTS = range(1, 8)
ROUNDS = 100  # the evaluation's round budget for a member of these few parts
TOLERANCE = 1e-6  # how far a value must move to count as moved (the tolerance of REAL)


def _total(values):
    """SQL's SUM: the sum of the values that are there, missing when none is."""
    present = [v for v in values if v is not None]
    return None if len(present) == 0 else sum(present)


def _times(*factors):
    return None if any(f is None for f in factors) else math.prod(factors)


_ABSENT = object()
# A user's contribution over uses(a, b, q) given a's gross g (None: a row without a value; _ABSENT: no row).
SHAPES = {
    "gross * q": lambda g, q: _times(g, q),
    "q * gross": lambda g, q: _times(q, g),
    "gross + q": lambda g, q: None if q is None else g + q,
    "gross * q where gross > 2": lambda g, q: _times(g, q) if g > 2 else _ABSENT,
    "gross * gross * q": lambda g, q: _times(g, g, q),
}


def _plain_fixpoint(orders, uses, shape):
    """gross after rounds that each derive every value from the last round's, changing only those that move by more
    than the tolerance (or had none), until one changes nothing; None when the budget runs out first."""
    step = SHAPES[shape]
    gross: dict = {}
    for _ in range(ROUNDS):
        contributions: dict = {}
        for p, n in orders:
            contributions.setdefault(p, []).append(n)
        for a, b, q in sorted(set(uses), key=repr):  # a link written twice is one link
            if gross.get(a) is not None:
                value = step(gross[a], q)
                if value is not _ABSENT:
                    contributions.setdefault(b, []).append(value)
        derived = {p: _total(values) for p, values in contributions.items()}
        derived = {p: v for p, v in derived.items() if v is not None}
        changed = False
        for p, value in derived.items():
            if gross.get(p) is None or abs(gross[p] - value) > TOLERANCE:
                gross[p] = value
                changed = True
        for p in [p for p, v in gross.items() if v is not None and p not in derived]:
            gross[p] = None
            changed = True
        if not changed:
            return {p: v for p, v in gross.items() if v is not None}
    return None


def _define(model, part, order, shape):
    a, b, o, q = part.ref(), part.ref(), order.ref(), Float.ref("q")
    model.where(o.part == a.id).define(a.gross(agg.sum(o.n)))
    body = [a.uses(b, q)]
    value = {"gross * q": a.gross * q, "q * gross": q * a.gross, "gross + q": a.gross + q,
             "gross * q where gross > 2": a.gross * q, "gross * gross * q": a.gross * a.gross * q}[shape]
    if shape == "gross * q where gross > 2":
        body.append(a.gross > 2)
    model.where(*body).define(b.gross(agg.sum(value)))


def _random_bill(seed):
    """Links from a smaller part to a larger one with zero and missing quantities, and orders on a few parts (some
    missing their quantity)."""
    rng = random.Random(seed)
    uses = [(a, b, rng.choice([None, 0.0, 1.0, 2.0, 3.0, 0.5])) for a in PARTS for b in PARTS
            if a < b and rng.random() < 0.4]
    orders = [(rng.choice([1, 2, 3, 5]), rng.choice([None, 1.0, 2.0, 5.0])) for _ in range(4)]
    return orders, uses


BILLS = {
    "diamond": ([(1, 3.0)], [(1, 2, 2.0), (1, 3, 3.0), (2, 4, 5.0), (3, 4, 7.0), (4, 5, 2.0), (4, 6, 1.0)]),
    "used directly and through a sub-assembly": ([(1, 2.0), (2, 1.0)], [(1, 3, 1.0), (1, 2, 2.0), (2, 3, 3.0)]),
    "zero and missing quantities": ([(1, 1.0), (3, None), (5, 0.0)],
                                    [(1, 2, None), (1, 3, 1.0), (2, 4, 2.0), (3, 4, 3.0), (3, 5, 0.0), (5, 6, 4.0)]),
    "contributions too small to move a value": ([(1, 5.0), (2, 3.0), (3, 1.0)],
                                                [(1, 2, 1e-8), (2, 3, 1.0), (1, 3, 2.0), (3, 4, 1e-9)]),
    "an infinite quantity": ([(1, 1.0)], [(1, 2, math.inf), (2, 3, 2.0), (1, 3, 1.0), (3, 4, 0.5)]),
    "a small contribution beside a large one": ([(1, 5.0), (4, 1.0)],
                                                [(1, 2, 1.0), (2, 3, 1.0), (3, 4, 1e-8), (1, 5, 3.0), (5, 4, 1e-9)]),
    **{f"random {seed}": _random_bill(seed) for seed in range(4)},
}
CYCLES = {
    "settles round a cycle of zero": ([(1, 2.0)], [(1, 2, 0.0), (2, 1, 1.0), (2, 3, 2.0)]),
    "settles round a cycle below one": ([(1, 1.0)], [(1, 2, 0.5), (2, 1, 0.5), (2, 3, 1.0)]),
    "never settles round a cycle": ([(1, 1.0)], [(1, 2, 2.0), (2, 3, 1.0), (3, 1, 1.0)]),
    "settles at infinity round a cycle": ([(1, 1.0)], [(1, 2, math.inf), (2, 1, 0.5), (2, 3, 1.0)]),
}


def _bill(model, orders, uses, keyless=False):
    if keyless:  # a table another program made without a key, which may hold a link twice
        model.con.execute("CREATE TABLE rel_part_uses_part (source_id BIGINT, target_id BIGINT, qty DOUBLE)")
    part = model.Concept("Part", identify_by={"id": Integer})
    order = model.Concept("Order", identify_by={"oid": Integer})
    order.part = model.Property(f"{order} has {Integer:part}")
    order.n = model.Property(f"{order} has {Float:n}")
    part.gross = model.Property(f"{part} has {Float:gross}")
    model.Relationship(f"{part} uses {part:uses} qty {Float:qty}")
    model.define(*[part.new(id=k) for k in PARTS])
    for i, (p, n) in enumerate(orders):
        model.con.execute('INSERT INTO "order" (oid, part, n) VALUES (?, ?, ?)', [i, p, n])
    for link in uses:
        model.con.execute("INSERT INTO rel_part_uses_part VALUES (?, ?, ?)", list(link))
    return part, order


def _gross(model):
    return {p: g for p, g in rows(model, "SELECT id, gross FROM part") if g is not None}


def _assert_close(got, want, tolerance):
    assert set(got) == set(want)
    for key, value in want.items():
        assert got[key] == value or math.isclose(got[key], value, rel_tol=1e-12, abs_tol=tolerance), (key, got[key],
                                                                                                       value)


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("bill", list(BILLS))
def test_member_sums_agree_with_the_plain_fixpoint(model, bill, shape):
    orders, uses = BILLS[bill]
    part, order = _bill(model, orders, uses)
    _define(model, part, order, shape)
    _assert_close(_gross(model), _plain_fixpoint(orders, uses, shape), 1e-12)


@pytest.mark.parametrize("shape", ["gross * q", "gross + q"])
@pytest.mark.parametrize("cycle", list(CYCLES))
def test_member_sums_round_a_cycle_settle_or_are_refused_as_the_plain_fixpoint(model, cycle, shape):
    orders, uses = CYCLES[cycle]
    part, order = _bill(model, orders, uses)
    _define(model, part, order, shape)
    want = _plain_fixpoint(orders, uses, shape)
    if want is None:
        with pytest.raises(ValueError, match="did not converge"):
            model.flush_and_evaluate()
        assert rows(model, "SELECT id FROM part WHERE gross IS NOT NULL") == []
        return
    _assert_close(_gross(model), want, 10 * TOLERANCE)  # a settled cycle's values are its limit within about that


@pytest.mark.parametrize("shape", ["gross * q", "gross + q"])
def test_a_link_written_twice_into_a_table_without_a_key_is_one_link(model, shape):
    orders = [(1, 2.0), (2, 1.0)]
    uses = [(1, 2, 2.0), (1, 2, 2.0), (1, 2, 3.0), (2, 3, 1.0), (2, 3, 1.0), (3, 4, None), (3, 4, 2.0), (1, 4, 1.0)]
    part, order = _bill(model, orders, uses, keyless=True)
    _define(model, part, order, shape)
    _assert_close(_gross(model), _plain_fixpoint(orders, uses, shape), 1e-12)
