"""Each step of a walk follows only the relationship it names: random graphs of several relationships (two over one
pair of concepts, one name on two concepts, relationships beside concept-valued properties, overlapping integer keys,
a concept keyed by text, self-loops, pairs linked by several relationships), random regular patterns, and links
written between the calls, against the product of an automaton with a networkx multigraph (path_automaton)."""

import random

import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq

from path_automaton import Automaton, accepts, multigraph, repeated_walks, shortest, shortest_walks

_CONCEPTS = [("Alpha", vd.Integer, "id"), ("Beta", vd.Integer, "id"), ("Gamma", vd.String, "name")]
_NAMES = ["knows", "likes", "owes"]
_TEXT_KEYS = ["ann", "bo", "cy", "dee", "ed", "flo", "gus", "hal", "ida", "jo"]


class _World:
    """A random model: its concepts, relationships (name, source, target, kind), entities and links by round."""

    def __init__(self, seed):
        rng = random.Random(seed)
        self.rng = rng
        chosen = rng.sample(_CONCEPTS, rng.randint(1, 3))
        self.concepts = {name: (kind, field) for name, kind, field in chosen}
        self.keys = {}
        for name, kind, _ in chosen:
            size = rng.randint(2, 10)
            self.keys[name] = rng.sample(_TEXT_KEYS, size) if kind is vd.String else list(range(size))
        names = list(self.concepts)
        self.relationships = []
        taken = set()
        while len(self.relationships) < rng.randint(2, 4):
            source, target = rng.choice(names), rng.choice(names)
            free = [n for n in _NAMES if (source, n) not in taken]
            if not free:
                continue
            name = rng.choice(free)
            taken.add((source, name))
            kind = "property" if rng.random() < 0.3 else "relationship"
            self.relationships.append((name, source, target, kind))
        self.rounds = [[], []]
        for index, (name, source, target, kind) in enumerate(self.relationships):
            pairs = set()
            for _ in range(rng.randint(1, 2 * len(self.keys[source]))):
                pairs.add((rng.choice(self.keys[source]), rng.choice(self.keys[target])))
            if source == target:
                loop = rng.choice(self.keys[source])
                pairs.add((loop, loop))
            if kind == "property":
                # One target per source entity.
                pairs = set({s: d for s, d in sorted(pairs, key=repr)}.items())
            for pair in sorted(pairs, key=repr):
                self.rounds[0 if rng.random() < 0.7 else 1].append((index, pair[0], pair[1]))
        # A pair linked by every relationship that joins its two concepts.
        for index, (name, source, target, kind) in enumerate(self.relationships):
            for other, (_, s2, t2, kind2) in enumerate(self.relationships):
                linked = [(s, d) for i, s, d in self.rounds[0] if i == index]
                if other != index and (s2, t2) == (source, target) and linked and kind2 == "relationship":
                    self.rounds[1].append((other, *linked[0]))
        self.rounds[1] = [link for link in dict.fromkeys(self.rounds[1]) if link not in self.rounds[0]]
        once = set()
        for stage in self.rounds:
            for link in list(stage):
                index, s, _ = link
                if self.relationships[index][3] == "property":
                    if (index, s) in once:
                        stage.remove(link)
                    once.add((index, s))

    def declare(self, model):
        self.model = model
        self.objects = {name: model.Concept(name, identify_by={field: kind})
                        for name, (kind, field) in self.concepts.items()}
        for name, source, target, kind in self.relationships:
            s, t = self.objects[source], self.objects[target]
            maker = model.Property if kind == "property" else model.Relationship
            setattr(s, name, maker(f"{s} {name} {t:{name}}"))
        model.define(*[self.objects[c].new(**{self.concepts[c][1]: k}) for c in self.concepts for k in self.keys[c]])

    def write(self, stage):
        links = self.rounds[stage]
        statements = []
        for index, s, d in links:
            name, source, target, _ = self.relationships[index]
            source_obj, target_obj = self.objects[source], self.objects[target]
            target_entity = target_obj.lookup(**{self.concepts[target][1]: d})
            statements.append(source_obj.new(**{self.concepts[source][1]: s, name: target_entity}))
        if statements:
            self.model.define(*statements)

    def graph(self, stages):
        nodes = [(c, k) for c in self.concepts for k in self.keys[c]]
        links = [(i, (self.relationships[i][1], s), (self.relationships[i][2], d))
                 for stage in stages for i, s, d in self.rounds[stage]]
        return multigraph(nodes, links)

    def step(self, index):
        name, source, _, _ = self.relationships[index]
        return getattr(self.objects[source], name)

    def pattern(self, depth=3):
        """A random pattern tuple over the relationships."""
        rng = self.rng
        roll = rng.random()
        if depth == 0 or roll < 0.3:
            return ("step", rng.randrange(len(self.relationships)))
        if roll < 0.5:
            return ("seq", [self.pattern(depth - 1) for _ in range(rng.randint(2, 3))])
        if roll < 0.65:
            return ("alt", [self.pattern(depth - 1) for _ in range(rng.randint(2, 3))])
        low = rng.choice([0, 0, 1, 1, 2])
        high = rng.choice([None, low + 1, low + 2, max(low, 1)])
        return ("repeat", self.pattern(depth - 1), low, high)

    def library_pattern(self, pattern):
        kind = pattern[0]
        if kind == "step":
            return self.step(pattern[1])
        if kind == "seq":
            parts = [self.library_pattern(part) for part in pattern[1]]
            if self.rng.random() < 0.5:
                return rpq.seq(*parts)
            combined = rpq.seq(parts[0])
            for part in parts[1:]:
                combined = combined >> part
            return combined
        if kind == "alt":
            parts = [self.library_pattern(part) for part in pattern[1]]
            if self.rng.random() < 0.5:
                return rpq.alt(*parts)
            combined = rpq.alt(parts[0])
            for part in parts[1:]:
                combined = combined | part
            return combined
        _, part, low, high = pattern
        inner = self.library_pattern(part)
        if (low, high) == (0, None):
            return rpq.star(inner)
        if (low, high) == (1, None):
            return rpq.plus(inner)
        if (low, high) == (0, 1):
            return rpq.opt(inner)
        return rpq.repeat(inner, low, high)


