"""Rule rows that cannot be stored as derived refuse the evaluation and write nothing: two rules (or two derivations)
giving one entity's member, one link's value field or one created entity's fields different values, a fraction for an
integer member, and entity creation that never settles. A member that carries a semiring folds its rules' values by
it. Relationships that carry a value are written under their own columns. Compared with plain-Python evaluations of
the same rules on random data."""

import random
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from rules_support import rows
from veldra_duckdb.compiler.datalog_semiring import TROPICAL
from veldra_duckdb.types import Float, Integer

TWO_VALUES = r"^Rules derive two values of 'Item\.{member}' for the entity with key {key}: {first} and {second}\."


def _items(model, bases):
    item = model.Concept("Item", identify_by={"id": Integer})
    model.Property("{Concept:Item} has {Primitive:Float:base}")
    model.Property("{Concept:Item} has {Primitive:Float:price}")
    model.Property("{Concept:Item} has {Primitive:String:tier}")
    model.Property("{Concept:Item} has {Primitive:Integer:half}")
    model.define(*[item.new(id=k, base=b) for k, b in bases.items()])
    return item


def _conditional_prices(model, item, rules):
    """Each rule (cutoff, scale, shift) sets price = base * scale + shift for the items whose base exceeds cutoff."""
    for cutoff, scale, shift in rules:
        i = item.ref()
        model.where(i.base > cutoff).define(i.price(i.base * scale + shift))


def _expected_prices(bases, rules):
    """{id: the one price}, or the first (id, two prices) where the rules disagree."""
    prices = {}
    for key in sorted(bases):
        values = sorted({bases[key] * scale + shift for cutoff, scale, shift in rules if bases[key] > cutoff})
        if len(values) > 1:
            return key, values[:2]
        if len(values) == 1:
            prices[key] = values[0]
    return prices


@pytest.mark.parametrize("seed", range(8))
def test_random_rules_on_one_member_store_the_agreed_value_or_refuse_with_the_key(model, seed):
    rng = random.Random(seed)
    bases = {k: float(rng.randrange(1, 6)) for k in range(1, 7)}
    rules = [(float(rng.randrange(0, 6)), float(rng.choice([1, 2])), float(rng.choice([0, 1, 2])))
             for _ in range(rng.randrange(1, 4))]
    item = _items(model, bases)
    _conditional_prices(model, item, rules)
    expected = _expected_prices(bases, rules)
    if isinstance(expected, dict):
        model.flush_and_evaluate()
        assert dict(rows(model, "SELECT id, price FROM item WHERE price IS NOT NULL")) == expected
        return
    key, (first, second) = expected
    with pytest.raises(ValueError, match=TWO_VALUES.format(member="price", key=key, first=first, second=second)):
        model.flush_and_evaluate()
    assert rows(model, "SELECT count(*) FROM item WHERE price IS NOT NULL") == [(0,)]


def test_two_rules_giving_one_entity_two_values_refuse_and_keep_the_earlier_values(model):
    item = _items(model, {1: 3.0, 2: 5.0})
    i = item.ref()
    model.where(i.base > 4).define(i.tier("dear"))
    model.flush_and_evaluate()
    assert rows(model, "SELECT id, tier FROM item") == [(1, None), (2, "dear")]
    model.where(i.base > 1).define(i.tier("cheap"))
    with pytest.raises(ValueError, match=TWO_VALUES.format(member="tier", key=2, first="'cheap'", second="'dear'")):
        model.flush_and_evaluate()
    assert rows(model, "SELECT id, tier FROM item") == [(1, None), (2, "dear")]
    with pytest.raises((RuntimeError, ValueError), match="two values of 'Item.tier'"):
        model.where(i).select(i.id, i.tier).to_df()


def test_a_member_with_a_semiring_folds_the_values_of_rules_that_do_not_recurse(model):
    item = _items(model, {1: 3.0, 2: 5.0, 3: 0.5})
    item.price.semiring = TROPICAL
    i = item.ref()
    model.where(i.base > 1).define(i.price(2 * i.base))
    model.where(i.base > 0).define(i.price(i.base + 1))
    model.flush_and_evaluate()
    assert rows(model, "SELECT id, price FROM item") == [(1, 4.0), (2, 6.0), (3, 1.5)]


@pytest.mark.parametrize("expression, refused", [
    (lambda i: i.base / 2, "2.5"),
    (lambda i: (i.base + 2) / 2, "3.5"),
    (lambda i: i.base * 2, None),
])
def test_a_fraction_for_an_integer_member_refuses_the_rule_instead_of_rounding(model, expression, refused):
    item = _items(model, {1: 4.0, 2: 5.0, 4: 6.0})
    i = item.ref()
    model.where(i).define(i.half(expression(i)))
    if refused is None:
        model.flush_and_evaluate()
        assert rows(model, "SELECT id, half FROM item") == [(1, 8), (2, 10), (4, 12)]
        return
    with pytest.raises(ValueError, match=rf"gives Item\.half the value {refused}, which is not a whole number"):
        model.flush_and_evaluate()
    assert rows(model, "SELECT count(half) FROM item") == [(0,)]


def _parts(model, uses):
    part = model.Concept("Part", identify_by={"id": Integer})
    model.Relationship(f"{part} uses {part:uses} qty {Float:qty}")
    model.Relationship(f"{part} needs {part:needs} total {Float:total}")
    model.define(*[part.new(id=k) for k in sorted({n for s, t, _ in uses for n in (s, t)})])
    model.con.executemany("INSERT INTO rel_part_uses_part VALUES (?, ?, ?)", uses)
    return part


