"""A regular path query started at a subtype whose rows are a view's query or a rule's answer walks from those rows
(the view has no table of its own), and follows later writes, against networkx's shortest paths over the same
links."""

import random

import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq, where

PEOPLE = [f"p{i:02d}" for i in range(12)]


def _fewest_hops(oracle, starts):
    """(start, end, hops) of the shortest walk of one hop or more from each start."""
    found = set()
    for start in starts:
        best = {}
        for first in oracle.successors(start):
            for end, hops in nx.single_source_shortest_path_length(oracle, first).items():
                best[end] = min(best.get(end, hops + 1), hops + 1)
        found.update((start, end, hops) for end, hops in best.items())
    return found


def _declare(model, seed, made_by):
    rng = random.Random(seed)
    person = model.Concept("Person", identify_by={"pid": vd.String})
    person.team = model.Property(f"{person} plays in {vd.String:team}")
    person.knows = model.Relationship(f"{person} knows {person:knows}")
    red = model.Concept("Red", extends=[person])
    teams = {key: rng.choice(["red", "blue", None]) for key in PEOPLE}
    links = sorted({(rng.choice(PEOPLE), rng.choice(PEOPLE)) for _ in range(20)} | {(PEOPLE[0], PEOPLE[0])})
    model.define(*[person.new(pid=key, team=team) for key, team in teams.items()])
    model.con.executemany("INSERT INTO rel_person_knows_person VALUES (?, ?)", links)
    p = person.ref()
    if made_by == "view":
        model.define(red, model.where(p.team == "red").select(p.pid.alias("pid")))
    else:
        where(p.team == "red").define(red(p))
    return person, red, teams, links


@pytest.mark.parametrize("seed", [2, 7])
@pytest.mark.parametrize("made_by", ["view", "rule"])
@pytest.mark.parametrize("pattern", [
    pytest.param(lambda person: rpq.plus(person.knows), id="plus"),
    pytest.param(lambda person: rpq.repeat(person.knows, 1, 64), id="long-repeat"),
])
def test_walks_start_at_the_subtypes_rows(model, seed, made_by, pattern):
    person, red, teams, links = _declare(model, seed, made_by)
    for step in range(2):
        if step == 1:
            # A newcomer to the team and a new link: the next walk reads both.
            newcomer = next(key for key, team in teams.items() if team != "red")
            teams[newcomer] = "red"
            model.con.execute("UPDATE person SET team = 'red' WHERE pid = ?", [newcomer])
            links.append((newcomer, PEOPLE[-1]))
            model.con.execute("INSERT INTO rel_person_knows_person VALUES (?, ?)", links[-1])
        oracle = nx.DiGraph()
        oracle.add_nodes_from(PEOPLE)
        oracle.add_edges_from(links)
        found = model.rpq(red, pattern(person)).paths()
        frame = model.select(found.src, found.dst, found.length).to_df()
        got = {(s, d, int(n)) for s, d, n in frame.itertuples(index=False)}
        starts = [key for key, team in teams.items() if team == "red"]
        assert got == _fewest_hops(oracle, starts)
        assert len(got) > 0
