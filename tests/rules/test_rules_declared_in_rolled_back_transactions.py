"""A conditional rule declared inside a transaction of the model's connection goes with it: a ROLLBACK (by SQL or by
the connection's rollback()) takes the rule out of the model, with the rows it derived, while the rules declared
before stay and derive as before; a COMMIT keeps it. A rule removed inside such a transaction comes back with its
ROLLBACK, in its place among the rules, and derives its rows again. Checked against what the kept rules give, with the
incremental views on and off."""

import pandas as pd
import pytest

from rules_support import rows
from veldra_duckdb import JoinTable, where
from veldra_duckdb.types import Integer

LINKS = [(1, 2), (2, 3), (3, 4)]


def _schema(model, bridged):
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.w = model.Property(f"{node} has {Integer:w}")
    node.dbl = model.Property(f"{node} has {Integer:dbl}")
    node.e = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.r = model.Relationship(f"{node} reaches {node:far}")
    model.define(node.new(nid=1, w=4, dbl=99), node.new(nid=2, w=5), node.new(nid=3), node.new(nid=4, dbl=7))
    model.con.executemany("INSERT INTO edge VALUES (?, ?)", [list(p) for p in LINKS])
    return node


def _base(model, node):
    a, b = node.ref(), node.ref()
    where(node.e(a, b)).define(node.r(a, b))


def _step(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    where(node.r(a, b), node.e(b, c)).define(node.r(a, c))


def _doubled(model, node):
    a = node.ref()
    where(a).define(a.dbl(a.w * 2))


def _contents(model, node):
    x, y = node.ref(), node.ref()
    reached = set(where(node.r(x, y)).select(x.nid, y.nid).to_df().itertuples(index=False, name=None))
    doubled = {int(k): (None if pd.isna(v) else int(v))
               for k, v in where(node).select(node.nid, node.dbl).to_df().itertuples(index=False, name=None)}
    return {"reached": reached, "stored reached": set(rows(model, "SELECT * FROM rel_node_r_node")),
            "doubled": doubled, "stored doubled": dict(rows(model, "SELECT nid, dbl FROM node"))}


def _expected(rules):
    reached = set(LINKS)
    if "step" in rules:
        reached = {(a, d) for a in range(1, 5) for d in range(a + 1, 5)}
    doubled = {1: 8, 2: 10, 3: None, 4: 7} if "doubled" in rules else {1: 99, 2: None, 3: None, 4: 7}
    return {"reached": reached, "stored reached": reached, "doubled": doubled, "stored doubled": doubled}


DECLARE = {"step": _step, "doubled": _doubled}
ENDINGS = {"ROLLBACK": lambda con: con.execute("ROLLBACK"), "rollback()": lambda con: con.rollback(),
           "COMMIT": lambda con: con.execute("COMMIT")}


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("declared", [["step"], ["doubled"], ["step", "doubled"]])
def test_a_rule_declared_in_a_transaction_goes_with_its_rollback(model, bridged, ending, declared):
    node = _schema(model, bridged)
    _base(model, node)
    assert _contents(model, node) == _expected({"base"})
    held = len(model.datalog_rules)
    model.con.execute("BEGIN")
    for name in declared:
        DECLARE[name](model, node)
    assert _contents(model, node) == _expected({"base", *declared})  # settled inside the transaction
    ENDINGS[ending](model.con)
    kept = {"base", *declared} if ending == "COMMIT" else {"base"}
    assert len(model.datalog_rules) == held + len(kept) - 1
    assert _contents(model, node) == _expected(kept)
    model.con.execute("INSERT INTO edge VALUES (4, 1)")  # the kept rules go on deriving after a write
    after = _expected(kept)
    after["reached"] = set(LINKS) | {(4, 1)} if "step" not in kept else {(a, b) for a in range(1, 5)
                                                                          for b in range(1, 5)}
    after["stored reached"] = after["reached"]
    assert _contents(model, node) == after


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("removed", [["step"], ["doubled"], ["step", "doubled"]])
def test_a_rule_removed_in_a_transaction_comes_back_with_its_rollback(model, bridged, ending, removed):
    node = _schema(model, bridged)
    _base(model, node)
    declared = {}
    for name in ("step", "doubled"):
        DECLARE[name](model, node)
        declared[name] = model.datalog_rules[-1]
    order = list(model.datalog_rules)
    assert _contents(model, node) == _expected({"base", "step", "doubled"})
    model.con.execute("BEGIN")
    for name in removed:
        model.remove_rule(declared[name])
    kept_inside = {"base", "step", "doubled"} - set(removed)
    assert _contents(model, node) == _expected(kept_inside)  # gone inside the transaction, with its rows
    ENDINGS[ending](model.con)
    kept = kept_inside if ending == "COMMIT" else {"base", "step", "doubled"}
    if ending != "COMMIT":
        assert [id(rule) for rule in model.datalog_rules] == [id(rule) for rule in order]
    assert _contents(model, node) == _expected(kept)
    model.con.execute("INSERT INTO edge VALUES (4, 1)")  # the rules held after it derive from later writes
    after = _expected(kept)
    after["reached"] = set(LINKS) | {(4, 1)} if "step" not in kept else {(a, b) for a in range(1, 5)
                                                                          for b in range(1, 5)}
    after["stored reached"] = after["reached"]
    assert _contents(model, node) == after


def test_a_rule_declared_and_removed_in_a_rolled_back_transaction_stays_out(model):
    node = _schema(model, False)
    _base(model, node)
    model.con.execute("BEGIN")
    _step(model, node)
    model.remove_rule(model.datalog_rules[-1])
    model.con.execute("ROLLBACK")
    assert len(model.datalog_rules) == 1
    assert _contents(model, node) == _expected({"base"})
