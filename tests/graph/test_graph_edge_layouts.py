"""Graphs over the caller's own edge concept give networkx's answers, whichever way its ends are stored: rows of a
table of their own, columns of the edge's table, or columns of the node's table; and over subtypes of the node and
edge concepts, which read the ends and weights kept in their parents' rows."""

import random

import networkx as nx
import pytest

from veldra_duckdb import Float, Integer, Model
from veldra_duckdb.property import ForeignKey
from veldra_duckdb.reasoners.graph import Graph

PEOPLE = list(range(1, 13))


def _declare_ends(model, person, link, layout):
    if layout == "own-table":
        link.tail = model.Relationship(f"{link} leaves {person}")
        link.head = model.Relationship(f"{link} enters {person}")
    elif layout == "edge-columns":
        link.tail = model.Property(f"{link} leaves {person:tail}")
        link.head = model.Property(f"{link} enters {person:head}")
    else:
        link.tail = model.Relationship(f"{link} leaves {person}", mapped_to=ForeignKey("tail_link"))
        link.head = model.Relationship(f"{link} enters {person}", mapped_to=ForeignKey("head_link"))


def _arcs(chooser, layout):
    if layout == "node-columns":
        # A node's column holds one link: each node leaves and enters at most one link.
        tails, heads = chooser.sample(PEOPLE[1:], 10), chooser.sample(PEOPLE, 10)
        return [(src, dst, float(chooser.randint(1, 5))) for src, dst in zip(tails, heads)]
    return [(chooser.choice(PEOPLE), chooser.choice(PEOPLE), float(chooser.randint(1, 5))) for _ in range(30)]


def _model_with_links(seed, layout, subtypes=None):
    """People and links between them; with ``subtypes`` ("early" or "late"), drivers extending people and roads
    extending links, declared before or after the links' ends and cost."""
    model = Model(f"links{seed}")
    person = model.Concept("Person", identify_by={"id": Integer})
    link = model.Concept("Link", identify_by={"id": Integer})
    if subtypes == "early":
        _declare_subtypes(model, person, link)
    _declare_ends(model, person, link, layout)
    link.cost = model.Property(f"{link} costs {Float:cost}")
    if subtypes == "late":
        _declare_subtypes(model, person, link)
    arcs = _arcs(random.Random(seed), layout)
    model.define(*[person.new(id=key) for key in PEOPLE])
    model.define(*[link.new(id=at, tail=person.lookup(id=src), head=person.lookup(id=dst), cost=cost)
                   for at, (src, dst, cost) in enumerate(arcs)])
    # A link without a head joins no two nodes: it is no edge.
    model.define(link.new(id=99, tail=person.lookup(id=1), cost=1.0))
    return model, person, link, arcs


def _declare_subtypes(model, person, link):
    model.Concept("Driver", extends=[person])
    model.Concept("Road", extends=[link])


@pytest.mark.parametrize("layout", ["own-table", "edge-columns", "node-columns"])
@pytest.mark.parametrize("seed", [3, 11])
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_distance_and_reachability_over_a_caller_edge_concept(layout, seed, directed):
    model, person, link, arcs = _model_with_links(seed, layout)
    graph = Graph(model, directed=directed, weighted=True, node_concept=person, edge_concept=link,
                  edge_src_relationship=link.tail, edge_dst_relationship=link.head, edge_weight_relationship=link.cost)
    oracle = (nx.MultiDiGraph if directed else nx.MultiGraph)()
    oracle.add_nodes_from(PEOPLE)
    oracle.add_weighted_edges_from(arcs)
    lengths = dict(nx.all_pairs_dijkstra_path_length(oracle))
    s, t = person.ref("s"), person.ref("t")
    hops = Float.ref("hops")
    got = model.select(s.id, t.id, hops).where(graph.distance(from_=s)(s, t, hops), s.id <= 6).to_df()
    assert {(a, b): d for a, b, d in got.itertuples(index=False)} == pytest.approx(
        {(a, b): d for a, ends in lengths.items() if a <= 6 for b, d in ends.items()})
    for start in (1, 2):
        reached = model.select(s.id, t.id).where(graph.reachable(from_=s)(s, t), s.id == start).to_df()
        assert set(reached.itertuples(index=False, name=None)) == {(start, b) for b in lengths[start]}


@pytest.mark.parametrize("layout", ["own-table", "edge-columns", "node-columns"])
@pytest.mark.parametrize("subtypes", ["early", "late"])
def test_distance_over_subtypes_reads_the_ends_and_costs_kept_in_the_parents_rows(layout, subtypes):
    """Drivers and roads take their parents' identity: a road's ends and cost are the link's, and the graph is the
    roads between drivers."""
    model, person, link, arcs = _model_with_links(5, layout, subtypes)
    driver, road = model._concepts["Driver"], model._concepts["Road"]
    chooser = random.Random(subtypes + layout)
    drivers, roads = set(chooser.sample(PEOPLE, 8)), set(chooser.sample(range(len(arcs)), 2 * len(arcs) // 3))
    model.define(*[driver.new(id=key) for key in sorted(drivers)], *[road.new(id=key) for key in sorted(roads)])
    graph = Graph(model, directed=True, weighted=True, node_concept=driver, edge_concept=road,
                  edge_src_relationship=road.tail, edge_dst_relationship=road.head, edge_weight_relationship=road.cost)
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from(drivers)
    oracle.add_weighted_edges_from(arc for at, arc in enumerate(arcs) if at in roads and {arc[0], arc[1]} <= drivers)
    lengths = dict(nx.all_pairs_dijkstra_path_length(oracle))
    s, t, hops = driver.ref("s"), driver.ref("t"), Float.ref("hops")
    got = model.select(s.id, t.id, hops).where(graph.distance(from_=s)(s, t, hops)).to_df()
    assert {(a, b): d for a, b, d in got.itertuples(index=False)} == pytest.approx(
        {(a, b): d for a, ends in lengths.items() for b, d in ends.items()})
