"""Walks over the subtypes of one concept: subtypes that take their parent's identity name one entity by one key and
meet by key; subtypes that declare an identity of their own (people and companies under a party concept, keys
overlapping) keep their own entities, so a hop never leaves a company because a person has its key, and an end bound
to a company is never a person. Checked against every walk over (identity, key) nodes enumerated in Python."""

import random
import re

import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq

_LETTERS = {"knows": "k", "works_at": "w", "owns": "o", "hires": "h"}


def _declare(model, identities):
    party = model.Concept("Party", identify_by={"id": vd.Integer})
    own = {"identify_by": {"id": vd.Integer}} if identities == "own" else {}
    person = model.Concept("Person", extends=[party], **own)
    company = model.Concept("Company", extends=[party], **own)
    person.knows = model.Relationship(f"{person} knows {person:knows}")
    person.works_at = model.Relationship(f"{person} works at {company:works_at}")
    company.owns = model.Relationship(f"{company} owns {company:owns}")
    company.hires = model.Relationship(f"{company} hires {person:hires}")
    return party, person, company


KINDS = {"knows": ("Person", "Person"), "works_at": ("Person", "Company"), "owns": ("Company", "Company"),
         "hires": ("Company", "Person")}


def _load(model, seed, identities):
    """People and companies, keys 0..4 for both when each keeps its own identity (overlapping) and apart when they
    share the party's; random links of every kind, self-loops among them. Returns the concepts and the links as
    ((identity, key), (identity, key), label)."""
    party, person, company = _declare(model, identities)
    people = list(range(5))
    companies = list(range(5)) if identities == "own" else list(range(10, 15))
    keys = {"Person": people, "Company": companies}
    model.define(*[person.new(id=k) for k in people], *[company.new(id=k) for k in companies])
    rng = random.Random(seed)
    concepts = {"Person": person, "Company": company}
    links = set()
    for label, (source, target) in KINDS.items():
        for _ in range(4):
            links.add((rng.choice(keys[source]), rng.choice(keys[target]), label))
    for s, d, label in sorted(links):
        source, target = KINDS[label]
        model.define(concepts[source].new(id=s, **{label: concepts[target].lookup(id=d)}))
    # A node is an entity: of its own concept when it keeps its own identity, of the party when it shares it.
    node = (lambda concept, key: (concept, key)) if identities == "own" else (lambda concept, key: ("Party", key))
    edges = [(node(KINDS[label][0], s), node(KINDS[label][1], d), label) for s, d, label in links]
    return person, company, edges, people


def _enumerated(edges, starts, regex, max_length=6):
    """(start, end node, fewest hops) of every walk from ``starts`` whose labels ``regex`` matches."""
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


PATTERNS = {
    "works-at-then-knows": lambda p, c: rpq.seq(p.works_at, p.knows),
    "works-at-then-hires": lambda p, c: rpq.seq(p.works_at, c.hires),
    "any-link": lambda p, c: rpq.plus(rpq.alt(p.knows, p.works_at, c.owns, c.hires)),
    "people-and-owners": lambda p, c: rpq.star(p.knows) >> p.works_at >> rpq.star(rpq.alt(c.owns, p.knows)),
}


@pytest.mark.parametrize("identities", ["own", "shared"])
@pytest.mark.parametrize("seed", [2, 7])
def test_walks_over_subtypes_meet_only_the_entities_of_their_identity(model, seed, identities):
    person, company, edges, people = _load(model, seed, identities)
    start_identity = "Person" if identities == "own" else "Party"
    # Sharing the party's identity, the companies are the parties of keys 10 and up.
    is_company = (lambda node: node[0] == "Company") if identities == "own" else (lambda node: node[1] >= 10)
    for name, make in PATTERNS.items():
        pattern = make(person, company)
        expected = _enumerated(edges, [(start_identity, k) for k in people], _python_regex(pattern))
        found = model.rpq(person, pattern).paths()
        frame = model.select(found.src, found.dst, found.length).to_df()
        got = {(int(s), int(d), int(n)) for s, d, n in frame.itertuples(index=False)}
        assert got == {(s, d[1], n) for s, d, n in expected}, name
        # An end bound to a company is a company.
        end = company.ref("e")
        found = model.rpq(person, pattern, end=end).paths()
        frame = model.select(found.src, end.id, found.length).to_df()
        got = {(int(s), int(d), int(n)) for s, d, n in frame.itertuples(index=False)}
        assert got == {(s, d[1], n) for s, d, n in expected if is_company(d)}, name
