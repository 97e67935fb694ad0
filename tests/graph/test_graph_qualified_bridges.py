"""A graph over a parent whose hierarchy holds a subtype with keys of its own, with edge ends kept in bridges: the
bridges store concept-qualified keys ("Party:3", "Person:3"), and the graph reads each end by the entity it names.
An end naming a person (an entity of the subtype, whatever its key) is no party node, so its edge drops out; every
algorithm answers as over the same party links kept in foreign-key columns, and as networkx does, after writes too.
"""

import random

import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb import ForeignKey
from veldra_duckdb.nlq.schema import _GRAPH_ALGORITHM_METHODS
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import rows

PARTIES = list(range(1, 11))
ALGORITHMS = [*_GRAPH_ALGORITHM_METHODS, "leiden"]


def _same(left, right):
    def rounded(relationship):
        return sorted(tuple(round(x, 9) if isinstance(x, float) else x for x in row) for row in rows(relationship))

    assert rounded(left) == rounded(right)


def _declare(model, seed):
    """Parties 1..10, red parties (a subtype of the same identity), persons identified by keys of their own (1..4,
    the keys of parties too), and links between them: party links in a bridge and, the same ones, in foreign-key
    columns; links to persons in the bridge only."""
    rng = random.Random(seed)
    party = model.Concept("Party", identify_by={"id": vd.Integer})
    person = model.Concept("Person", extends=[party], identify_by={"pnr": vd.Integer})
    red = model.Concept("Red", extends=[party])
    link = model.Concept("Link", identify_by={"lid": vd.Integer})
    link.src = model.Relationship(f"{link} from {party:src}")
    link.dst = model.Relationship(f"{link} to {party:dst}")
    link.cost = model.Property(f"{link} costs {vd.Float:cost}")
    plain = model.Concept("PlainLink", identify_by={"lid": vd.Integer})
    plain.src = model.Property(f"{plain} from {party:src}", mapped_to=ForeignKey("src_id"))
    plain.dst = model.Property(f"{plain} to {party:dst}", mapped_to=ForeignKey("dst_id"))
    plain.cost = model.Property(f"{plain} costs {vd.Float:cost}")
    model.define(*[party.new(id=key) for key in PARTIES], *[person.new(pnr=key) for key in range(1, 5)])
    model.define(*[red.new(id=key) for key in rng.sample(PARTIES, 6)])
    arcs = [(rng.choice(PARTIES[:8]), rng.choice(PARTIES[:8]), float(rng.randint(1, 4))) for _ in range(16)]
    arcs += [arcs[0], (PARTIES[1], PARTIES[1], 1.0)]  # a parallel link and a self-loop
    return party, person, red, link, plain, arcs, rng


def _link(model, party, person, link, plain, at, arc, to_person=False):
    s, d, cost = arc
    end = person.lookup(pnr=d) if to_person else party.lookup(id=d)
    model.define(link.new(lid=at, src=party.lookup(id=s), dst=end, cost=cost))
    if not to_person:
        model.define(plain.new(lid=at, src=party.lookup(id=s), dst=party.lookup(id=d), cost=cost))


def _graphs(model, node, link, plain, directed):
    return [Graph(model, directed=directed, weighted=True, node_concept=node, edge_concept=edges,
                  edge_src_relationship=edges.src, edge_dst_relationship=edges.dst, edge_weight_relationship=edges.cost)
            for edges in (link, plain)]


@pytest.mark.parametrize("seed", [3, 8])
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_a_graph_over_the_parent_reads_qualified_bridges(model, seed, directed):
    party, person, red, link, plain, arcs, rng = _declare(model, seed)
    for at, arc in enumerate(arcs):
        _link(model, party, person, link, plain, at, arc)
    for at in range(3):  # links to persons 1..3, whose keys are parties' keys too
        _link(model, party, person, link, plain, 100 + at, (rng.choice(PARTIES), at + 1, 1.0), to_person=True)
    assert model.con.execute("SELECT count(*) FROM rel_link_dst_party WHERE target_id LIKE 'Person:%'").fetchone() \
        == (3,)
    qualified, foreign_keys = _graphs(model, party, link, plain, directed)
    for name in ALGORITHMS:
        left, right = getattr(qualified, name)(), getattr(foreign_keys, name)()
        for one, other in zip(*(pair if isinstance(pair, tuple) else (pair,) for pair in (left, right))):
            _same(one, other)
    for step in range(2):
        if step == 1:
            arcs.append((PARTIES[8], PARTIES[9], 2.0))
            _link(model, party, person, link, plain, 50, arcs[-1])
        oracle = (nx.MultiDiGraph if directed else nx.MultiGraph)()
        oracle.add_nodes_from(PARTIES)
        oracle.add_weighted_edges_from(arcs)
        assert rows(qualified.num_edges()) == [(len(arcs),)]
        assert dict(rows(qualified.degree())) == dict(oracle.degree())
        lengths = {(u, v): d for u, ends in nx.all_pairs_dijkstra_path_length(oracle) for v, d in ends.items()}
        assert {(u, v): d for u, v, d in rows(qualified.distance())} == lengths


def test_a_graph_over_a_subtype_of_the_parents_identity_reads_its_nodes_links(model):
    party, person, red, link, plain, arcs, rng = _declare(model, 5)
    for at, arc in enumerate(arcs):
        _link(model, party, person, link, plain, at, arc)
    _link(model, party, person, link, plain, 100, (PARTIES[0], 2, 1.0), to_person=True)
    members = [key for (key,) in model.con.execute("SELECT id FROM red").fetchall()]
    qualified, foreign_keys = _graphs(model, red, link, plain, True)
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from(members)
    oracle.add_weighted_edges_from(arc for arc in arcs if arc[0] in members and arc[1] in members)
    assert rows(qualified.num_nodes()) == [(len(members),)]
    lengths = {(u, v): d for u, ends in nx.all_pairs_dijkstra_path_length(oracle) for v, d in ends.items()}
    assert {(u, v): d for u, v, d in rows(qualified.distance())} == lengths
    _same(qualified.pagerank(), foreign_keys.pagerank())
