"""Facts a user states into a relation or a member that rules also derive are the user's: they stay when the rules
go (removed) and when the rules' inputs change so that they derive nothing, whichever road stated them and whether
the rules had derived them already. Checked against a fresh model given only the stated facts and the rules that
remain, with views on and off.
"""

import random

import pandas as pd
import pytest

from rules_support import rows
from veldra_duckdb.types import Integer

NODES = list(range(1, 8))
TABLES = {"reach": "SELECT source_id, target_id FROM rel_node_reach_node",
          "score": "SELECT id, score FROM node",
          "link": "SELECT source_id, target_id FROM rel_node_link_node"}


def _schema(model, bridged):
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"id": Integer})
    node.link = model.Relationship(f"{node} links to {node:dst}")
    node.reach = model.Relationship(f"{node} reaches {node:far}")
    node.score = model.Property(f"{node} has {Integer:score}")
    model.define(*[node.new(id=k) for k in NODES])
    return node


def _add_rule(model, node, name):
    a, b, c = node.ref(), node.ref(), node.ref()
    if name == "reach_base":
        model.where(a.link(b)).define(a.reach(b))
    elif name == "reach_step":
        model.where(a.reach(b), b.link(c)).define(a.reach(c))
    else:
        model.where(a.link(b)).define(a.score(1))
    return model.datalog_rules[-1]


# Facts given as lookup lists, by a define of the model and by one of a query without conditions.
LIST_ROADS = {"lists": lambda model: model.define, "query_lists": lambda model: model.where().define}
ROADS = ["define", "frame", "sql", *LIST_ROADS]


def _state(model, node, road, kind, facts):
    """Write ``facts`` (pairs into reach, or node keys given score 1) by the road named."""
    if kind == "reach":
        pairs = sorted(facts)
        if road == "define":
            model.define(*[node.reach(node.lookup(id=s), node.lookup(id=t)) for s, t in pairs])
        elif road in LIST_ROADS:
            LIST_ROADS[road](model)(node.reach(node.lookup(id=[s for s, _ in pairs]),
                                               node.lookup(id=[t for _, t in pairs])))
        elif road == "frame":
            frame = model.data(pd.DataFrame({"s": [s for s, _ in pairs], "t": [t for _, t in pairs]}))
            model.define(node.reach(node.lookup(id=frame.s), node.lookup(id=frame.t)))
        else:
            model.con.executemany("INSERT INTO rel_node_reach_node VALUES (?, ?)", [list(p) for p in pairs])
    else:
        keys = sorted(facts)
        if road == "define":
            model.define(*[node.lookup(id=k).score(1) for k in keys])
        elif road in LIST_ROADS:
            LIST_ROADS[road](model)(node.lookup(id=keys).score(1))
        elif road == "frame":
            frame = model.data(pd.DataFrame({"k": keys, "v": [1] * len(keys)}))
            model.define(node.lookup(id=frame.k).score(frame.v))
        else:
            model.con.executemany("DELETE FROM node WHERE id = ?", [[k] for k in keys])
            model.con.executemany("INSERT INTO node (id, score) VALUES (?, 1)", [[k] for k in keys])


def _contents(model):
    return {name: rows(model, sql) for name, sql in TABLES.items()}


def _fresh(bridged, links, stated, rules):
    """What a new model derives given only the links, the stated facts and the rules."""
    from veldra_duckdb.model import Model

    model = Model()
    try:
        node = _schema(model, bridged)
        if len(links) > 0:
            model.con.executemany("INSERT INTO rel_node_link_node VALUES (?, ?)", [list(p) for p in sorted(links)])
        if len(stated["reach"]) > 0:
            model.con.executemany("INSERT INTO rel_node_reach_node VALUES (?, ?)",
                                  [list(p) for p in sorted(stated["reach"])])
        for k in sorted(stated["score"]):
            model.con.execute("UPDATE node SET score = 1 WHERE id = ?", [k])
        for name in rules:
            _add_rule(model, node, name)
        return _contents(model)
    finally:
        model.con.close()


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("seed", range(10))
def test_stated_facts_stay_as_rules_go_and_their_inputs_change(model, bridged, seed):
    rng = random.Random(seed)
    node = _schema(model, bridged)
    links = {tuple(rng.sample(NODES, 2)) for _ in range(7)}
    model.con.executemany("INSERT INTO rel_node_link_node VALUES (?, ?)", [list(p) for p in sorted(links)])
    rules = {name: _add_rule(model, node, name) for name in ("reach_base", "reach_step", "score")}
    derived = _contents(model)  # settled: the rules' rows are in before the user states the same facts
    stated = {"reach": set(), "score": set()}
    for kind, known in (("reach", [p for p in derived["reach"]]), ("score", [k for k, v in derived["score"] if v])):
        # Facts the rules derived already, and others; each road in turn.
        picked = set(rng.sample(known, min(2, len(known)))) if len(known) > 0 else set()
        if kind == "reach":
            picked |= {tuple(rng.sample(NODES, 2)) for _ in range(2)}
        else:
            picked |= {rng.choice(NODES)}
        road = rng.choice(ROADS)
        _state(model, node, road, kind, picked)
        stated[kind] |= picked
    steps = ["remove", "remove", "unlink", "unlink", "remove"]
    rng.shuffle(steps)
    for step in steps:
        if step == "remove" and len(rules) > 0:
            name = rng.choice(sorted(rules))
            model.remove_rule(rules.pop(name))
        elif step == "unlink" and len(links) > 0:
            gone = rng.sample(sorted(links), min(len(links), rng.randint(1, 4)))
            model.con.executemany("DELETE FROM rel_node_link_node WHERE source_id = ? AND target_id = ?",
                                  [list(p) for p in gone])
            links -= set(gone)
        got = _contents(model)
        assert got == _fresh(bridged, links, stated, sorted(rules)), (step, sorted(rules), stated)


