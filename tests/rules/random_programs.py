"""Random rule programs over a few link relations of one node concept and a few subtypes of it, written as a user
writes them, with a stratified fixpoint of their own computed here, apart from the library.

A program has rules deriving links (``d0``..``d2``) and memberships of subtypes (``S0``, ``S1``) from stored links
(``b0``..``b2``) and from each other: linear, non-linear and mutual recursion; variables that range over a derived
subtype (``s = S0.ref()`` in a link, or as the rule's own end); negation by ``not_exists`` with its subject in
either argument of the link it tests (or ranging over a subtype), by ``not_exists(s).where(s == x)`` over a subtype
and by ``not_``; and ``exists`` tests. Each program is either stratifiable, and then its fixpoint is the answer, or
has a cycle through a negation, and then every evaluation must refuse it.
"""

from __future__ import annotations

import random
from dataclasses import dataclass, field

NODES = list(range(1, 7))
BASE = ("b0", "b1", "b2")
DERIVED = ("d0", "d1", "d2")
SUBTYPES = ("S0", "S1")
VARIABLES = ("a", "b", "c")
REFUSAL = "Non-stratifiable Datalog program detected"


@dataclass(frozen=True)
class Link:
    relation: str
    ends: tuple  # two variable names


@dataclass(frozen=True)
class Condition:
    """A test in a rule's body: ``absent`` / ``some`` (no / some ``subject`` of type ``over`` linked to ``bound``, the
    subject in argument ``position`` of the link), ``outside`` (``bound`` is no member of ``over``) or ``unlinked``
    (``not_`` of the link between ``bound`` and ``other``)."""

    kind: str
    relation: str | None = None
    bound: str = "a"
    position: int = 0
    over: str | None = None  # a subtype, or None for every node
    other: str | None = None


@dataclass
class Rule:
    head: tuple  # ("link", relation, (x, y)) or ("member", subtype, x)
    links: list
    tests: list
    types: dict = field(default_factory=dict)  # variable -> the subtype it ranges over

    def text(self) -> str:
        kind, name, ends = self.head
        head = f"{name}({', '.join(ends) if kind == 'link' else ends})"
        body = [f"{link.relation}({', '.join(link.ends)})" for link in self.links]
        body += [f"{v}: {t}" for v, t in sorted(self.types.items())]
        body += [_test_text(test) for test in self.tests]
        return f"{head} :- {', '.join(body)}"


def _test_text(test: Condition) -> str:
    over = test.over or "Node"
    if test.kind == "outside":
        return f"not {test.bound} in {over}"
    if test.kind == "unlinked":
        return f"not {test.relation}({test.bound}, {test.other})"
    ends = ("z", test.bound) if test.position == 0 else (test.bound, "z")
    word = "no" if test.kind == "absent" else "some"
    return f"{word} z in {over}: {test.relation}({', '.join(ends)})"


def program_text(rules: list) -> str:
    return "; ".join(rule.text() for rule in rules)


# -- drawing programs ------------------------------------------------------------------------------------------------


def draw_program(rng: random.Random) -> tuple:
    """(rules, base relations used): 2 to 6 rules over 1 to 3 stored link relations."""
    base = list(BASE[: rng.randint(1, 3)])
    heads = list(DERIVED[: rng.randint(1, 3)]) + list(SUBTYPES[: rng.randint(0, 2)])
    rules = [_draw_rule(rng, rng.choice(heads), base, heads) for _ in range(rng.randint(2, 6))]
    return rules, base


# Bodies of link rules, as (first link, second link) ends; "H" stands for the rule's own relation.
_LINK_SHAPES = [
    ((("X", "a", "b"),), ("a", "b")),  # a copy
    ((("H", "a", "b"), ("X", "b", "c")), ("a", "c")),  # linear recursion, either side
    ((("X", "a", "b"), ("H", "b", "c")), ("a", "c")),
    ((("H", "a", "b"), ("H", "b", "c")), ("a", "c")),  # non-linear
    ((("X", "a", "b"), ("Y", "b", "c")), ("a", "c")),  # a join
    ((("X", "a", "b"), ("Y", "a", "c")), ("b", "c")),  # siblings
]


