"""Rules that the engine plans for the model: the rules are registered under their names at the resync, the
engine's dependency rows name what each writes and reads, and the strata it writes alone (closures, rules reading
them) give the rows that networkx and plain fixpoints give."""

import random

import networkx as nx
import pytest

from rules_support import rows
from veldra_duckdb.compiler.datalog_program import rule_name
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.types import Integer

PLAN = "SELECT action, rules FROM vesk_evaluate_datalog_rules()"


def _graph(model, edges, nodes):
    node = model.Concept("Node", identify_by={"nid": Integer})
    for name in ("links to", "reaches", "reached by", "misses"):
        model.Relationship(f"{{Concept:Node}} {name} {{Concept:Node}}")
    model.con.execute("INSERT INTO node (nid) SELECT range FROM range(?)", [nodes])
    model.con.executemany("INSERT INTO rel_node_links_to_node VALUES (?, ?)", edges)
    return node


def _closure_rules(model, node, base_filter=None, doubling=False):
    a, b, c = node.ref(), node.ref(), node.ref()
    filters = [node.links_to(a, b)] + ([base_filter(a)] if base_filter is not None else [])
    base = model.where(*filters).define(node.reaches(a, b)).datalog_rules[-1]
    second = node.reaches(b, c) if doubling else node.links_to(b, c)
    step = model.where(node.reaches(a, b), second).define(node.reaches(a, c)).datalog_rules[-1]
    return base, step


def rows_of(pairs):
    return sorted(pairs, key=repr)


def _engine_strata(model):
    return {frozenset(names.split(",")) for action, names in model.con.execute(PLAN).fetchall() if action == "rows"}


@pytest.mark.parametrize("seed, doubling", [(3, False), (4, False), (5, True)])
def test_a_closure_the_engine_plans_matches_networkx(model, seed, doubling):
    rng = random.Random(seed)
    edges = sorted({(rng.randrange(60), rng.randrange(60)) for _ in range(90)})
    node = _graph(model, edges, 60)
    base, step = _closure_rules(model, node, doubling=doubling)
    x, y, z = node.ref(), node.ref(), node.ref()
    model.where(node.reaches(x, y)).define(node.reached_by(y, x))
    got = model.where(node.reaches(x, z)).select(x.nid, z.nid).to_df()
    closure = nx.transitive_closure(nx.DiGraph(edges), reflexive=False)
    assert sorted(map(tuple, got.itertuples(index=False))) == sorted(closure.edges())
    assert rows(model, "SELECT target_id, source_id FROM rel_node_reached_by_node") == rows_of(closure.edges())
    assert frozenset({rule_name(base), rule_name(step)}) in _engine_strata(model)


def test_a_filtered_base_and_a_negation_after_the_closure(model):
    edges = [(1, 2), (2, 3), (3, 1), (4, 5)]
    node = _graph(model, edges, 6)
    _closure_rules(model, node, base_filter=lambda a: a.nid > 1)
    a, b = node.ref(), node.ref()
    model.where(not_(node.reaches(a, b))).define(node.misses(a, b))
    model.where(node.misses(a, b)).select(a.nid).to_df()
    reached, grow = {(s, t) for s, t in edges if s > 1}, True
    while grow:
        more = {(s, t2) for s, t in reached for t1, t2 in edges if t == t1} - reached
        reached |= more
        grow = len(more) > 0
    assert rows(model, "SELECT * FROM rel_node_reaches_node") == rows_of(reached)
    expected = rows_of((s, t) for s in range(6) for t in range(6) if (s, t) not in reached)
    assert rows(model, "SELECT * FROM rel_node_misses_node") == expected


def test_the_engine_holds_every_rule_under_its_name_with_its_reads(model):
    node = _graph(model, [(0, 1)], 2)
    base, step = _closure_rules(model, node)
    a, b = node.ref(), node.ref()
    negated = model.where(not_(node.reaches(a, b))).define(node.misses(a, b)).datalog_rules[-1]
    model.where(node.misses(a, b)).select(a.nid).to_df()
    found = model.con.execute("SELECT rule_name, writes, reads FROM vesk_datalog_dependencies()").fetchall()
    assert {row for row in found if row[0] == rule_name(step)} >= {
        (rule_name(step), "Node.reaches", "Node.reaches"), (rule_name(step), "Node.reaches", "Node.links_to")}
    assert (rule_name(negated), "Node.misses", "Node.reaches") in found
    assert {row[0] for row in found} == {rule_name(base), rule_name(step), rule_name(negated)}
    model.datalog_rules.remove(negated)
    model.datalog_dirty = True
    model.where(node.reaches(a, b)).select(a.nid).to_df()
    found = model.con.execute("SELECT DISTINCT rule_name FROM vesk_datalog_dependencies()").fetchall()
    assert {row[0] for row in found} == {rule_name(base), rule_name(step)}


def test_rules_affected_by_a_new_writer_are_its_co_writers_and_the_readers_of_what_they_change(model):
    from veldra_duckdb.compiler.datalog_compiler import _affected_rule_names, _physical_relation_key

    node = _graph(model, [(0, 1), (1, 2)], 3)
    model.Relationship("{Concept:Node} pointed from {Concept:Node}")
    base, step = _closure_rules(model, node)
    a, b = node.ref(), node.ref()
    reader = model.where(node.reaches(a, b)).define(node.reached_by(b, a)).datalog_rules[-1]
    other = model.where(node.links_to(a, b)).define(node.pointed_from(b, a)).datalog_rules[-1]
    added = model.where(node.links_to(a, b), b.nid == 2).define(node.reaches(a, a)).datalog_rules[-1]
    model.where(node.reaches(a, b)).select(a.nid).to_df()
    assert _physical_relation_key(model, "Node.reaches") == "T:rel_node_reaches_node"
    assert _physical_relation_key(model, "Node.nid") == "C:node.nid"
    assert _physical_relation_key(model, "Nowhere.x") == "Nowhere.x"
    names = _affected_rule_names(model, [rule_name(added)])
    assert names == {rule_name(r) for r in (added, base, step, reader)} and rule_name(other) not in names
    assert _affected_rule_names(model, ["rule_0"]) is None  # a name the engine does not hold: it cannot tell
