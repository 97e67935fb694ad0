"""A link summed over paths (what a part needs of every part below it) against the plain fixpoint computed here: every
round derives every link again from the last round's links until a round changes nothing. Rules that sum a product
through the link are evaluated by rounds over the newest paths alone, which must give the same sums: shared
sub-assemblies (a diamond counts each of its paths once), a part used directly and through a sub-assembly, zero and
missing quantities, parts reached at several depths, cycles that settle and cycles that never do. Rules that are
not such a sum (the link's value added, tested, or read twice) keep the plain rounds and must agree as well."""

import math
import random

import pytest

from rules_support import rows
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Float, Integer

PARTS = range(1, 8)
ROUNDS = 100  # the plain fixpoint's budget, as the evaluation's for a stratum of links alone


def _total(values):
    """SQL's SUM: the sum of the values that are there, missing when none is."""
    present = [v for v in values if v is not None]
    return None if len(present) == 0 else sum(present)


def _times(left, right):
    return None if left is None or right is None else left * right


def _plus(left, right):
    return None if left is None or right is None else left + right


_ABSENT = object()
# How a rule's contribution over uses(a, b, q) and needs(b, c, q2) is formed (None: a row without a value; _ABSENT: no
# row); "twice" reads needs(a, b, q) and needs(b, c, q2) instead of uses(a, b, q).
SHAPES = {
    "q * q2": lambda q, q2: _times(q, q2),
    "q2 * q": lambda q, q2: _times(q2, q),
    "q2": lambda q, q2: q2,
    "q + q2": lambda q, q2: _plus(q, q2),
    "q * q2 where q2 > 1.5": lambda q, q2: _times(q, q2) if q2 is not None and q2 > 1.5 else _ABSENT,
    "twice": lambda q, q2: _times(q, q2),
}


def _plain_fixpoint(uses, shape):
    """needs after rounds that each derive every link from the last round's links, until one changes nothing; None
    when the budget runs out first."""
    links = sorted(set(uses), key=repr)  # a link written twice is one link
    step = SHAPES[shape]
    needs: dict = {}
    for _ in range(ROUNDS):
        contributions: dict = {}
        for a, c, q in links:
            contributions.setdefault((a, c), []).append(q)
        firsts = [(a, b, q) for (a, b), q in needs.items()] if shape == "twice" else links
        for a, b, q in firsts:
            for (b2, c), q2 in needs.items():
                if b2 == b:
                    value = step(q, q2)
                    if value is not _ABSENT:
                        contributions.setdefault((a, c), []).append(value)
        derived = {key: _total(values) for key, values in contributions.items()}
        if derived == needs:
            return needs
        needs = derived
    return None


def _path_sums(uses):
    """needs(a, c) = the sum over every path a -> ... -> c of the product of its quantities, path by path (the
    links must not form a cycle)."""
    links = sorted(set(uses), key=repr)
    sums: dict = {}

    def walk(start, node, product):
        for s, b, q in links:
            if s == node:
                reached = q if product is _ABSENT else _times(product, q)
                sums.setdefault((start, b), []).append(reached)
                walk(start, b, reached)

    for start in PARTS:
        walk(start, start, _ABSENT)
    return {key: _total(values) for key, values in sums.items()}


def _define(model, part, shape):
    a, b, c = part.ref(), part.ref(), part.ref()
    q, q2 = Float.ref("q"), Float.ref("q2")
    model.where(a.uses(c, q)).define(a.needs(c, agg.sum(q)))
    if shape == "twice":
        model.where(a.needs(b, q), part.needs(b, c, q2)).define(part.needs(a, c, agg.sum(q * q2)))
        return
    body = [a.uses(b, q), part.needs(b, c, q2)]
    value = {"q * q2": q * q2, "q2 * q": q2 * q, "q2": q2, "q + q2": q + q2, "q * q2 where q2 > 1.5": q * q2}[shape]
    if shape == "q * q2 where q2 > 1.5":
        body.append(q2 > 1.5)
    model.where(*body).define(part.needs(a, c, agg.sum(value)))


def _random_bill(seed):
    """Links from a smaller part to a larger one, with zero and missing quantities."""
    rng = random.Random(seed)
    return [(a, b, rng.choice([None, 0.0, 1.0, 2.0, 3.0, 0.5])) for a in PARTS for b in PARTS
            if a < b and rng.random() < 0.45]