def _draw_rule(rng: random.Random, head: str, base: list, heads: list) -> Rule:
    readable = base + [h for h in heads if h in DERIVED]
    members = [h for h in heads if h in SUBTYPES]
    if head in SUBTYPES:
        first = rng.choice(readable)
        links = [Link(first, ("a", "b"))] if rng.random() < 0.7 else \
            [Link(first, ("a", "b")), Link(rng.choice(readable), ("b", "c"))]
        rule_head = ("member", head, rng.choice(["a", "b"]))
    else:
        shape, ends = rng.choice(_LINK_SHAPES)
        picked = {"H": head, "X": rng.choice(readable), "Y": rng.choice(readable)}
        links = [Link(picked[name], (x, y)) for name, x, y in shape]
        rule_head = ("link", head, ends)
    bound = sorted({v for link in links for v in link.ends})
    types = {}
    for variable in bound:
        member_head = rule_head[0] == "member" and rule_head[2] == variable  # a member stated of a plain node
        if len(members) > 0 and not member_head and rng.random() < 0.15:
            types[variable] = rng.choice(members)
    tests = []
    if rng.random() < 0.35:
        tests.append(_draw_condition(rng, bound, readable, members))
    return Rule(rule_head, links, tests, types)


def _draw_condition(rng: random.Random, bound: list, readable: list, members: list) -> Condition:
    kinds = ["absent", "absent", "some", "unlinked"] + (["outside", "outside"] if len(members) > 0 else [])
    kind = rng.choice(kinds)
    x = rng.choice(bound)
    if kind == "outside":
        return Condition("outside", bound=x, over=rng.choice(members))
    if kind == "unlinked":
        return Condition("unlinked", rng.choice(readable), bound=x, other=rng.choice(bound))
    over = rng.choice(members) if len(members) > 0 and rng.random() < 0.3 else None
    return Condition(kind, rng.choice(readable), bound=x, position=rng.randint(0, 1), over=over)


# -- the fixpoint ----------------------------------------------------------------------------------------------------


def dependencies(rules: list) -> set:
    """(read, written, negative) for every relation a rule reads."""
    edges = set()
    for rule in rules:
        written = rule.head[1]
        for link in rule.links:
            edges.add((link.relation, written, False))
        for subtype in rule.types.values():
            edges.add((subtype, written, False))
        for test in rule.tests:
            negative = test.kind != "some"
            if test.relation is not None:
                edges.add((test.relation, written, negative))
            if test.over is not None:
                edges.add((test.over, written, negative))
    return edges


def _components(nodes: list, edges: set) -> dict:
    """Relation -> its strongly connected component (a frozenset), by mutual reachability."""
    reach = {n: {n} for n in nodes}
    changed = True
    while changed:
        changed = False
        for read, written, _negative in edges:
            for n in nodes:
                if read in reach[n] and written not in reach[n]:
                    reach[n].add(written)
                    changed = True
    return {n: frozenset(m for m in nodes if m in reach[n] and n in reach[m]) for n in nodes}


def stratifiable(rules: list) -> bool:
    """Whether no negation lies on a cycle of the rules' dependencies."""
    edges = dependencies(rules)
    nodes = sorted({n for edge in edges for n in edge[:2]} | {rule.head[1] for rule in rules})
    component = _components(nodes, edges)
    return not any(negative and read in component[written] for read, written, negative in edges)


def _strata(rules: list) -> list:
    """Groups of rules, each after the groups whose relations it reads."""
    edges = dependencies(rules)
    nodes = sorted({n for edge in edges for n in edge[:2]} | {rule.head[1] for rule in rules})
    component = _components(nodes, edges)
    depth = {}

    def level(c: frozenset) -> int:
        if c not in depth:
            depth[c] = 0  # a cycle's own edges do not raise it
            below = [level(component[read]) + 1 for read, written, _n in edges
                     if written in c and component[read] != c]
            depth[c] = max(below, default=0)
        return depth[c]

    groups: dict = {}
    for rule in rules:
        groups.setdefault(level(component[rule.head[1]]), []).append(rule)
    return [groups[k] for k in sorted(groups)]


