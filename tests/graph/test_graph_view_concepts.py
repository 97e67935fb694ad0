"""Graphs whose node or edge concept is a view concept (`model.define(Concept, query)`): every algorithm answers as
over the same rows kept in tables, follows writes to the tables the view reads, and entities created with lookups
into a view concept link to its rows."""

import random

import networkx as nx
import pytest

from veldra_duckdb import Float, Integer, String
from veldra_duckdb.nlq.schema import _GRAPH_ALGORITHM_METHODS
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import rows

# Every algorithm method; `diameter_range` gives a pair of relationships.
ALGORITHMS = [*_GRAPH_ALGORITHM_METHODS, "leiden"]
PEOPLE = [f"p{i:02d}" for i in range(14)]


def _same(left, right):
    def rounded(relationship):
        return sorted(tuple(round(x, 9) if isinstance(x, float) else x for x in row) for row in rows(relationship))

    assert rounded(left) == rounded(right)


def _links(model, seed):
    """People, links between them kept in a table (self-loops, parallel links, people without links), and the same
    links as a view concept."""
    person = model.Concept("Person", identify_by={"pid": String})
    link = model.Concept("Link", identify_by={"lid": Integer})
    link.tail = model.Property(f"{link} leaves {person:tail}")
    link.head = model.Property(f"{link} enters {person:head}")
    link.cost = model.Property(f"{link} costs {Float:cost}")
    rnd = random.Random(seed)
    arcs = [(rnd.choice(PEOPLE[:11]), rnd.choice(PEOPLE[:11]), float(rnd.randint(1, 5))) for _ in range(24)]
    arcs += [arcs[0], (PEOPLE[2], PEOPLE[2], 2.0)]
    model.define(*[person.new(pid=key) for key in PEOPLE])
    model.define(*[link.new(lid=at, tail=person.lookup(pid=s), head=person.lookup(pid=d), cost=c)
                   for at, (s, d, c) in enumerate(arcs)])
    arc = model.Concept("Arc", identify_by={"aid": Integer})
    arc.tail = model.Property(f"{arc} leaves {person:tail}")
    arc.head = model.Property(f"{arc} enters {person:head}")
    arc.cost = model.Property(f"{arc} costs {Float:cost}")
    one = link.ref()
    model.define(arc, model.where().select(one.lid.alias("aid"), one.tail.alias("tail_id"), one.head.alias("head_id"),
                                           one.cost.alias("cost")))
    return person, link, arc, arcs


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_every_algorithm_over_view_edges_answers_as_over_the_table(model, directed):
    person, link, arc, _ = _links(model, 5)
    graphs = [Graph(model, directed=directed, weighted=True, node_concept=person, edge_concept=edges,
                    edge_src_relationship=edges.tail, edge_dst_relationship=edges.head,
                    edge_weight_relationship=edges.cost) for edges in (link, arc)]
    for name in ALGORITHMS:
        over_table, over_view = getattr(graphs[0], name)(), getattr(graphs[1], name)()
        for left, right in zip(*(pair if isinstance(pair, tuple) else (pair,) for pair in (over_table, over_view))):
            _same(left, right)
    # A write to the table the view reads reaches the view's graph.
    model.define(link.new(lid=99, tail=person.lookup(pid=PEOPLE[12]), head=person.lookup(pid=PEOPLE[13]), cost=1.0))
    for name in ("num_edges", "distance", "weakly_connected_component"):
        _same(getattr(graphs[0], name)(), getattr(graphs[1], name)())


def test_view_nodes_and_edges_created_by_lookups_into_the_view(model):
    person = model.Concept("Person", identify_by={"pid": String})
    person.team = model.Property(f"{person} plays in {String:team}")
    rnd = random.Random(9)
    teams = {key: rnd.choice(["red", "blue"]) for key in PEOPLE}
    model.define(*[person.new(pid=key, team=team) for key, team in teams.items()])
    red = model.Concept("Red", identify_by={"pid": String})
    p = person.ref()
    model.define(red, model.where(p.team == "red").select(p.pid.alias("pid")))
    members = sorted(key for key, team in teams.items() if team == "red")
    pass_ = model.Concept("Pass", identify_by={"nr": Integer})
    pass_.giver = model.Relationship(f"{pass_} is given by {red}")
    pass_.taker = model.Relationship(f"{pass_} is taken by {red}")
    arcs = [(rnd.choice(members), rnd.choice(members)) for _ in range(12)]
    model.define(*[pass_.new(nr=at, giver=red.lookup(pid=s), taker=red.lookup(pid=d)) for at, (s, d) in enumerate(arcs)])
    graph = Graph(model, directed=True, weighted=False, node_concept=red, edge_concept=pass_,
                  edge_src_relationship=pass_.giver, edge_dst_relationship=pass_.taker)
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from(members)
    oracle.add_edges_from(arcs)
    assert rows(graph.num_nodes()) == [(len(members),)]
    assert rows(graph.num_edges()) == [(len(arcs),)]
    assert dict(rows(graph.degree())) == dict(oracle.degree())
    lengths = {(u, v): float(d) for u, ends in nx.shortest_path_length(oracle) for v, d in ends.items()}
    assert {(u, v): d for u, v, d in rows(graph.distance())} == lengths
    # A person who joins the team is a node at once.
    newcomer = next(key for key, team in teams.items() if team == "blue")
    model.define(person.lookup(pid=newcomer).team("red"))
    assert rows(graph.num_nodes()) == [(len(members) + 1,)]
