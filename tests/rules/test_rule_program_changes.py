"""What a rule-derived relation holds as rules come and go, beside stated facts, inside a caller's transaction,
and when one group of rules fails while the others succeed."""

import duckdb
import pytest

from rules_support import rows
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Integer

REACHES = "SELECT source_id, target_id FROM rel_node_reaches_node"
CHAIN = [(1, 2), (2, 3), (3, 4)]


@pytest.fixture
def chain(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    model.Relationship("{Concept:Node} links to {Concept:Node}")
    model.Relationship("{Concept:Node} reaches {Concept:Node}")
    model.Property("{Concept:Node} has {Primitive:Integer:hops}")
    model.define(*[node.new(nid=k) for k in range(1, 6)])
    model.where().define(node.links_to(node.lookup(nid=[s for s, _ in CHAIN]), node.lookup(nid=[t for _, t in CHAIN])))
    return node


def _base(model, node):
    a, b = node.ref(), node.ref()
    return model.where(node.links_to(a, b)).define(node.reaches(a, b)).datalog_rules[-1]


def _step(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    return model.where(node.reaches(a, b), node.links_to(b, c)).define(node.reaches(a, c)).datalog_rules[-1]


def _settle(model):
    model.flush_and_evaluate()


def _settled_closure(model, node):
    """The rules of `reaches`, the closure of `links_to`, evaluated."""
    _base(model, node)
    _step(model, node)
    _settle(model)


def test_a_rule_removed_changed_and_re_added_leaves_exactly_what_the_rules_derive(model, chain):
    node = chain
    base, step = _base(model, chain), _step(model, chain)
    _settle(model)
    full = [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
    assert rows(model, REACHES) == full
    model.datalog_rules.remove(step)
    model.datalog_dirty = True
    _settle(model)
    assert rows(model, REACHES) == CHAIN
    model.datalog_rules.remove(base)  # changed: the base case now only starts at node 2
    a, b = node.ref(), node.ref()
    model.where(node.links_to(a, b), a.nid > 1).define(node.reaches(a, b))
    model.datalog_rules.append(step)
    model.datalog_dirty = True
    _settle(model)
    assert rows(model, REACHES) == [(2, 3), (2, 4), (3, 4)]
    model.datalog_rules.append(base)
    model.datalog_dirty = True
    _settle(model)
    assert rows(model, REACHES) == full


def test_stated_facts_and_a_conditional_rule_share_their_relation(model, chain):
    node = chain
    model.define_facts(node.reaches(node.lookup(nid=5), node.lookup(nid=1)))
    _settled_closure(model, node)
    assert rows(model, REACHES) == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4), (5, 1), (5, 2), (5, 3), (5, 4)]


def test_new_data_is_picked_up_by_the_next_statement(model, chain):
    node = chain
    _settled_closure(model, node)
    model.where().define(node.links_to(node.lookup(nid=[4]), node.lookup(nid=[5])))
    x, y = node.ref(), node.ref()
    got = model.where(node.reaches(x, y), x.nid == 1).select(y.nid).to_df()
    assert sorted(got.iloc[:, 0]) == [2, 3, 4, 5]


@pytest.mark.parametrize("ending, expected", [
    ("COMMIT", [(1, 2), (1, 3), (1, 4), (1, 5), (2, 3), (2, 4), (2, 5), (3, 4), (3, 5), (4, 5)]),
    ("ROLLBACK", [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]),
])
def test_evaluation_inside_a_callers_transaction_joins_it(model, chain, ending, expected):
    node = chain
    _settled_closure(model, node)
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO rel_node_links_to_node VALUES (4, 5)")
    assert rows(model, REACHES)[-1] == (4, 5)  # evaluated before the read, inside the open transaction
    model.con.execute(ending)
    if ending == "ROLLBACK":
        assert ("4", "5") not in rows(model, "SELECT CAST(source_id AS VARCHAR), CAST(target_id AS VARCHAR) "
                                             "FROM rel_node_links_to_node")
        model.datalog_dirty = True
    assert rows(model, REACHES) == expected


def test_a_failing_evaluation_inside_a_callers_transaction_does_not_commit_its_work(model, chain):
    node = chain
    _settled_closure(model, node)
    a, b = node.ref(), node.ref()
    model.where(node.links_to(a, b)).define(b.hops(agg.sum(a.hops)))
    model.where(node.reaches(b, a)).define(a.hops(agg.sum(b.hops)))  # aggregation in recursion without a semiring
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO node (nid) VALUES (9)")
    with pytest.raises(ValueError, match="^Non-stratifiable Datalog program detected: aggregation"):
        model.flush_and_evaluate()
    model.con.execute("ROLLBACK")
    assert rows(model, "SELECT nid FROM node") == [(1,), (2,), (3,), (4,), (5,)]


def _overflowing_rule(model, node):
    """A rule whose evaluation DuckDB itself refuses (an Integer product past 64 bits) once any link exists."""
    a, b = node.ref(), node.ref()
    model.where(node.links_to(a, b)).define(b.hops(a.nid * 9223372036854775807))


@pytest.mark.parametrize("ending, kept", [("COMMIT", [9, 10]), ("ROLLBACK", [])])
def test_writes_inside_a_callers_transaction_survive_a_failing_evaluation(model, chain, ending, kept):
    node = chain
    _overflowing_rule(model, node)
    with pytest.warns(RuntimeWarning, match="Overflow"):
        model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO node (nid) VALUES (9)")
    model.con.execute("INSERT INTO rel_node_links_to_node VALUES (4, 9)")
    model.con.execute("INSERT INTO node (nid) VALUES (10)")
    model.con.execute(ending)
    assert sorted(nid for (nid,) in rows(model, "SELECT nid FROM node WHERE nid > 5")) == kept


def test_rules_follow_a_committed_transaction_at_the_next_read(model, chain):
    node = chain
    _settled_closure(model, node)
    model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO rel_node_links_to_node VALUES (4, 5)")
    model.con.execute("COMMIT")
    assert (4, 5) in rows(model, REACHES) and (1, 5) in rows(model, REACHES)


def test_a_query_that_aborted_the_callers_transaction_says_so(model, chain):
    node = chain
    _overflowing_rule(model, node)
    with pytest.warns(RuntimeWarning, match="Overflow"):
        model.con.execute("BEGIN TRANSACTION")
    model.con.execute("INSERT INTO node (nid) VALUES (9)")
    with pytest.raises(RuntimeError, match="Overflow(.|\n)*DuckDB aborts a transaction(.|\n)*ROLLBACK"):
        model.where(node.nid > 0).select(node.nid, node.hops).to_df()
    model.con.execute("ROLLBACK")


@pytest.mark.parametrize("mode, kept", [("collect", 4), ("skip", 2)])
def test_groups_are_tried_one_at_a_time(model, chain, mode, kept):
    node = chain
    _base(model, node)
    _step(model, node)
    a, b = node.ref(), node.ref()
    bad_one = model.where(node.links_to(a, b)).define(b.hops(agg.max(a.hops))).datalog_rules[-1]
    bad_two = model.where(node.links_to(a, b)).define(a.hops(agg.max(b.hops))).datalog_rules[-1]
    results = model.flush_and_evaluate(on_error=mode)
    by_rule = {id(r.rule): r for r in results}
    assert by_rule[id(bad_one)].ok is False and by_rule[id(bad_one)].error is by_rule[id(bad_two)].error
    assert "aggregation inside recursion cycle" in str(by_rule[id(bad_one)].error)
    assert sum(1 for r in results if r.ok) == 2 and by_rule[id(bad_one)].description == "Node.hops"
    assert rows(model, REACHES) == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
    assert len(model.datalog_rules) == kept


def test_an_added_rule_runs_with_what_it_affects_only(model, chain, monkeypatch):
    from veldra_duckdb.compiler import datalog_evaluator

    node = chain
    model.Relationship("{Concept:Node} pointed from {Concept:Node}")
    model.Relationship("{Concept:Node} reached by {Concept:Node}")
    _base(model, node)
    _step(model, node)
    a, b = node.ref(), node.ref()
    model.where(node.links_to(a, b)).define(node.pointed_from(b, a))
    _settle(model)
    evaluated = []
    original = datalog_evaluator.ProgramRun.run

    def recording(run):
        evaluated.append(sorted(p.head.table for stratum in run.strata for p in stratum.rules))
        return original(run)

    monkeypatch.setattr(datalog_evaluator.ProgramRun, "run", recording)
    model.where(node.reaches(a, b)).define(node.reached_by(b, a))  # reads the closure, writes a new relation
    _settle(model)
    assert evaluated == [["rel_node_reached_by_node"]]
    assert rows(model, "SELECT * FROM rel_node_reached_by_node") == [(2, 1), (3, 1), (3, 2), (4, 1), (4, 2), (4, 3)]
    model.where(node.links_to(a, b), b.nid == 4).define(node.reaches(a, a))  # a new writer of the closure
    _settle(model)
    assert evaluated[-1] == ["rel_node_reached_by_node"] + ["rel_node_reaches_node"] * 3
    assert rows(model, "SELECT * FROM rel_node_reached_by_node")[-1] == (4, 3)
    assert (3, 3) in rows(model, REACHES) and len(model.datalog_rules) == 5


def test_remove_rule_takes_the_rows_only_that_rule_derived(model, chain):
    base, step = _base(model, chain), _step(model, chain)
    a = chain.ref()
    model.where(a.nid < 3).define(a.hops(1))
    hops = model.datalog_rules[-1]
    assert rows(model, REACHES) == [(1, 2), (1, 3), (1, 4), (2, 3), (2, 4), (3, 4)]
    model.remove_rule(step)
    assert rows(model, REACHES) == CHAIN
    model.remove_rule(hops)
    assert rows(model, "SELECT count(hops) FROM node") == [(0,)]
    assert list(model.datalog_rules) == [base]
    with pytest.raises(ValueError, match=r"remove_rule\(\) was given .* which is not one of model .* conditional rules"):
        model.remove_rule(step)
