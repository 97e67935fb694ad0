"""Path queries that read only each path's ends and length (src, dst, length, path_id): under WALK with ANY,
ANY_SHORTEST or REACHABLE the engine answers them by a search over (node, automaton state) pairs that keeps no walk.
Random graphs of three concepts (two with overlapping integer keys, one keyed by text), self-loops, two relationships
over the same pairs (parallel hops), links and entities written and removed between the queries; checked against the
product of an automaton with a networkx multigraph (path_automaton) and against the same query reading its walks."""

import random

import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq

from path_automaton import Automaton, accepts, multigraph, shortest

_CONCEPTS = {"A": (vd.Integer, "id"), "B": (vd.Integer, "id"), "C": (vd.String, "name")}
# (member name, source concept, target concept); x and x2 join the same concept to itself, so one pair can be
# linked by both.
_RELATIONSHIPS = [("x", "A", "A"), ("x2", "A", "A"), ("y", "A", "B"), ("z", "B", "B"), ("w", "B", "A"),
                  ("v", "B", "C"), ("u", "C", "A")]
_TEXT_KEYS = ["ann", "bo", "cy", "dee", "ed"]
_ENDS_SELECTORS = ("ANY", "ANY_SHORTEST", "REACHABLE")


class _Graph:
    """A random world: entities per concept and links (relationship index, source key, target key)."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        rng = self.rng
        self.keys = {"A": list(range(rng.randint(3, 7))), "B": list(range(rng.randint(2, 6))),
                     "C": rng.sample(_TEXT_KEYS, rng.randint(1, 4))}
        self.links = set()
        for index, (_, source, target) in enumerate(_RELATIONSHIPS):
            for _ in range(rng.randint(0, 2 * len(self.keys[source]))):
                self.links.add((index, rng.choice(self.keys[source]), rng.choice(self.keys[target])))
            if source == target and rng.random() < 0.7:
                loop = rng.choice(self.keys[source])
                self.links.add((index, loop, loop))
        # Parallel hops: pairs that x links, x2 links too.
        for index, s, d in sorted(self.links, key=repr):
            if index == 0 and rng.random() < 0.5:
                self.links.add((1, s, d))

    def declare(self, model):
        self.model = model
        self.objects = {name: model.Concept(name, identify_by={field: kind})
                        for name, (kind, field) in _CONCEPTS.items()}
        for name, source, target in _RELATIONSHIPS:
            s, t = self.objects[source], self.objects[target]
            setattr(s, name, model.Relationship(f"{s} {name} {t:{name}}"))
        model.define(*[self.objects[c].new(**{_CONCEPTS[c][1]: k}) for c in _CONCEPTS for k in self.keys[c]])
        model.define(*[self._link(link) for link in sorted(self.links, key=repr)])

    def _link(self, link):
        index, s, d = link
        name, source, target = _RELATIONSHIPS[index]
        target_entity = self.objects[target].lookup(**{_CONCEPTS[target][1]: d})
        return self.objects[source].new(**{_CONCEPTS[source][1]: s, name: target_entity})

    def _table(self, index):
        name, source, target = _RELATIONSHIPS[index]
        return f"rel_{source.lower()}_{name}_{target.lower()}"

    def rewrite_links(self):
        """Removes a third of the links and adds as many new ones, by SQL on the link tables."""
        rng = self.rng
        for link in sorted(self.links, key=repr):
            if rng.random() < 0.33:
                index, s, d = link
                self.model.con.execute(f"DELETE FROM {self._table(index)} WHERE source_id = ? AND target_id = ?",
                                       [s, d])
                self.links.discard(link)
        for _ in range(len(self.links) // 3 + 2):
            index = rng.randrange(len(_RELATIONSHIPS))
            _, source, target = _RELATIONSHIPS[index]
            link = (index, rng.choice(self.keys[source]), rng.choice(self.keys[target]))
            if link not in self.links:
                self.model.con.execute(f"INSERT INTO {self._table(index)} VALUES (?, ?)", list(link[1:]))
                self.links.add(link)

    def remove_and_add_entities(self):
        """Deletes one A entity by SQL (its links stay in their tables but lead nowhere) and defines a new one,
        linked from and to existing entities."""
        gone = self.rng.choice(self.keys["A"])
        self.model.con.execute("DELETE FROM a WHERE id = ?", [gone])
        self.keys["A"] = [k for k in self.keys["A"] if k != gone]
        fresh = max(self.keys["A"] + self.keys["B"]) + 1
        self.keys["A"].append(fresh)
        self.model.define(self.objects["A"].new(id=fresh))
        new_links = {(0, fresh, fresh), (0, self.keys["A"][0], fresh), (2, fresh, self.rng.choice(self.keys["B"])),
                     (4, self.rng.choice(self.keys["B"]), fresh)}
        self.model.define(*[self._link(link) for link in sorted(new_links - self.links, key=repr)])
        self.links |= new_links

    def multigraph(self):
        nodes = [(c, k) for c in _CONCEPTS for k in self.keys[c]]
        present = set(nodes)
        links = [(i, (_RELATIONSHIPS[i][1], s), (_RELATIONSHIPS[i][2], d)) for i, s, d in self.links]
        return multigraph(nodes, [link for link in links if link[1] in present and link[2] in present])

    def pattern(self, depth=3):
        rng = self.rng
        roll = rng.random()
        if depth == 0 or roll < 0.3:
            return ("step", rng.randrange(len(_RELATIONSHIPS)))
        if roll < 0.5:
            return ("seq", [self.pattern(depth - 1) for _ in range(rng.randint(2, 3))])
        if roll < 0.65:
            return ("alt", [self.pattern(depth - 1) for _ in range(rng.randint(2, 3))])
        low = rng.choice([0, 0, 1, 1, 2])
        high = rng.choice([None, None, low + 1, low + 2])
        return ("repeat", self.pattern(depth - 1), low, high)

    def library_pattern(self, pattern):
        kind = pattern[0]
        if kind == "step":
            name, source, _ = _RELATIONSHIPS[pattern[1]]
            return getattr(self.objects[source], name)
        if kind in ("seq", "alt"):
            parts = [self.library_pattern(part) for part in pattern[1]]
            return rpq.seq(*parts) if kind == "seq" else rpq.alt(*parts)
        _, part, low, high = pattern
        return rpq.repeat(self.library_pattern(part), low, high)


def _first_concepts(automaton):
    """The concepts whose relationships the pattern's first steps follow: where a literal start names an entity."""
    first = automaton.closure({automaton.start})
    return {_RELATIONSHIPS[symbol][1] for state in first for symbol, _ in automaton.moves[state]}


