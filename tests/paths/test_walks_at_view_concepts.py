"""Walks started or ended at a view concept that extends nothing (`model.define(Blue, query)` selecting people's
keys): the view's rows name the people of those keys, so a regular path query or a path walk starts (or ends) at
them, as a graph's `from_=`/`to=` do. Checked against networkx over the same links, before and after writes. A view
whose keys could name entities of several concepts the walk joins is refused in words."""

import random

import duckdb
import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq

PEOPLE = [f"p{i:02d}" for i in range(10)]


def _declare(model, seed):
    rng = random.Random(seed)
    person = model.Concept("Person", identify_by={"pid": vd.String})
    person.team = model.Property(f"{person} plays in {vd.String:team}")
    person.knows = model.Relationship(f"{person} knows {person:knows}")
    teams = {key: rng.choice(["blue", "red", None]) for key in PEOPLE}
    links = sorted({(rng.choice(PEOPLE), rng.choice(PEOPLE)) for _ in range(16)} | {(PEOPLE[0], PEOPLE[0])})
    model.define(*[person.new(pid=key, team=team) for key, team in teams.items()])
    model.con.executemany("INSERT INTO rel_person_knows_person VALUES (?, ?)", links)
    blue = model.Concept("Blue", identify_by={"pid": vd.String})
    p = person.ref()
    model.define(blue, model.where(p.team == "blue").select(p.pid.alias("pid")))
    return person, blue, teams, links


def _fewest_hops(oracle, starts, least):
    """(start, end, hops) of the shortest walk of `least` hops or more (0 or 1) from each start."""
    found = set()
    for start in starts:
        if least == 0:
            found.update((start, end, hops) for end, hops in nx.single_source_shortest_path_length(oracle, start).items())
            continue
        best = {}
        for first in oracle.successors(start):
            for end, hops in nx.single_source_shortest_path_length(oracle, first).items():
                best[end] = min(best.get(end, hops + 1), hops + 1)
        found.update((start, end, hops) for end, hops in best.items())
    return found


def _walk_ends(oracle, starts, low, high):
    """(start, end, length) of every walk of `low` to `high` hops from each start."""
    found = set()
    for start in starts:
        frontier = {start}
        for length in range(high + 1):
            if length >= low:
                found.update((start, end, length) for end in frontier)
            frontier = {d for s in frontier for d in oracle.successors(s)}
    return found


# (start, end, least hops): "blue" is the view concept, "person" the edges' concept, None no end.
RPQ_CASES = {
    "start-view": ("blue", None, 1),
    "end-view": ("person", "blue", 1),
    "both-view": ("blue", "blue", 1),
    "start-view-star": ("blue", None, 0),
    "end-view-star": ("person", "blue", 0),
}


@pytest.mark.parametrize("seed", [3, 11])
@pytest.mark.parametrize("case", list(RPQ_CASES))
def test_rpq_starts_and_ends_at_the_views_people(model, seed, case):
    person, blue, teams, links = _declare(model, seed)
    start, end, least = RPQ_CASES[case]
    concepts = {"blue": blue, "person": person}
    for step in range(2):
        if step == 1:
            # A newcomer to the view's team and a new link: the next walk reads both.
            newcomer = next(key for key, team in teams.items() if team != "blue")
            teams[newcomer] = "blue"
            model.con.execute("UPDATE person SET team = 'blue' WHERE pid = ?", [newcomer])
            links.append(next((newcomer, d) for d in reversed(PEOPLE) if (newcomer, d) not in links))
            model.con.execute("INSERT INTO rel_person_knows_person VALUES (?, ?)", links[-1])
        oracle = nx.DiGraph()
        oracle.add_nodes_from(PEOPLE)
        oracle.add_edges_from(links)
        in_view = {key for key, team in teams.items() if team == "blue"}
        pattern = rpq.plus(person.knows) if least == 1 else rpq.star(person.knows)
        end_concept = None if end is None else concepts[end]
        found = model.rpq(concepts[start], pattern, end=end_concept).paths()
        frame = model.select(found.src, found.dst, found.length).to_df()
        got = {(s, d, int(n)) for s, d, n in frame.itertuples(index=False)}
        expected = _fewest_hops(oracle, in_view if start == "blue" else PEOPLE, least)
        if end == "blue":
            expected = {row for row in expected if row[1] in in_view}
        assert got == expected
        assert len(got) > 0


# (start, end): each a reference to "blue" (the view concept) or "person".
PATH_CASES = {"start-view": ("blue", "person"), "end-view": ("person", "blue"), "both-view": ("blue", "blue")}


@pytest.mark.parametrize("seed", [3, 11])
@pytest.mark.parametrize(("low", "high"), [(1, 3), (0, 2)])
@pytest.mark.parametrize("case", list(PATH_CASES))
def test_path_walks_start_and_end_at_the_views_people(model, seed, low, high, case):
    person, blue, teams, links = _declare(model, seed)
    concepts = {"blue": blue, "person": person}
    u, v = (concepts[name].ref() for name in PATH_CASES[case])
    walk = model.path(u, person.knows.repeat(low, high), v).all_paths()
    frame = model.select(u.pid, v.pid, walk.path_id, walk.length).to_df()
    got = {(s, d, int(n)) for s, d, _, n in frame.itertuples(index=False)}
    oracle = nx.DiGraph()
    oracle.add_nodes_from(PEOPLE)
    oracle.add_edges_from(links)
    in_view = {key for key, team in teams.items() if team == "blue"}
    start, end = PATH_CASES[case]
    expected = _walk_ends(oracle, in_view if start == "blue" else PEOPLE, low, high)
    if end == "blue":
        expected = {row for row in expected if row[1] in in_view}
    assert got == expected
    assert len(got) > 0


def test_a_view_over_keys_of_either_of_two_concepts_is_refused_in_words(model):
    """People and teams both hold string keys and the walk leaves from either: which one the view's keys name
    cannot be told, so the walk is refused rather than started nowhere."""
    person, blue, _, _ = _declare(model, 3)
    team = model.Concept("Team", identify_by={"name": vd.String})
    team.member = model.Relationship(f"{team} has member {person:member}")
    model.define(team.new(name="blue"))
    model.con.execute("INSERT INTO rel_team_member_person VALUES ('blue', ?)", [PEOPLE[0]])
    for pattern in [rpq.alt(person.knows, team.member), rpq.seq(rpq.alt(person.knows, team.member), person.knows)]:
        found = model.rpq(blue, pattern).paths()
        with pytest.raises(duckdb.Error, match=r"view concept \"Blue\".*\"Person\".*\"Team\""):
            model.select(found.src, found.dst).to_df()
