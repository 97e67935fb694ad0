"""Walks over graphs of several concepts (overlapping keys, keys of different types, one member name on two
concepts, links to entities that do not exist, self-loops) against every walk over (concept, key) nodes
enumerated in Python and matched by Python's own regex."""

import random
import re

import numpy as np
import pandas as pd
import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq

from capped_child import run_capped

# One letter per label; Person.located_in and Company.located_in share the label "located_in".
_LETTERS = {"knows": "k", "works_at": "w", "owns": "o", "located_in": "l", "boss": "b"}


def _enumerated(edges, starts, regex, max_length=7):
    """(start key, end node, fewest hops) of every walk from ``starts`` whose labels ``regex`` matches: walks go
    over (concept, key) nodes, a hop only from the node its edge leaves."""
    compiled = re.compile(regex)
    best = {}
    frontier = [((start,), "") for start in starts]
    for _ in range(max_length + 1):
        following = []
        for nodes, word in frontier:
            if compiled.fullmatch(word):
                key = (nodes[0][1], nodes[-1])
                best[key] = min(best.get(key, len(word)), len(word))
            following.extend((nodes + (d,), word + _LETTERS[label]) for s, d, label in edges if s == nodes[-1])
        frontier = following
    return {(s, e, hops) for (s, e), hops in best.items()}


def _python_regex(pattern):
    text = pattern.to_regex_string()
    for label, letter in _LETTERS.items():
        text = text.replace(f"`{label}`", letter)
    return text.replace(" . ", "")


def _graph(seed, person_keys):
    """A random graph: people, companies (integer keys 0..4) and cities, with self-loops and links to entities
    that do not exist; returns (people, companies, cities, entity edges, dangling links)."""
    rng = random.Random(seed)
    people, companies, cities = person_keys, list(range(5)), ["rome", "oslo", "kyiv"]
    kinds = {"knows": ("Person", people, "Person", people), "works_at": ("Person", people, "Company", companies),
             "owns": ("Company", companies, "Company", companies), "p_located_in": ("Person", people, "City", cities),
             "c_located_in": ("Company", companies, "City", cities)}
    edges = set()
    for label, (sc, sk, dc, dk) in kinds.items():
        for _ in range(4):
            edges.add(((sc, rng.choice(sk)), (dc, rng.choice(dk)), label.split("_", 1)[-1] if "located" in label
                       else label))
    edges.add((("Person", people[0]), ("Person", people[0]), "knows"))
    edges.add((("Company", 0), ("Company", 0), "owns"))
    dangling = [("knows", people[1], "ghost" if isinstance(people[0], str) else 99), ("owns", 99, 1)]
    return people, companies, cities, sorted(edges, key=repr), dangling


def _load(model, seed, person_type):
    person_keys = ["ann", "bob", "cy", "dee", "eve"] if person_type is vd.String else list(range(5))
    people, companies, cities, edges, dangling = _graph(seed, person_keys)
    person = model.Concept("Person", identify_by={"id": person_type})
    company = model.Concept("Company", identify_by={"id": vd.Integer})
    city = model.Concept("City", identify_by={"name": vd.String})
    person.knows = model.Relationship(f"{person} knows {person:knows}")
    person.works_at = model.Relationship(f"{person} works at {company:works_at}")
    company.owns = model.Relationship(f"{company} owns {company:owns}")
    person.located_in = model.Relationship(f"{person} is located in {city:located_in}")
    company.located_in = model.Relationship(f"{company} is located in {city:located_in}")
    model.define(*[person.new(id=k) for k in people], *[company.new(id=k) for k in companies],
                 *[city.new(name=k) for k in cities])
    tables = {("Person", "knows"): "rel_person_knows_person", ("Person", "works_at"): "rel_person_works_at_company",
              ("Company", "owns"): "rel_company_owns_company",
              ("Person", "located_in"): "rel_person_located_in_city",
              ("Company", "located_in"): "rel_company_located_in_city"}
    for (sc, s), (_, d), label in edges:
        model.con.execute(f"INSERT INTO {tables[sc, label]} VALUES (?, ?)", [s, d])
    for label, s, d in dangling:
        table = tables["Person" if label == "knows" else "Company", label]
        model.con.execute(f"INSERT INTO {table} VALUES (?, ?)", [s, d])
    # A person deleted by SQL leaves its links behind: no walk passes through it any more.
    gone = people[-1]
    model.con.execute("DELETE FROM person WHERE id = ?", [gone])
    edges = [edge for edge in edges if ("Person", gone) not in (edge[0], edge[1])]
    return person, company, edges, [p for p in people if p != gone]


