"""A bill of materials kept by its two recursive sums (the quantity each part needs of every part below it, and the
gross requirement of each part) through random writes by SQL, checked after every write against a plain evaluation
written here: shared sub-assemblies, parts used both directly and through a sub-assembly, zero and missing
quantities, needs a user states for a part that uses nothing (facts the rules build on), with views kept or not."""

import random

import pytest

from bill_of_materials_model import declare_bill_of_materials, define_bill_of_materials_sums
from rules_support import rows

PARTS = range(1, 10)


def _add(left, right):
    """SQL's sum of two values that may be missing: a missing one adds nothing, two missing give none."""
    if left is None:
        return right
    return left if right is None else left + right


def _times(left, right):
    return None if left is None or right is None else left * right


def _needs(uses, stated):
    """needs(a, c): the user's stated needs, and for every path a -> ... -> c over the uses links the sum of the
    products of the quantities along it (a path with a missing quantity adds nothing; a link reached only by such paths
    is there without a total). Links go from a smaller part to a larger one."""
    below: dict = {}  # part -> {part below: total}
    for a in sorted(PARTS, reverse=True):
        found: dict = {}
        for (s, b), q in uses.items():
            if s != a:
                continue
            found[b] = _add(found[b], q) if b in found else q
            for c, total in below.get(b, {}).items():
                found[c] = _add(found[c], _times(q, total)) if c in found else _times(q, total)
        for (s, c), total in stated.items():
            if s == a:
                found[c] = total  # only stated for a part that uses nothing
        below[a] = found
    return {(a, c): total for a, found in below.items() for c, total in found.items()}


def _gross(uses, orders):
    """gross(p): its orders plus, over every link a -> p, gross(a) times the quantity; a part that no order reaches
    has none, and a product with a missing factor adds nothing."""
    gross: dict = {}
    for p in PARTS:
        value = None
        has = False
        for part, n in orders.values():
            if part == p:
                value, has = _add(value, n), True
        for (a, b), q in uses.items():
            if b == p and a in gross:
                value, has = _add(value, _times(gross[a], q)), True
        if has and value is not None:
            gross[p] = value
    return gross


def _build(model):
    part, order = declare_bill_of_materials(model)
    model.con.execute(f"INSERT INTO part (id) SELECT range FROM range(1, {max(PARTS) + 1})")
    define_bill_of_materials_sums(model, part, order)


def _quantity(rng):
    return rng.choice([None, 0.0, 1.0, 2.0, 0.5, 3.0])


def _write(model, rng, uses, orders, stated):
    """One random write by SQL, mirrored in the plain state."""
    con = model.con
    kind = rng.choice(["link", "link", "qty", "unlink", "order", "unorder", "state", "unstate"])
    if kind == "link":
        a, b = sorted(rng.sample(list(PARTS), 2))
        if (a, b) not in uses and not any(s == a for s, _ in stated):
            uses[(a, b)] = _quantity(rng)
            con.execute("INSERT INTO rel_part_uses_part VALUES (?, ?, ?)", [a, b, uses[(a, b)]])
    elif kind == "qty" and len(uses) > 0:
        key = rng.choice(sorted(uses))
        uses[key] = _quantity(rng)
        con.execute("UPDATE rel_part_uses_part SET qty = ? WHERE source_id = ? AND target_id = ?", [uses[key], *key])
    elif kind == "unlink" and len(uses) > 0:
        key = rng.choice(sorted(uses))
        del uses[key]
        con.execute("DELETE FROM rel_part_uses_part WHERE source_id = ? AND target_id = ?", list(key))
    elif kind == "order":
        oid = max(orders, default=0) + 1
        orders[oid] = (rng.choice(list(PARTS)[:5]), rng.choice([0.0, 1.0, 2.0, 5.0]))
        con.execute('INSERT INTO "order" (oid, part, n) VALUES (?, ?, ?)', [oid, *orders[oid]])
    elif kind == "unorder" and len(orders) > 0:
        oid = rng.choice(sorted(orders))
        del orders[oid]
        con.execute('DELETE FROM "order" WHERE oid = ?', [oid])
    elif kind == "state":
        leaves = [p for p in PARTS if not any(s == p for s, _ in uses) and p < max(PARTS)]
        if len(leaves) > 0:
            a = rng.choice(leaves)
            c = rng.choice([p for p in PARTS if p > a])
            if (a, c) not in stated:
                stated[(a, c)] = rng.choice([0.0, 1.0, 4.0])
                con.execute("INSERT INTO rel_part_needs_part VALUES (?, ?, ?)", [a, c, stated[(a, c)]])
    elif kind == "unstate" and len(stated) > 0:
        key = rng.choice(sorted(stated))
        del stated[key]
        con.execute("DELETE FROM rel_part_needs_part WHERE source_id = ? AND target_id = ?", list(key))


def _check(model, uses, orders, stated, step):
    got_needs = {(a, c): t for a, c, t in rows(model, "SELECT source_id, target_id, total FROM rel_part_needs_part")}
    want_needs = _needs(uses, stated)
    assert got_needs.keys() == want_needs.keys(), step
    for key, want in want_needs.items():
        assert (got_needs[key] is None) == (want is None), (step, key)
        if want is not None:
            assert got_needs[key] == pytest.approx(want), (step, key)
    got_gross = {p: g for p, g in rows(model, "SELECT id, gross FROM part") if g is not None}
    assert got_gross == pytest.approx(_gross(uses, orders)), step


@pytest.mark.parametrize("bridged", [False, True], ids=["views off", "views on"])
@pytest.mark.parametrize("seed", range(4))
def test_bill_of_materials_sums_equal_a_plain_evaluation_after_every_write(model, seed, bridged):
    rng = random.Random(seed)
    model.enable_fivm_bridge = bridged
    uses: dict = {(1, 2): 2.0, (1, 3): 1.0, (2, 3): 3.0, (3, 4): 0.0, (2, 5): None, (5, 6): 2.0}
    orders: dict = {1: (1, 2.0), 2: (2, 1.0)}
    stated: dict = {(6, 8): 4.0}  # part 6 uses nothing: its needs are the user's
    _build(model)
    model.con.executemany("INSERT INTO rel_part_uses_part VALUES (?, ?, ?)", [[*k, q] for k, q in uses.items()])
    model.con.executemany('INSERT INTO "order" (oid, part, n) VALUES (?, ?, ?)', [[k, *v] for k, v in orders.items()])
    model.con.executemany("INSERT INTO rel_part_needs_part VALUES (?, ?, ?)", [[*k, t] for k, t in stated.items()])
    _check(model, uses, orders, stated, "start")
    for step in range(10):
        _write(model, rng, uses, orders, stated)
        _check(model, uses, orders, stated, step)