def _rows(model, *columns):
    frame = model.select(*columns).to_df()
    return [tuple(row) for row in frame.itertuples(index=False)]


def _check_path_queries(world, stages, pattern):
    model = world.model
    graph = world.graph(stages)
    automaton = Automaton(pattern)
    names = [name for name, *_ in world.relationships]
    library = world.library_pattern(pattern)
    for start in world.concepts:
        starts = [(start, k) for k in world.keys[start]]
        expected = shortest(graph, automaton, starts)
        walks = shortest_walks(graph, automaton, starts, names)
        for end in world.concepts:
            field = world.concepts[end][1]
            wanted = {(str(s[1]), e[1]): hops for (s, e), hops in expected.items() if e[0] == end}
            ref = world.objects[end].ref()
            found = model.rpq(world.objects[start], library, end=ref, selector="ANY_SHORTEST").paths()
            rows = _rows(model, found.src, getattr(ref, field), found.length, found.nodes, found.labels)
            assert {(str(s), e): int(n) for s, e, n, _, _ in rows} == wanted, (start, end)
            assert len(rows) == len(wanted)
            for s, e, _, keys, labels in rows:
                assert accepts(graph, automaton, names, list(keys), list(labels), (start, s), (end, e))
            found = model.rpq(world.objects[start], library, end=ref, selector="REACHABLE").paths()
            reached = [(str(s), e) for s, e in _rows(model, found.src, getattr(ref, field))]
            assert sorted(reached, key=repr) == sorted(wanted, key=repr), (start, end)
            if walks is None:
                continue
            found = model.rpq(world.objects[start], library, end=ref, selector="ALL_SHORTEST").paths()
            rows = _rows(model, found.src, getattr(ref, field), found.nodes, found.labels)
            got = sorted(((str(s), e, tuple(map(str, keys)), tuple(labels)) for s, e, keys, labels in rows), key=repr)
            assert got == sorted(((str(s[1]), e[1], keys, labels) for (s, e), paths in walks.items() if e[0] == end
                                  for keys, labels in paths), key=repr), (start, end)