PATTERNS = {
    "works-at-then-owns": lambda p, c: p.works_at >> rpq.star(c.owns),
    "owns-from-people": lambda p, c: rpq.plus(c.owns),
    "works-at-repeated": lambda p, c: rpq.repeat(p.works_at, 1, 3),
    "shared-member-name": lambda p, c: rpq.opt(p.works_at) >> rpq.alt(p.located_in, c.located_in),
    "knows-then-works-at": lambda p, c: rpq.plus(p.knows) >> p.works_at >> c.owns,
    "anything": lambda p, c: rpq.star(rpq.alt(p.knows, p.works_at, c.owns, p.located_in, c.located_in)),
}


@pytest.mark.parametrize("person_type", [vd.Integer, vd.String], ids=["overlapping-keys", "mixed-key-types"])
@pytest.mark.parametrize("seed", [3, 11])
def test_walks_over_several_concepts_match_enumerated_walks(model, seed, person_type):
    person, company, edges, people = _load(model, seed, person_type)
    for name, make in PATTERNS.items():
        pattern = make(person, company)
        expected = _enumerated(edges, [("Person", k) for k in people], _python_regex(pattern))
        found = model.rpq(person, pattern).paths()
        frame = model.select(found.src, found.dst, found.length).to_df()
        got = {(str(s), str(d), int(n)) for s, d, n in frame.itertuples(index=False)}
        assert got == {(str(s), str(d[1]), n) for s, d, n in expected}, name


@pytest.mark.parametrize("person_type", [vd.Integer, vd.String], ids=["overlapping-keys", "mixed-key-types"])
def test_a_walk_end_bound_to_a_concept_is_an_entity_of_that_concept(model, person_type):
    person, company, edges, people = _load(model, 5, person_type)
    end = company.ref("e")
    pattern = rpq.star(rpq.alt(person.knows, person.works_at, company.owns))
    found = model.rpq(person, pattern, end=end).paths()
    frame = model.select(found.src, end.id, found.length).to_df()
    expected = _enumerated(edges, [("Person", k) for k in people], _python_regex(pattern))
    got = {(str(s), str(d), int(n)) for s, d, n in frame.itertuples(index=False)}
    # Every end is a company: no person whose key equals a company's is taken for it.
    assert got == {(str(s), str(d[1]), n) for s, d, n in expected if d[0] == "Company"}
    assert len(got) > 0


def test_path_traversals_cross_one_relationship_between_concepts(model):
    person, company, edges, people = _load(model, 7, vd.String)
    u, v = person.ref("u"), company.ref("v")
    p = model.path(u, person.works_at.repeat(1, 3), v).all_paths()
    frame = model.select(p.path_id, p.length, u.id, v.id).to_df()
    assert set(frame["length"]) <= {1}
    assert {(s, d) for _, _, s, d in frame.itertuples(index=False)} == {
        (s[1], d[1]) for s, d, label in edges if label == "works_at"}
    w, x = person.ref("w"), person.ref("x")
    q = model.path(w, person.knows.repeat(1, 2), x).all_paths()
    walks = model.select(q.path_id, q.length, w.id, x.id).to_df()
    knows = [(s[1], d[1]) for s, d, label in edges if label == "knows"]
    two = {(a, c) for a, b in knows for b2, c in knows if b == b2}
    assert {(s, d, int(n)) for _, n, s, d in walks.itertuples(index=False)} == (
        {(s, d, 1) for s, d in knows} | {(s, d, 2) for s, d in two})