def fixpoint(rules: list, stored: dict, nodes: list = NODES) -> dict:
    """Every derived relation of a stratifiable program: link relations as sorted pairs, subtypes as sorted nodes."""
    facts = {name: set(rows) for name, rows in stored.items()}
    for name in DERIVED:
        facts.setdefault(name, set())
    for name in SUBTYPES:
        facts.setdefault(name, set())
    for group in _strata(rules):
        while True:
            fresh = set()
            for rule in group:
                for row in _derive(rule, facts, nodes):
                    if row[1] not in facts[row[0]]:
                        fresh.add(row)
            if len(fresh) == 0:
                break
            for name, row in fresh:
                facts[name].add(row)
    return {name: sorted(facts[name]) for name in DERIVED + SUBTYPES}


def _domain(facts: dict, nodes: list, over: str | None) -> list:
    return [n for n in nodes if over is None or (n,) in facts[over]]


def _derive(rule: Rule, facts: dict, nodes: list) -> list:
    variables = sorted({v for link in rule.links for v in link.ends})
    found = []
    for values in _assignments(variables, [_domain(facts, nodes, rule.types.get(v)) for v in variables]):
        env = dict(zip(variables, values))
        if not all((env[link.ends[0]], env[link.ends[1]]) in facts[link.relation] for link in rule.links):
            continue
        if not all(_holds(test, env, facts, nodes) for test in rule.tests):
            continue
        kind, name, ends = rule.head
        found.append((name, (env[ends[0]], env[ends[1]]) if kind == "link" else (env[ends],)))
    return found


def _assignments(variables: list, domains: list) -> list:
    if len(variables) == 0:
        return [()]
    return [(v, *rest) for v in domains[0] for rest in _assignments(variables[1:], domains[1:])]


def _holds(test: Condition, env: dict, facts: dict, nodes: list) -> bool:
    x = env[test.bound]
    if test.kind == "outside":
        return (x,) not in facts[test.over]
    if test.kind == "unlinked":
        return (x, env[test.other]) not in facts[test.relation]
    rows = facts[test.relation]
    linked = any(((z, x) if test.position == 0 else (x, z)) in rows for z in _domain(facts, nodes, test.over))
    return linked if test.kind == "some" else not linked


# -- the program as a user writes it --------------------------------------------------------------------------------


class Schema:
    """The node concept, its subtypes and its link relations on a model."""

    def __init__(self, model, nodes: list = NODES) -> None:
        from veldra_duckdb import JoinTable
        from veldra_duckdb.types import Integer

        self.model = model
        self.node = model.Concept("Node", identify_by={"nid": Integer})
        self.subtypes = {name: model.Concept(name, extends=[self.node]) for name in SUBTYPES}
        for name in BASE + DERIVED:
            setattr(self.node, name, model.Relationship(f"{{Concept:Node}} {name} {{Concept:Node:dst}}",
                                                        mapped_to=JoinTable(name, "src", "dst")))
        model.define(*[self.node.new(nid=k) for k in nodes])

    def add(self, rule: Rule) -> None:
        """Declare the rule on the model."""
        from veldra_duckdb.semantic_helpers import not_
        from veldra_duckdb.std.aggregates import exists, not_exists

        refs = {}
        for variable in sorted({v for link in rule.links for v in link.ends}):
            over = rule.types.get(variable)
            refs[variable] = (self.subtypes[over] if over is not None else self.node).ref()
        body = [getattr(self.node, link.relation)(refs[link.ends[0]], refs[link.ends[1]]) for link in rule.links]
        for test in rule.tests:
            x = refs[test.bound]
            subject = (self.subtypes[test.over] if test.over is not None else self.node).ref()
            if test.kind == "outside":
                body.append(not_exists(subject).where(subject == x))
            elif test.kind == "unlinked":
                body.append(not_(getattr(self.node, test.relation)(x, refs[test.other])))
            else:
                ends = (subject, x) if test.position == 0 else (x, subject)
                check = getattr(self.node, test.relation)(*ends)
                body.append((not_exists if test.kind == "absent" else exists)(subject).where(check))
        kind, name, ends = rule.head
        if kind == "link":
            head = getattr(self.node, name)(refs[ends[0]], refs[ends[1]])
        else:
            head = self.subtypes[name](refs[ends])
        self.model.where(*body).define(head)

    def derived(self) -> dict:
        """What the model holds for every derived relation, as the fixpoint lays it out."""
        rows = {name: self._rows(f"SELECT src, dst FROM {name}") for name in DERIVED}
        rows.update({name: self._rows(f"SELECT nid FROM {name.lower()}") for name in SUBTYPES})
        return rows

    def stored(self, base: list) -> dict:
        return {name: set(self._rows(f"SELECT src, dst FROM {name}")) for name in base}

    def _rows(self, sql: str) -> list:
        return sorted(tuple(row) for row in self.model.con.execute(sql).fetchall())