def _total_needs(uses):
    """Plain fixpoint of needs(a, c, q) <- uses(a, c, q); needs(a, c, q1 * q2) <- uses(a, b, q1), needs(b, c, q2),
    over a graph with one path between any two parts."""
    needs = {(s, t): q for s, t, q in uses}
    changed = True
    while changed:
        changed = False
        for s, b, q1 in uses:
            for (b2, c), q2 in list(needs.items()):
                if b2 == b and (s, c) not in needs:
                    needs[(s, c)] = q1 * q2
                    changed = True
    return sorted((s, t, q) for (s, t), q in needs.items())


@pytest.mark.parametrize("seed", range(4))
def test_a_relationship_carrying_a_value_is_derived_into_its_own_columns(model, seed):
    rng = random.Random(seed)
    tree = [(rng.randrange(k), k, float(rng.randrange(1, 4))) for k in range(1, 9)]  # one path between two parts
    part = _parts(model, tree)
    a, b, c = part.ref(), part.ref(), part.ref()
    q, q2 = Float.ref("q"), Float.ref("q2")
    model.where(a.uses(c, q)).define(a.needs(c, q))
    model.where(a.uses(b, q), part.needs(b, c, q2)).define(part.needs(a, c, q * q2))
    assert rows(model, "SELECT source_id, target_id, total FROM rel_part_needs_part") == _total_needs(tree)
    got = model.where(a.needs(c, q)).select(a.id, c.id, q).to_df()
    assert sorted(map(tuple, got.itertuples(index=False))) == _total_needs(tree)
    model.con.execute("UPDATE rel_part_uses_part SET qty = qty + 1")
    tree = [(s, t, w + 1) for s, t, w in tree]
    assert rows(model, "SELECT source_id, target_id, total FROM rel_part_needs_part") == _total_needs(tree)


def test_two_paths_giving_one_link_two_values_refuse_and_later_queries_still_run(model):
    part = _parts(model, [(1, 2, 3.0), (2, 3, 4.0), (1, 3, 1.0)])
    a, b, c = part.ref(), part.ref(), part.ref()
    q, q2 = Float.ref("q"), Float.ref("q2")
    model.where(a.uses(c, q)).define(a.needs(c, q))
    model.where(a.uses(b, q), part.needs(b, c, q2)).define(part.needs(a, c, q * q2))
    with pytest.raises(ValueError, match=r"two versions of the link with key 1, 3 in 'rel_part_needs_part' that "
                                         r"differ in total: 1\.0 and 12\.0"):
        model.flush_and_evaluate()
    assert rows(model, "SELECT count(*) FROM rel_part_needs_part") == [(0,)]
    model.con.execute("DELETE FROM rel_part_uses_part WHERE source_id = 1 AND target_id = 3")
    assert rows(model, "SELECT * FROM rel_part_needs_part") == [(1, 2, 3.0), (1, 3, 12.0), (2, 3, 4.0)]


def test_a_head_naming_a_column_its_table_lacks_is_refused_when_declared(model):
    part = _parts(model, [(1, 2, 3.0)])
    model.con.execute("ALTER TABLE rel_part_needs_part DROP COLUMN total")
    a, c = part.ref(), part.ref()
    q = Float.ref("q")
    with pytest.raises(NotImplementedError, match=r"cannot derive 'needs': its table 'rel_part_needs_part' has no "
                                                  r"column 'total'"):
        model.where(a.uses(c, q)).define(a.needs(c, q))
    assert len(model.datalog_rules) == 0
    assert model.where(a.uses(c, q)).select(a.id, c.id, q).to_df().values.tolist() == [[1, 2, 3.0]]


def test_entities_created_within_a_bound_are_all_created(model):
    num = model.Concept("Num", identify_by={"v": Integer})
    model.define(num.new(v=0))
    n = num.ref()
    model.where(n, n.v < 250).define(num.new(v=n.v + 1))
    assert model.con.execute("SELECT v FROM num ORDER BY v").fetchall() == [(v,) for v in range(251)]


_UNBOUNDED = textwrap.dedent("""
    import resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (4 * 1024 ** 3, 4 * 1024 ** 3))
    from veldra_duckdb.model import Model
    from veldra_duckdb.types import Integer
    model = Model(config={"threads": 2})
    num = model.Concept("Num", identify_by={"v": Integer})
    model.define(num.new(v=0))
    n = num.ref()
    for step in sys.argv[1].split(","):
        model.where(n).define(num.new(v=n.v * int(step[0]) + int(step[1])))
    try:
        model.flush_and_evaluate()
    except ValueError as exc:
        print("REFUSED", exc)
    print("ROWS", model.con.execute("SELECT count(*) FROM num").fetchone()[0])
""")


@pytest.mark.parametrize("steps, reason", [
    ("11", r"still added rows after 1000 rounds and 1000 new rows"),  # v + 1: one more entity each round
    ("21,22", r"new rows \(at most 1000 rounds and 1000000 rows\)"),  # 2v + 1 and 2v + 2: twice as many each round
])
def test_entity_creation_without_a_bound_is_refused_under_a_memory_cap(steps, reason):
    root = Path(__file__).resolve().parents[2]
    done = subprocess.run([sys.executable, "-c", _UNBOUNDED, steps], capture_output=True, text=True, timeout=600,
                          env={"PYTHONPATH": str(root / "src"), "PATH": "/usr/bin:/bin"}, cwd=root)
    assert done.returncode == 0, done.stderr[-2000:]
    # the rules as written, the first one in full
    assert "REFUSED Recursive rules creating entities in 'num' (rules: where(Num).define(Num.new(v=(Num.v * " \
        f"{steps[0]}) + {steps[1]})" in done.stdout, done.stdout
    assert "rule_" not in done.stdout
    assert re.search(reason, done.stdout) is not None, done.stdout
    assert "nothing was written" in done.stdout
    assert done.stdout.strip().endswith("ROWS 1")