def test_starts_of_every_kind_the_library_accepts(model):
    person, company, edges, people = _load(model, 3, vd.Integer)
    person.boss = model.Property(f"{person} has boss {person:boss}")
    model.define(person.new(id=0, boss=person.lookup(id=1)))

    def ends(start, pattern):
        found = model.rpq(start, pattern).paths()
        return sorted(map(tuple, model.select(found.src, found.dst).to_df().itertuples(index=False)))

    step = company.owns
    expected = _firsts(edges, (0, 2))
    assert ends([0, 2], rpq.plus(step)) == expected
    assert ends([0.0, 2.0], rpq.plus(step)) == expected
    assert ends([np.int64(0), np.int64(2)], rpq.plus(step)) == expected
    assert ends(pd.Series([0.0, None, 2.0]), rpq.plus(step)) == expected
    assert ends(0, person.boss) == [(0, 1)]
    assert ends(0, rpq.seq(person.boss, person.works_at)) == sorted(
        (0, d[1]) for s, d, label in edges if label == "works_at" and s == ("Person", 1))


def _firsts(edges, starts):
    """(start, end) of every walk of one or more owns hops from a company among ``starts``."""
    owns = {(s[1], d[1]) for s, d, label in edges if label == "owns"}
    found = set()
    for start in starts:
        seen, frontier = set(), {start}
        while frontier:
            frontier = {d for s, d in owns if s in frontier} - seen
            seen |= frontier
        found |= {(start, end) for end in seen}
    return sorted(found)


def _selected(model, start, pattern, selector, restrictor="WALK"):
    found = model.rpq(start, pattern, selector=selector, restrictor=restrictor).paths()
    frame = model.select(found.dst, found.length, found.nodes, found.labels, found.group).to_df()
    return sorted((int(d), int(n), tuple(nodes), tuple(labels), int(g) if g == g else None)
                  for d, n, nodes, labels, g in frame.itertuples(index=False))


@pytest.mark.parametrize(("high", "groups"), [(5, 1), (5, 3), (None, 2)])
def test_shortest_groups_over_a_bounded_repetition_keep_only_their_lengths(model, high, groups):
    node = model.Concept("N", identify_by={"id": vd.Integer})
    node.a = model.Relationship(f"{node} a {node:a}")
    node.b = model.Relationship(f"{node} b {node:b}")
    model.define(node.new(id=0), node.new(id=1))
    model.define(node.new(id=0, a=node.lookup(id=0), b=node.lookup(id=0)), node.new(id=1, a=node.lookup(id=0)))
    pattern = rpq.repeat(rpq.alt(node.a, node.b), 0, high)
    edges = [(("N", 0), ("N", 0), "a"), (("N", 0), ("N", 0), "b"), (("N", 1), ("N", 0), "a")]
    # Every walk of each kept length: two self-loops give 2**n walks of n hops.
    expected = []
    for start, end in ((0, 0), (1, 1), (1, 0)):
        lengths = sorted({n for s, d, n in _all_lengths(edges, start, 6) if d == end})[:groups]
        for group, length in enumerate(lengths, 1):
            expected.extend((end, length, nodes, labels, group) for nodes, labels in _walks(edges, start, end, length))
    got = _selected(model, [0, 1], pattern, rpq.Selector.SHORTEST_GROUPS(groups))
    assert got == sorted(expected)


def _every_walk(edges, start, length):
    """(nodes, labels) of every walk of ``length`` hops from ``start``."""
    found = [((start,), ())]
    for _ in range(length):
        found = [(n + (d[1],), l + (label,)) for n, l in found for s, d, label in edges if s[1] == n[-1]]
    return found


def _walks(edges, start, end, length):
    return [(n, l) for n, l in _every_walk(edges, start, length) if n[-1] == end]


def _all_lengths(edges, start, up_to):
    return {(start, n[-1], length) for length in range(up_to + 1) for n, _ in _every_walk(edges, start, length)}