def _check_path_traversals(world, stages):
    model = world.model
    graph = world.graph(stages)
    for index, (name, source, target, _) in enumerate(world.relationships):
        low = world.rng.choice([0, 1, 1, 2])
        high = low + world.rng.choice([0, 1, 2]) if low > 0 else world.rng.choice([1, 2])
        u, v = world.objects[source].ref(), world.objects[target].ref()
        walk = model.path(u, world.step(index).repeat(low, high), v).all_paths()
        rows = set(_rows(model, walk.path_id, getattr(u, world.concepts[source][1]),
                         getattr(v, world.concepts[target][1]), walk.length))
        got = {}
        for _, s, e, hops in rows:
            got[s, e, int(hops)] = got.get((s, e, int(hops)), 0) + 1
        # A walk between two concepts takes one hop at most.
        top = high if source == target else min(high, 1)
        wanted = {}
        for k in world.keys[source]:
            for (end, hops), ways in repeated_walks(graph, index, (source, k), low, top).items():
                if end[0] == target:
                    wanted[k, end[1], hops] = ways
        assert got == wanted, (name, source, target, low, high)


@pytest.mark.parametrize("seed", range(12))
def test_each_step_follows_only_its_own_relationship(model, seed):
    world = _World(seed)
    world.declare(model)
    patterns = [world.pattern() for _ in range(3)]
    for stage in (0, 1):
        world.write(stage)
        stages = list(range(stage + 1))
        for pattern in patterns:
            _check_path_queries(world, stages, pattern)
        _check_path_traversals(world, stages)


@pytest.mark.parametrize("selector", ["ANY_SHORTEST", "ALL_SHORTEST", "REACHABLE"])
def test_one_member_name_on_two_subconcepts_is_two_relationships(model, selector):
    """A person who is both an employee and a customer rates products in both roles: a step over Employee.rates
    takes only the ratings made as an employee, though both kinds leave the one person."""
    person = model.Concept("Person", identify_by={"id": vd.Integer})
    employee = model.Concept("Employee", extends=[person])
    customer = model.Concept("Customer", extends=[person])
    product = model.Concept("Product", identify_by={"sku": vd.String})
    employee.rates = model.Relationship(f"{employee} rates {product:rates}")
    customer.rates = model.Relationship(f"{customer} rates {product:rates}")
    product.made_by = model.Relationship(f"{product} is made by {person:made_by}")
    model.define(*[product.new(sku=s) for s in ("p", "q", "r")], employee.new(id=1), customer.new(id=1),
                 customer.new(id=2))
    model.define(employee.new(id=1, rates=product.lookup(sku="p")), customer.new(id=1, rates=product.lookup(sku="q")),
                 customer.new(id=2, rates=product.lookup(sku="r")), product.new(sku="r", made_by=person.lookup(id=1)))

    def ends(pattern):
        end = product.ref()
        found = model.rpq([1, 2], pattern, end=end, selector=selector).paths()
        frame = model.select(found.src, end.sku, found.length, found.labels).to_df()
        return sorted((int(s), e, n, tuple(l)) for s, e, n, l in frame.itertuples(index=False))

    as_employee = rpq.seq(rpq.opt(rpq.seq(customer.rates, product.made_by)), employee.rates)
    assert ends(as_employee) == [(1, "p", 1, ("rates",)), (2, "p", 3, ("rates", "made_by", "rates"))]
    as_customer = rpq.seq(rpq.opt(rpq.seq(employee.rates, product.made_by)), customer.rates)
    assert ends(as_customer) == [(1, "q", 1, ("rates",)), (2, "r", 1, ("rates",))]