@pytest.mark.parametrize("bridged", [False, True])
def test_a_stated_fact_the_rules_derived_too_outlives_them(model, bridged):
    node = _schema(model, bridged)
    model.define(node.link(node.lookup(id=1), node.lookup(id=2)), node.link(node.lookup(id=2), node.lookup(id=3)))
    base, step, score = (_add_rule(model, node, name) for name in ("reach_base", "reach_step", "score"))
    assert rows(model, TABLES["reach"]) == [(1, 2), (1, 3), (2, 3)]
    model.define(node.reach(node.lookup(id=1), node.lookup(id=3)), node.lookup(id=1).score(1))
    model.con.execute("INSERT INTO rel_node_reach_node VALUES (2, 3)")  # through the model: no duplicate key
    model.con.execute("DELETE FROM rel_node_link_node")  # the rules now derive nothing
    assert _contents(model) == {"reach": [(1, 3), (2, 3)], "score": [(1, 1)] + [(k, None) for k in NODES[1:]],
                                "link": []}
    for rule in (base, step, score):
        model.remove_rule(rule)
    assert _contents(model) == {"reach": [(1, 3), (2, 3)], "score": [(1, 1)] + [(k, None) for k in NODES[1:]],
                                "link": []}


def _least_costs(edges, starts):
    """Least cost to each node from the start values ``starts`` ({node: value}) along ``edges`` (networkx)."""
    import networkx as nx

    graph = nx.DiGraph()
    graph.add_weighted_edges_from(edges)
    graph.add_weighted_edges_from((0, k, v) for k, v in starts.items())  # node 0 stands for every start
    return {k: v for k, v in nx.single_source_dijkstra_path_length(graph, 0).items() if k != 0}


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_stated_values_are_facts_of_a_recursive_least_value_and_outlive_it(model, bridged, seed):
    from veldra_duckdb.std import aggregates as agg
    from veldra_duckdb.types import Float

    rng = random.Random(seed)
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"id": Integer})
    node.dist = model.Property(f"{node} has {Float:dist}")
    model.Relationship(f"{node} link {node:to} cost {Float:cost}")
    model.define(*[node.new(id=k) for k in NODES])
    edges = sorted({(s, t): float(rng.randrange(1, 5)) for s, t in (rng.sample(NODES, 2) for _ in range(10))}.items())
    edges = [(s, t, w) for (s, t), w in edges]
    model.con.executemany("INSERT INTO rel_node_to_node VALUES (?, ?, ?)", [list(e) for e in edges])
    a, b, w = node.ref(), node.ref(), Float.ref("w")
    model.where(a.id == 1).define(a.dist(0.0))
    seed_rule = model.datalog_rules[-1]
    model.where(a.to(b, w)).define(b.dist(agg.min(a.dist + w)))
    step = model.datalog_rules[-1]
    dist = "SELECT id, dist FROM node WHERE dist IS NOT NULL"
    assert dict(rows(model, dist)) == pytest.approx(_least_costs(edges, {1: 0.0}))
    stated = {k: float(rng.randrange(0, 6)) / 2 for k in rng.sample(NODES[1:], 3)}
    model.define(*[node.lookup(id=k).dist(v) for k, v in stated.items()])
    assert dict(rows(model, dist)) == pytest.approx(_least_costs(edges, {1: 0.0, **stated}))
    model.remove_rule(seed_rule)
    assert dict(rows(model, dist)) == pytest.approx(_least_costs(edges, stated))
    model.remove_rule(step)
    assert dict(rows(model, dist)) == stated


def test_a_stated_value_shows_where_the_rule_derives_none_and_comes_back_when_it_stops(model):
    node = _schema(model, False)
    model.define(node.link(node.lookup(id=1), node.lookup(id=2)), node.link(node.lookup(id=2), node.lookup(id=3)))
    a, b = node.ref(), node.ref()
    model.where(a.link(b)).define(a.score(7))
    model.define(node.lookup(id=1).score(9), node.lookup(id=4).score(5))
    # The rule's value where it derives one (a member without a semiring), the stated value elsewhere.
    assert rows(model, TABLES["score"])[:4] == [(1, 7), (2, 7), (3, None), (4, 5)]
    model.con.execute("DELETE FROM rel_node_link_node WHERE source_id = 1")
    assert rows(model, TABLES["score"])[:4] == [(1, 9), (2, 7), (3, None), (4, 5)]
    model.remove_rule(model.datalog_rules[-1])
    assert rows(model, TABLES["score"]) == [(1, 9), (2, None), (3, None), (4, 5)] + [(k, None) for k in NODES[4:]]


def test_an_entity_stated_beside_the_rule_that_makes_it_outlives_the_rule(model):
    node = _schema(model, False)
    hub = model.Concept("Hub", identify_by={"hid": Integer})
    model.define(node.link(node.lookup(id=1), node.lookup(id=2)), node.link(node.lookup(id=2), node.lookup(id=3)))
    a, b = node.ref(), node.ref()
    model.where(a.link(b)).define(hub.new(hid=a.id))
    made = model.datalog_rules[-1]
    assert rows(model, "SELECT hid FROM hub") == [(1,), (2,)]
    model.define(hub.new(hid=1), hub.new(hid=4))  # hub 1 the rule made already
    model.con.execute("DELETE FROM rel_node_link_node WHERE source_id = 2")  # the rule no longer makes hub 2
    assert rows(model, "SELECT hid FROM hub") == [(1,), (4,)]
    model.remove_rule(made)
    assert rows(model, "SELECT hid FROM hub") == [(1,), (4,)]