@pytest.mark.parametrize("selector", ["ANY_SHORTEST", "ALL_SHORTEST", ("SHORTEST_K", 2)])
def test_acyclic_shortest_paths_on_a_two_way_grid(model, selector):
    import networkx as nx

    grid = nx.grid_2d_graph(6, 6)
    cell = model.Concept("Cell", identify_by={"id": vd.Integer})
    cell.step = model.Relationship(f"{cell} steps to {cell:step}")
    model.define(*[cell.new(id=i * 6 + j) for i, j in grid.nodes])
    arcs = [(u[0] * 6 + u[1], v[0] * 6 + v[1]) for a, b in grid.edges for u, v in ((a, b), (b, a))]
    model.con.executemany("INSERT INTO rel_cell_step_cell VALUES (?, ?)", arcs)
    found = model.rpq(0, rpq.plus(cell.step), selector=selector, restrictor="ACYCLIC").paths()
    frame = model.select(found.dst, found.length, found.nodes).to_df()
    assert frame.groupby("dst")["length"].min().to_dict() == {
        i * 6 + j: i + j for i in range(6) for j in range(6) if i + j > 0}
    assert all(len(set(nodes)) == len(nodes) for nodes in frame["nodes"])
    if selector == "ALL_SHORTEST":
        counts = frame.groupby("dst").size().to_dict()
        assert counts == {i * 6 + j: len(list(nx.all_shortest_paths(grid, (0, 0), (i, j))))
                          for i in range(6) for j in range(6) if i + j > 0}


_SELF_LOOPS = """
import veldra_duckdb as vd
from veldra_duckdb import rpq
from veldra_duckdb.model import Model

model = Model()
node = model.Concept("N", identify_by={"id": vd.Integer})
node.a = model.Relationship(f"{node} a {node:a}")
node.b = model.Relationship(f"{node} b {node:b}")
model.define(node.new(id=0))
model.define(node.new(id=0, a=node.lookup(id=0), b=node.lookup(id=0)))
rows = []
for high, groups in ((63, 1), (63, 2), (64, 1), (None, 1)):
    found = model.rpq(0, rpq.repeat(rpq.alt(node.a, node.b), 0, high),
                      selector=rpq.Selector.SHORTEST_GROUPS(groups)).paths()
    frame = model.select(found.length, found.group, found.labels).to_df()
    rows.append(sorted([int(n), int(g), list(l)] for n, g, l in frame.itertuples(index=False)))
print(json.dumps(rows))
"""


def test_shortest_groups_on_two_self_loops_answer_within_a_memory_cap():
    status, rows, stderr = run_capped(_SELF_LOOPS, cap_bytes=1 << 30, timeout=120)
    assert status == 0, stderr[-2000:]
    one = [[0, 1, []]]
    assert rows == [one, sorted(one + [[1, 2, ["a"]], [1, 2, ["b"]]]), one, one]


_RANDOM_ACYCLIC = """
import random
import veldra_duckdb as vd
from veldra_duckdb import rpq
from veldra_duckdb.model import Model

rng = random.Random(5)
model = Model()
node = model.Concept("N", identify_by={"id": vd.Integer})
node.a = model.Relationship(f"{node} a {node:a}")
model.define(*[node.new(id=i) for i in range(200)])
arcs = sorted({(rng.randrange(200), rng.randrange(200)) for _ in range(700)})
model.con.executemany("INSERT INTO rel_n_a_n VALUES (?, ?)", arcs)
out = {}
for restrictor in ("ACYCLIC", "SIMPLE"):
    for selector in ("ANY_SHORTEST", "ALL_SHORTEST", ("SHORTEST_K", 2)):
        found = model.rpq(0, rpq.plus(node.a), selector=selector, restrictor=restrictor).paths()
        frame = model.select(found.dst, found.length, found.nodes).to_df()
        out[restrictor + str(selector)] = sorted([int(d), int(n), [int(x) for x in p]]
                                                 for d, n, p in frame.itertuples(index=False))
print(json.dumps([arcs, out]))
"""