def _ends(model, found, *extra):
    """(src as text, the end's column as text, length) of each row, and the number of distinct path ids."""
    frame = model.select(found.path_id, found.src, *extra, found.length).to_df()
    rows = [(str(s), str(e), int(n)) for _, s, e, n in frame.itertuples(index=False)]
    return rows, frame["path_id"].nunique()


def _check(world, pattern):
    model = world.model
    graph = world.multigraph()
    automaton = Automaton(pattern)
    library = world.library_pattern(pattern)
    names = [name for name, _, _ in _RELATIONSHIPS]
    literal = world.rng.sample(sorted(set(world.keys["A"]) | set(world.keys["B"])), 2)
    start_cases = [(world.objects[c], None, [(c, k) for k in world.keys[c]]) for c in _CONCEPTS]
    start_cases.append((literal, None, [(c, k) for c in _first_concepts(automaton) for k in world.keys[c]
                                        if k in literal]))
    threshold = world.keys["A"][len(world.keys["A"]) // 2]
    start_cases.append((world.objects["A"], world.objects["A"].id >= threshold,
                        [("A", k) for k in world.keys["A"] if k >= threshold]))
    for start, where, starts in start_cases:
        expected = shortest(graph, automaton, starts)
        for selector in _ENDS_SELECTORS:
            query = model.rpq(start, library, selector=selector, start_where=where)
            # No end bound: each end is its key, two concepts' equal keys are two rows.
            found = query.paths()
            rows, paths = _ends(model, found, found.dst)
            assert paths == len(rows)
            assert sorted((s, e) for s, e, _ in rows) == sorted((str(s[1]), str(e[1])) for s, e in expected)
            whole = query.paths()
            frame = model.select(whole.src, whole.dst, whole.length, whole.nodes, whole.labels).to_df()
            walks = sorted((str(s), str(e), int(n)) for s, e, n, _, _ in frame.itertuples(index=False))
            for s, e, n, nodes, labels in frame.itertuples(index=False):
                assert len(nodes) == n + 1
                assert any(accepts(graph, automaton, names, list(nodes), list(labels), (first, s), (last, e))
                           for first in _CONCEPTS for last in _CONCEPTS), (s, e, list(nodes), list(labels))
            # The walks' own ends and lengths are those of the search that keeps none.
            assert sorted(rows) == walks, (selector, start)
            fewest = sorted((str(s[1]), str(e[1]), hops) for (s, e), hops in expected.items())
            if selector == "ANY_SHORTEST":
                assert sorted(rows) == fewest
            else:
                assert all(n >= hops for (_, _, n), (_, _, hops) in zip(sorted(rows), fewest))
        for end_concept, (_, field) in _CONCEPTS.items():
            end = world.objects[end_concept].ref()
            bound = model.rpq(start, library, end=end, selector="ANY_SHORTEST", start_where=where).paths()
            rows, _ = _ends(model, bound, getattr(end, field))
            assert sorted(rows) == sorted((str(s[1]), str(e[1]), hops) for (s, e), hops in expected.items()
                                          if e[0] == end_concept), (end_concept, start)


@pytest.mark.parametrize("seed", range(10))
def test_path_ends_match_a_product_automaton_across_writes(model, seed):
    world = _Graph(seed)
    world.declare(model)
    patterns = [world.pattern() for _ in range(2)] + [("repeat", ("alt", [("step", 0), ("step", 1)]), 1, None)]
    for write in (None, world.rewrite_links, world.remove_and_add_entities):
        if write is not None:
            write()
        for pattern in patterns:
            _check(world, pattern)


@pytest.mark.parametrize(("low", "high"), [(1, 64), (0, 70), (2, 80)])
def test_a_long_bounded_repetition_reads_its_ends_alone_as_the_exact_pattern(model, low, high):
    """The search first drops a bound of 64 or more; a chain of 90 nodes and a ring behind it make the furthest end
    further than the bound, so the ends found must come from the pattern as written."""
    node = model.Concept("N", identify_by={"id": vd.Integer})
    node.a = model.Relationship(f"{node} a {node:a}")
    node.b = model.Relationship(f"{node} b {node:b}")
    model.define(*[node.new(id=i) for i in range(100)])
    chain = [(i, i + 1) for i in range(89)] + [(89 + i, 89 + (i + 1) % 11) for i in range(11)]
    model.con.executemany("INSERT INTO rel_n_a_n VALUES (?, ?)", chain)
    model.con.executemany("INSERT INTO rel_n_b_n VALUES (?, ?)", [(0, 0), (60, 95)])
    pattern = ("repeat", ("alt", [("step", 0), ("step", 1)]), low, high)
    graph = multigraph([("N", i) for i in range(100)],
                       [(0, ("N", s), ("N", d)) for s, d in chain] + [(1, ("N", 0), ("N", 0)),
                                                                      (1, ("N", 60), ("N", 95))])
    expected = shortest(graph, Automaton(pattern), [("N", 0)])
    assert max(shortest(graph, Automaton(("repeat", pattern[1], 0, None)), [("N", 0)]).values()) > high
    for selector in _ENDS_SELECTORS:
        found = model.rpq(0, rpq.repeat(rpq.alt(node.a, node.b), low, high), selector=selector).paths()
        rows, _ = _ends(model, found, found.dst)
        assert sorted((s, e) for s, e, _ in rows) == sorted(("0", str(e[1])) for _, e in expected)
        if selector == "ANY_SHORTEST":
            assert sorted(rows) == sorted(("0", str(e[1]), hops) for (_, e), hops in expected.items())


@pytest.mark.parametrize("columns", [("src", "length"), ("src", "nodes")], ids=["ends", "walks"])
def test_an_end_of_a_concept_the_walk_never_reaches_matches_nothing(model, columns):
    """A walk over integer keys bound to an end keyed by text: the end's keys are no walk's nodes, and comparing them
    to the walk's is no error."""
    node = model.Concept("N", identify_by={"id": vd.Integer})
    city = model.Concept("City", identify_by={"name": vd.String})
    node.a = model.Relationship(f"{node} a {node:a}")
    # Enough nodes that DuckDB reads the end's keys as the walk's before it has any walk to match.
    model.define(*[node.new(id=i) for i in range(30)], city.new(name="rome"), city.new(name="1"))
    model.define(node.new(id=0, a=node.lookup(id=1)), node.new(id=1, a=node.lookup(id=1)))
    for selector in _ENDS_SELECTORS:
        end = city.ref()
        found = model.rpq(node, rpq.plus(node.a), end=end, selector=selector).paths()
        assert model.select(*[getattr(found, column) for column in columns], end.name).to_df().empty
        reached = model.rpq(node, rpq.plus(node.a), end=node.ref(), selector=selector).paths()
        assert sorted(model.select(reached.src, reached.dst).to_df().itertuples(index=False)) == [(0, 1), (1, 1)]