@pytest.mark.parametrize("start", ["Person", "Employee", "Customer"])
@pytest.mark.parametrize("owner", ["Employee", "Customer"])
def test_a_path_traversal_repeats_the_relationship_it_names_from_any_start(model, start, owner):
    """A traversal of Customer.rates from people, employees or customers takes the customers' ratings, never the
    employees' of the same member name."""
    person = model.Concept("Person", identify_by={"id": vd.Integer})
    employee = model.Concept("Employee", extends=[person])
    customer = model.Concept("Customer", extends=[person])
    employee.rates = model.Relationship(f"{employee} rates {person:rates}")
    customer.rates = model.Relationship(f"{customer} rates {person:rates}")
    model.define(employee.new(id=1), customer.new(id=1), customer.new(id=2), person.new(id=3), employee.new(id=4))
    model.define(employee.new(id=1, rates=person.lookup(id=2)), customer.new(id=1, rates=person.lookup(id=3)),
                 employee.new(id=4, rates=person.lookup(id=4)), customer.new(id=2, rates=person.lookup(id=2)))
    concepts = {"Person": person, "Employee": employee, "Customer": customer}
    links = {"Employee": [(1, 2), (4, 4)], "Customer": [(1, 3), (2, 2)]}
    members = {"Person": {1, 2, 3, 4}, "Employee": {1, 4}, "Customer": {1, 2}}
    u, v = concepts[start].ref(), person.ref()
    walk = model.path(u, concepts[owner].rates.repeat(1, 2), v).all_paths()
    frame = model.select(walk.path_id, u.id, v.id.alias("end"), walk.length).to_df()
    got = sorted({(int(s), int(e), int(n)) for _, s, e, n in frame.itertuples(index=False)})
    hops = links[owner]
    two = [(a, d) for a, b in hops for c, d in hops if b == c]
    assert got == sorted({(s, e, 1) for s, e in hops if s in members[start]} |
                         {(s, e, 2) for s, e in two if s in members[start]})


def test_a_relationship_whose_join_table_another_holds_is_refused(model):
    """Alpha.x_b to Gamma and Alpha_x.b to Gamma would both be stored in rel_alpha_x_b_gamma, each reading the
    other's links: the second is refused with nothing of it kept, and with a table of its own it walks apart."""
    alpha = model.Concept("Alpha", identify_by={"id": vd.Integer})
    alpha_x = model.Concept("Alpha_x", identify_by={"id": vd.Integer})
    gamma = model.Concept("Gamma", identify_by={"id": vd.Integer})
    alpha.x_b = model.Relationship(f"{alpha} reaches {gamma:x_b}")
    with pytest.raises(ValueError, match="rel_alpha_x_b_gamma.*already holds the links of the relationship 'x_b'"):
        alpha_x.b = model.Relationship(f"{alpha_x} reaches {gamma:b}")
    assert "b" not in alpha_x.properties
    alpha_x.b = model.Relationship(f"{alpha_x} reaches {gamma:b}", mapped_to=vd.JoinTable("alpha_x_b", "s", "t"))
    model.define(*[c.new(id=i) for c in (alpha, alpha_x, gamma) for i in range(3)])
    model.define(alpha.new(id=0, x_b=gamma.lookup(id=1)), alpha_x.new(id=2, b=gamma.lookup(id=2)))
    for start, step, expected in ((alpha, alpha.x_b, [(0, 1)]), (alpha_x, alpha_x.b, [(2, 2)])):
        found = model.rpq(start, step).paths()
        assert sorted(model.select(found.src, found.dst).to_df().itertuples(index=False)) == expected
        u, v = start.ref(), gamma.ref()
        walk = model.path(u, step.repeat(1, 1), v).all_paths()
        assert sorted(set(model.select(u.id, v.id.alias("end"), walk.length).to_df().itertuples(index=False))) == [
            (*expected[0], 1)]