def test_acyclic_shortest_paths_on_a_random_graph_are_the_simple_ones_not_back_at_the_start():
    import networkx as nx

    status, value, stderr = run_capped(_RANDOM_ACYCLIC, cap_bytes=1 << 30, timeout=120)
    assert status == 0, stderr[-2000:]
    arcs, out = value
    graph = nx.DiGraph(arcs)
    distance = nx.single_source_shortest_path_length(graph, 0)
    for selector in ("ANY_SHORTEST", "ALL_SHORTEST", "('SHORTEST_K', 2)"):
        acyclic, simple = out["ACYCLIC" + selector], out["SIMPLE" + selector]
        assert all(len(set(nodes)) == len(nodes) for _, _, nodes in acyclic)
        # Every acyclic path is simple; a simple one is acyclic unless it comes back to the start.
        assert acyclic == [row for row in simple if row[0] != 0]
        assert {d: n for d, n, _ in acyclic if n == min(m for e, m, _ in acyclic if e == d)} == {
            d: n for d, n in distance.items() if d != 0}


@pytest.mark.parametrize("seed", [1, 8])
def test_a_walk_whose_start_is_linked_to_another_reference(model, seed):
    rng = random.Random(seed)
    node = model.Concept("N", identify_by={"id": vd.Integer})
    node.a = model.Relationship(f"{node} a {node:a}")
    model.define(*[node.new(id=i) for i in range(6)])
    arcs = sorted({(rng.randrange(6), rng.randrange(6)) for _ in range(9)})
    model.con.executemany("INSERT INTO rel_n_a_n VALUES (?, ?)", arcs)
    c, u, v = node.ref("c"), node.ref("u"), node.ref("v")
    p = model.path(u, node.a.repeat(1, 2), v).all_paths()
    frame = model.select(u.id, v.id, p.length).where(p.nodes["index"] == 0, node.a(c, u), c.id == 0).to_df()
    starts = {d for s, d in arcs if s == 0}
    walks = {(s, d, 1) for s, d in arcs if s in starts}
    walks |= {(s, e, 2) for s, d in arcs if s in starts for d2, e in arcs if d2 == d}
    assert {tuple(map(int, row)) for row in frame.itertuples(index=False)} == walks


def test_two_relationships_under_one_label_are_one_symbol(model):
    node = model.Concept("N", identify_by={"id": vd.Integer})
    node.a = model.Relationship(f"{node} a {node:a}")
    node.b = model.Relationship(f"{node} b {node:b}")
    model.define(*[node.new(id=i) for i in range(4)])
    model.define(node.new(id=0, a=node.lookup(id=1)), node.new(id=1, b=node.lookup(id=2)),
                 node.new(id=2, b=node.lookup(id=3)))
    found = model.rpq(0, rpq.seq(node.a, rpq.label(node.b, "a")), selector="ALL_SHORTEST").paths()
    frame = model.select(found.dst, found.labels).to_df()
    assert [(int(d), list(labels)) for d, labels in frame.itertuples(index=False)] == [(2, ["a", "a"])]
    found = model.rpq(0, rpq.plus(rpq.alt(node.a, rpq.label(node.b, "a"))), selector="REACHABLE").paths()
    assert sorted(model.select(found.dst).to_df()["dst"]) == [1, 2, 3]


def test_walks_meet_the_entities_of_a_subconcept_by_key(model):
    node = model.Concept("Node", identify_by={"id": vd.Integer})
    act = model.Concept("Act", extends=[node])
    node.a = model.Relationship(f"{node} a {node:a}")
    act.b = model.Relationship(f"{act} b {node:b}")
    model.define(*[node.new(id=i) for i in range(4)])
    model.define(act.new(id=1), act.new(id=2))
    model.define(node.new(id=0, a=node.lookup(id=1)), act.new(id=1, b=node.lookup(id=3)),
                 node.new(id=3, a=node.lookup(id=2)), act.new(id=2, b=node.lookup(id=0)))
    pattern = rpq.plus(rpq.alt(node.a, act.b))
    found = model.rpq(0, pattern).paths()
    assert dict(model.select(found.dst, found.length).to_df().itertuples(index=False)) == {1: 1, 3: 2, 2: 3, 0: 4}
    end = act.ref("e")
    found = model.rpq(0, pattern, end=end).paths()
    assert sorted(model.select(end.id).to_df()["id"]) == [1, 2]
    found = model.rpq(act, act.b).paths()
    assert sorted(map(tuple, model.select(found.src, found.dst).to_df().itertuples(index=False))) == [(1, 3), (2, 0)]
