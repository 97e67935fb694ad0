"""Small rule programs that once went wrong, each run with the incremental-view bridge on and off against the
stratified fixpoint of `random_programs`: recursive relations whose rules read other derived relations or derived
subtypes (kept as views only when what they read keeps in step with them), and cycles through `not_exists`
(refused whichever argument the test's subject fills, and through a subtype, before anything is written)."""

import warnings

import pytest

import random_programs as rp
from random_programs import Condition, Link, Rule


def link(relation, x, y):
    return Link(relation, (x, y))


def head(relation, x, y):
    return ("link", relation, (x, y))


COPY_D0 = Rule(head("d0", "a", "b"), [link("b0", "a", "b")], [])

# (rules, stored links, writes after the first evaluation)
EVALUATED = {
    "a closure started from a derived relation": (
        [COPY_D0, Rule(head("d2", "a", "b"), [link("d0", "a", "b")], []),
         Rule(head("d2", "a", "c"), [link("d2", "a", "b"), link("b0", "b", "c")], [])],
        {"b0": [(6, 3)]}, []),
    "a closure stepping through a derived relation": (
        [COPY_D0, Rule(head("d1", "a", "b"), [link("b1", "a", "b")], []),
         Rule(head("d1", "a", "c"), [link("d0", "a", "b"), link("d1", "b", "c")], [])],
        {"b0": [(5, 4)], "b1": [(4, 2)]}, []),
    "a derived subtype read inside the recursion": (
        [Rule(head("d1", "a", "b"), [link("b1", "a", "b")], []),
         Rule(("member", "S0", "a"), [link("d1", "a", "b")], []),
         Rule(head("d1", "a", "b"), [link("b2", "a", "b")], [], {"b": "S0"}),
         Rule(head("d1", "a", "c"), [link("d1", "a", "b"), link("d1", "b", "c")], [])],
        {"b1": [(1, 2)], "b2": [(3, 1), (5, 3), (4, 6)]}, ["INSERT INTO b2 VALUES (6, 5)"]),
    "a join of derived relations, then a delete": (
        [Rule(head("d1", "a", "b"), [link("b0", "a", "b")], []),
         Rule(head("d2", "a", "b"), [link("d1", "a", "b")], []),
         Rule(head("d0", "a", "c"), [link("d2", "a", "b"), link("d1", "b", "c")], []),
         Rule(head("d0", "a", "c"), [link("d0", "a", "b"), link("d1", "b", "c")], [])],
        {"b0": [(6, 3), (3, 5), (5, 1)]}, ["DELETE FROM b0 WHERE src = 6", "INSERT INTO b0 VALUES (1, 6)"]),
    "a kept closure read by another kept closure": (
        [COPY_D0, Rule(head("d0", "a", "c"), [link("d0", "a", "b"), link("b0", "b", "c")], []),
         Rule(head("d1", "a", "b"), [link("d0", "a", "b")], []),
         Rule(head("d1", "a", "c"), [link("d1", "a", "b"), link("d0", "b", "c")], [])],
        {"b0": [(1, 2), (2, 3)]}, ["INSERT INTO b0 VALUES (3, 4)", "DELETE FROM b0 WHERE src = 1",
                                   "UPDATE b0 SET dst = 5 WHERE src = 3"]),
    "a recursion through a positive exists test": (
        [Rule(head("d0", "a", "b"), [link("b1", "a", "b")], []),
         Rule(head("d0", "a", "a"), [link("b0", "a", "b")], [Condition("some", "d0", bound="b", position=1)])],
        {"b0": [(1, 2), (2, 3), (3, 4)], "b1": [(4, 5)]}, ["DELETE FROM b1"]),
}


def _declare(model, bridged, rules, stored):
    model.enable_fivm_bridge = bridged
    schema = rp.Schema(model)
    for name, pairs in stored.items():
        for s, t in pairs:
            model.con.execute(f"INSERT INTO {name} VALUES (?, ?)", [s, t])
    for rule in rules:
        schema.add(rule)
    return schema


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("case", sorted(EVALUATED))
def test_derived_relations_hold_the_fixpoint_with_views_on_and_off(model, bridged, case):
    rules, stored, writes = EVALUATED[case]
    schema = _declare(model, bridged, rules, stored)
    for write in [None, *writes]:
        if write is not None:
            model.con.execute(write)
        model.flush_and_evaluate()
        expected = rp.fixpoint(rules, schema.stored(rp.BASE))
        assert schema.derived() == expected, write
        if write is None:
            assert any(len(rows) > 0 for rows in expected.values())


def _absent(relation, position, over=None):
    return Condition("absent", relation, bound="b", position=position, over=over)


# Each a cycle through a negation: the rules of the relation read it (or a subtype it feeds) in a not-exists test;
# with the relations the refusal names.
REFUSED = {
    "the relation itself, the subject second": (
        [Rule(head("d0", "a", "b"), [link("b0", "a", "b")], [_absent("d0", 1)])], ["d0"]),
    "the relation itself, the subject first": (
        [Rule(head("d0", "a", "b"), [link("b0", "a", "b")], [_absent("d0", 0)])], ["d0"]),
    "a subtype the relation feeds, compared with ==": (
        [Rule(("member", "S0", "a"), [link("d0", "a", "b")], []),
         Rule(head("d0", "a", "b"), [link("b0", "a", "b")], [Condition("outside", bound="b", over="S0")])],
        ["S0", "d0"]),
    "a link whose subject ranges over a subtype the relation feeds": (
        [Rule(("member", "S0", "a"), [link("d0", "a", "b")], []),
         Rule(head("d0", "a", "b"), [link("b0", "a", "b")], [_absent("b1", 1, over="S0")])], ["S0", "d0"]),
    "a relation of the same cycle, the subject second": (
        [Rule(head("d1", "a", "b"), [link("d0", "a", "b")], []),
         Rule(head("d0", "a", "b"), [link("b0", "a", "b")], [_absent("d1", 1)])], ["d1", "d0"]),
}


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("case", sorted(REFUSED))
def test_a_cycle_through_not_exists_is_refused_before_anything_is_written(model, bridged, case):
    rules, names = REFUSED[case]
    assert not rp.stratifiable(rules)
    kept = Rule(head("d2", "a", "b"), [link("b0", "a", "b")], [])  # a stratum of its own, evaluated first
    schema = _declare(model, bridged, [kept], {"b0": [(1, 2), (2, 3)], "b1": [(2, 1)]})
    model.flush_and_evaluate()
    before = schema.derived()
    for rule in rules:
        schema.add(rule)
    with pytest.raises(ValueError, match="Non-stratifiable Datalog program detected: negation inside recursion") \
            as refused:
        model.flush_and_evaluate()
    assert all(f"'{name}'" in str(refused.value) for name in names), str(refused.value)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # reading the tables settles the refused rules once more
        assert schema.derived() == before
    model.datalog_rules.clear()  # the fixture closes the model, which settles its rules
