"""The member dependency graph of a rule list (components in dependency order, defining rules, successors, negated
and aggregate edges), the sum of a member's stored values, and the names the rule compiler module offers."""

from types import SimpleNamespace

import networkx as nx
import pytest

from veldra_duckdb.compiler import datalog_compiler
from veldra_duckdb.compiler.datalog_compiler import compute_sccs, get_dest_table, get_relation_value_sum
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.types import Integer


class Member:
    """A stand-in member: hashed and compared by identity, like the model's members."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


def _rules(text, members):
    """Rules written "head :- body, !negated, #aggregated; ..." over the members named."""
    rules = []
    for part in text.split(";"):
        head, _, body = part.partition(":-")
        reads = set()
        for item in filter(None, (b.strip() for b in body.split(","))):
            kind = {"!": "negated", "#": "aggregate"}.get(item[0], "normal")
            reads.add((members[item.lstrip("!#")], kind))
        heads = {members[h.strip()] for h in head.split("&") if h.strip()}
        rules.append(SimpleNamespace(head_properties=heads, body_properties=reads, text=part.strip()))
    return rules


@pytest.mark.parametrize("text, order", [
    ("", []),
    ("p :- p, q", [["q"], ["p"]]),
    ("p :- q", [["q"], ["p"]]),
    ("p :- q; q :- p", [["p", "q"]]),
    ("a :- b; b :- c; c :- d", [["d"], ["c"], ["b"], ["a"]]),
    ("h1&h2 :- x, !y, #z; x :- h1", [["y"], ["z"], ["h1", "x"], ["h2"]]),
])
def test_components_come_after_what_they_read_and_match_networkx(text, order):
    members = {n: Member(n) for n in ("p", "q", "a", "b", "c", "d", "h1", "h2", "x", "y", "z")}
    rules = _rules(text, members) if text else []
    sccs, defining, adj, negated, aggregated = compute_sccs(rules)
    graph = nx.DiGraph()
    for rule in rules:
        graph.add_nodes_from(m.name for m in rule.head_properties)
        graph.add_nodes_from(m.name for m, _ in rule.body_properties)
        graph.add_edges_from((b.name, h.name) for h in rule.head_properties for b, _ in rule.body_properties)
    assert sorted(sorted(m.name for m in c) for c in sccs) == sorted(sorted(c) for c in order)
    position = {m.name: i for i, c in enumerate(sccs) for m in c}
    assert all(position[b] <= position[h] for b, h in graph.edges)
    assert {m.name: sorted(s.name for s in after) for m, after in adj.items()} == {
        n: sorted(graph.successors(n)) for n in graph.nodes}
    for member, writers in defining.items():
        assert writers == [r for r in rules if member in r.head_properties]
    assert {(b.name, h.name) for b, h in negated} == {
        (b.name, h.name) for r in rules for h in r.head_properties for b, k in r.body_properties if k == "negated"}
    assert {(b.name, h.name) for b, h in aggregated} == {
        (b.name, h.name) for r in rules for h in r.head_properties for b, k in r.body_properties if k == "aggregate"}


def test_rules_of_a_model_give_their_members_as_nodes(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    links = model.Relationship("{Concept:Node} links to {Concept:Node}")
    reaches = model.Relationship("{Concept:Node} reaches {Concept:Node}")
    misses = model.Relationship("{Concept:Node} misses {Concept:Node}")
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links_to(a, b)).define(node.reaches(a, b))
    model.where(node.reaches(a, b), node.links_to(b, c)).define(node.reaches(a, c))
    model.where(not_(node.reaches(a, b))).define(node.misses(a, b))
    sccs, defining, adj, negated, _aggregated = compute_sccs(model.datalog_rules)
    assert [len(c) for c in sccs] == [1, 1, 1]
    assert [c[0] is m for c, m in zip(sccs, (links, reaches, misses))] == [True, True, True]
    assert reaches in adj[reaches] and len(adj[misses]) == 0
    assert defining[reaches] == model.datalog_rules[:2]
    assert len(negated) == 1 and all(b is reaches and h is misses for b, h in negated)


@pytest.mark.parametrize("values, expected", [([], 0.0), ([None, None], 0.0), ([1.5, None, 2.0], 3.5), ([-1, 4], 3.0)])
def test_relation_value_sum(model, values, expected):
    node = model.Concept("Node", identify_by={"nid": Integer})
    model.Property("{Concept:Node} has {Primitive:Float:cost}")
    for i, v in enumerate(values):
        model.con.execute("INSERT INTO node VALUES (?, ?)", [i, v])
    assert get_relation_value_sum(model, node.cost.prop_obj) == expected


def test_relation_value_sum_of_a_missing_table_is_zero(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    model.Property("{Concept:Node} has {Primitive:Float:cost}")
    model.con.execute("DROP TABLE node")
    assert get_relation_value_sum(model, node.cost.prop_obj) == 0.0



@pytest.mark.parametrize("in_catalog", [True, False], ids=["concept-in-catalog", "concept-left-the-catalog"])
def test_a_members_table_is_its_concepts_or_else_the_concepts_default_table(model, in_catalog):
    node = model.Concept("Node", identify_by={"nid": Integer})
    model.Property("{Concept:Node} has {Primitive:Float:cost}")
    model.con.execute("INSERT INTO node VALUES (1, 1.5), (2, NULL), (3, 2.0)")
    cost = node.cost.prop_obj
    if not in_catalog:
        del model._concepts["Node"]
    assert get_dest_table(model, prop=cost) == "node"
    expected = model.con.execute("SELECT sum(cost) FROM node").fetchone()[0]
    assert get_relation_value_sum(model, prop=cost) == expected == 3.5


def test_the_compiler_module_offers_the_semirings_and_table_helpers():
    from veldra_duckdb.compiler import datalog_helpers, datalog_semiring

    for name in ("Semiring", "TROPICAL", "VITERBI", "SPANNING", "format_zero_value"):
        assert getattr(datalog_compiler, name) is getattr(datalog_semiring, name)
    for name in ("get_dest_table", "get_relation_value_sum"):
        assert getattr(datalog_compiler, name) is getattr(datalog_helpers, name)