def random_links(rng: random.Random, count: int) -> list:
    pairs = set()
    while len(pairs) < count:
        pairs.add(tuple(rng.sample(NODES, 2)) if rng.random() < 0.85 else (rng.choice(NODES),) * 2)
    return sorted(pairs)


def random_write(con, rng: random.Random, base: list) -> str:
    """One INSERT, DELETE or UPDATE of a stored link relation through the model's connection; its text."""
    table = rng.choice(base)
    present = sorted(con.execute(f"SELECT src, dst FROM {table}").fetchall())
    kind = rng.choice(["insert", "insert", "delete", "update"]) if len(present) > 0 else "insert"
    if kind == "insert":
        fresh = [pair for pair in random_links(rng, rng.randint(1, 3)) if pair not in present]
        for s, t in fresh:
            con.execute(f"INSERT INTO {table} VALUES (?, ?)", [s, t])
        return f"insert {fresh} into {table}"
    if kind == "delete":
        s, t = rng.choice(present)
        if rng.random() < 0.5:
            con.execute(f"DELETE FROM {table} WHERE src = ?", [s])
            return f"delete src {s} from {table}"
        con.execute(f"DELETE FROM {table} WHERE src = ? AND dst = ?", [s, t])
        return f"delete {(s, t)} from {table}"
    s, t = rng.choice(present)
    moved = [k for k in NODES if (s, k) not in present]
    if len(moved) == 0:
        return "no update"
    k = rng.choice(moved)
    con.execute(f"UPDATE {table} SET dst = ? WHERE src = ? AND dst = ?", [k, s, t])
    return f"update {(s, t)} to {(s, k)} in {table}"


def random_fact_write(con, rng: random.Random, relations: list, facts: dict) -> str:
    """One INSERT, DELETE or UPDATE of a user's own rows in a relation rules derive (a link relation or a subtype),
    through the model's connection: rows a user writes there are facts the rules read, kept as given. `facts` holds
    the user's rows of each relation, and follows the write. A derived row the user deletes is derived again, if its
    rules still derive it; one the user moves to another key stays the rules' (it goes, and is derived again where
    its rules derive it), as a row of the user's moved stays the user's. Returns the write's text."""
    name = rng.choice(relations)
    table, columns = (name.lower(), ("nid",)) if name in SUBTYPES else (name, ("src", "dst"))
    listed = ", ".join(columns)
    present = sorted(con.execute(f"SELECT {listed} FROM {table}").fetchall())
    mine = facts.setdefault(name, set())
    kind = rng.choice(["insert", "insert", "delete", "update"]) if len(present) > 0 else "insert"
    if kind == "insert":
        candidates = [(k,) for k in NODES] if name in SUBTYPES else random_links(rng, rng.randint(1, 3))
        fresh = [row for row in candidates if row not in present][: rng.randint(1, 2)]
        for row in fresh:
            con.execute(f"INSERT INTO {table} ({listed}) VALUES ({', '.join('?' for _ in row)})", list(row))
        mine.update(fresh)
        return f"insert {fresh} into {table}"
    row = rng.choice(present)
    match = " AND ".join(f"{column} = ?" for column in columns)
    if kind == "delete":
        con.execute(f"DELETE FROM {table} WHERE {match}", list(row))
        mine.discard(row)
        return f"delete {row} from {table}"
    moved = [k for k in NODES if (*row[:-1], k) not in present]
    if len(moved) == 0:
        return "no update"
    new = (*row[:-1], rng.choice(moved))
    con.execute(f"UPDATE {table} SET {columns[-1]} = ? WHERE {match}", [new[-1], *row])
    if row in mine:
        mine.discard(row)
        mine.add(new)
    return f"update {row} to {new} in {table}"