BILLS = {
    "diamond": [(1, 2, 2.0), (1, 3, 3.0), (2, 4, 5.0), (3, 4, 7.0), (4, 5, 2.0), (4, 6, 1.0)],
    "used directly and through a sub-assembly": [(1, 3, 1.0), (1, 2, 2.0), (2, 3, 3.0), (3, 4, 2.0)],
    "two diamonds in a row": [(1, 2, 1.0), (1, 3, 1.0), (2, 4, 1.0), (3, 4, 1.0), (4, 5, 1.0), (4, 6, 1.0),
                              (5, 7, 1.0), (6, 7, 1.0)],
    "an infinite quantity": [(1, 2, math.inf), (2, 3, 2.0), (1, 3, 1.0), (3, 4, 0.5)],
    "zero and missing quantities": [(1, 2, None), (1, 3, 1.0), (2, 4, 2.0), (3, 4, 3.0), (3, 5, 0.0), (5, 6, 4.0),
                                    (2, 6, None)],
    "a part reached at several depths": [(1, 2, 2.0), (2, 3, 3.0), (3, 4, 1.0), (1, 4, 5.0), (2, 4, 0.5), (1, 3, 1.0)],
    **{f"random {seed}": _random_bill(seed) for seed in range(4)},
}
CYCLES = {
    "settles round a cycle of zero": [(1, 2, 0.0), (2, 1, 1.0), (2, 3, 2.0), (3, 4, 1.0)],
    "settles round a cycle below one": [(1, 2, 0.5), (2, 1, 0.5), (2, 3, 1.0)],
    "never settles round a cycle": [(1, 2, 2.0), (2, 3, 1.0), (3, 1, 1.0), (3, 4, 1.0)],
    "settles at infinity round a cycle": [(1, 2, math.inf), (2, 1, 0.5), (2, 3, 1.0)],
    "never settles round a loop of a part on itself": [(1, 2, 1.0), (2, 2, 1.0)],
}


def _bill(model, uses, keyless=False):
    if keyless:  # a table another program made without a key, which may hold a link twice
        model.con.execute("CREATE TABLE rel_part_uses_part (source_id BIGINT, target_id BIGINT, qty DOUBLE)")
    part = model.Concept("Part", identify_by={"id": Integer})
    model.Relationship(f"{part} uses {part:uses} qty {Float:qty}")
    model.Relationship(f"{part} needs {part:needs} total {Float:total}")
    model.define(*[part.new(id=k) for k in PARTS])
    for link in uses:
        model.con.execute("INSERT INTO rel_part_uses_part VALUES (?, ?, ?)", list(link))
    return part


def _assert_same(got, want):
    assert set(got) == set(want)
    for key, value in want.items():
        assert (got[key] is None) == (value is None), key
        if value is not None:
            assert got[key] == value or math.isclose(got[key], value, rel_tol=1e-9, abs_tol=1e-12), (key, got[key],
                                                                                                   value)


def _needs(model):
    return {(s, t): v for s, t, v in rows(model, "SELECT source_id, target_id, total FROM rel_part_needs_part")}


@pytest.mark.parametrize("shape", list(SHAPES))
@pytest.mark.parametrize("bill", list(BILLS))
def test_link_sums_agree_with_the_plain_fixpoint(model, bill, shape):
    uses = BILLS[bill]
    part = _bill(model, uses)
    _define(model, part, shape)
    want = _plain_fixpoint(uses, shape)
    if shape in ("q * q2", "q2 * q"):
        _assert_same(want, _path_sums(uses))  # the oracle itself: a sum of products over every path
    _assert_same(_needs(model), want)


@pytest.mark.parametrize("shape", ["q * q2", "q + q2"])
@pytest.mark.parametrize("cycle", list(CYCLES))
def test_link_sums_round_a_cycle_settle_or_are_refused_as_the_plain_fixpoint(model, cycle, shape):
    uses = CYCLES[cycle]
    part = _bill(model, uses)
    _define(model, part, shape)
    want = _plain_fixpoint(uses, shape)
    if want is None:
        with pytest.raises(ValueError, match="did not converge"):
            model.flush_and_evaluate()
        assert rows(model, "SELECT * FROM rel_part_needs_part") == []
        return
    _assert_same(_needs(model), want)


def test_link_sums_follow_writes_to_the_links(model):
    """A link added, one removed and a quantity changed: the sums are derived again from the links as they are."""
    uses = list(BILLS["diamond"])
    part = _bill(model, uses)
    _define(model, part, "q * q2")
    _assert_same(_needs(model), _path_sums(uses))
    writes = [
        ("INSERT INTO rel_part_uses_part VALUES (1, 4, 2.0)", uses + [(1, 4, 2.0)]),
        ("DELETE FROM rel_part_uses_part WHERE source_id = 3 AND target_id = 4", None),
        ("UPDATE rel_part_uses_part SET qty = NULL WHERE source_id = 2 AND target_id = 4", None),
    ]
    for sql, _ in writes:
        model.con.execute(sql)
        now = [tuple(r) for r in model.con.execute("SELECT source_id, target_id, qty FROM rel_part_uses_part")
               .fetchall()]
        _assert_same(_needs(model), _path_sums(now))


TWICE = {
    "written twice": [(1, 2, 2.0), (1, 2, 2.0), (2, 3, 3.0), (2, 3, 3.0), (3, 4, 1.0), (1, 3, 1.0)],
    "beside another quantity": [(1, 2, 2.0), (1, 2, 3.0), (2, 3, 1.0), (2, 3, 1.0), (3, 4, None), (3, 4, 2.0)],
}


@pytest.mark.parametrize("shape", ["q * q2", "q + q2"])
@pytest.mark.parametrize("bill", list(TWICE))
def test_a_link_written_twice_into_a_table_without_a_key_is_one_link(model, bill, shape):
    uses = TWICE[bill]
    part = _bill(model, uses, keyless=True)
    _define(model, part, shape)
    want = _plain_fixpoint(uses, shape)
    if shape == "q * q2":
        _assert_same(want, _path_sums(uses))
    _assert_same(_needs(model), want)
