"""Graph algorithms over the model's own concepts: PageRank, shortest distances and communities, each read in a
query through a value variable (`Float.ref(...)`, `Integer.ref(...)`) that names the algorithm's value.

Run with `.venv/bin/python examples/graph_algorithms.py`.
"""

import pandas as pd

from show import show
from veldra_duckdb import Graph, Model, where
from veldra_duckdb.types import Float, Integer, String

TOWNS = ["Ashby", "Bexley", "Crewe", "Dover", "Ely", "Frome", "Goole", "Hythe", "Ilford"]
# Two groups of towns with short roads inside each, joined by one long road (Dover - Ely). Each road is stored once:
# the graph is undirected, so it runs both ways.
ROADS = [
    ("Ashby", "Bexley", 12.0), ("Ashby", "Crewe", 9.0), ("Bexley", "Crewe", 5.0), ("Bexley", "Dover", 14.0),
    ("Crewe", "Dover", 7.0), ("Dover", "Ely", 60.0), ("Ely", "Frome", 8.0), ("Ely", "Goole", 11.0),
    ("Frome", "Goole", 6.0), ("Frome", "Hythe", 10.0), ("Goole", "Hythe", 4.0), ("Goole", "Ilford", 3.0),
]


def main() -> None:
    model = Model("roads")
    town = model.Concept("Town", identify_by={"name": String})
    road = model.Concept("Road", identify_by={"id": Integer})
    road.one_end = model.Relationship(f"{road} starts at {town:one_end}")
    road.other_end = model.Relationship(f"{road} ends at {town:other_end}")
    road.km = model.Property(f"{road} is {Float:km} long")

    towns = model.data(pd.DataFrame({"name": TOWNS}))
    model.define(town.new(name=towns.name))
    rows = model.data(pd.DataFrame(ROADS, columns=["one_end", "other_end", "km"]).reset_index(names="id"))
    model.define(road.new(id=rows.id, km=rows.km, one_end=town.lookup(name=rows.one_end),
                          other_end=town.lookup(name=rows.other_end)))

    # Towns are the nodes, roads the edges between their two ends. Weights are strengths to PageRank and to the
    # community searches, and lengths to distances: one graph without weights, one weighted by the length.
    ends = dict(node_concept=town, edge_concept=road, edge_src_relationship=road.one_end,
                edge_dst_relationship=road.other_end)
    network = Graph(model, directed=False, weighted=False, **ends)
    by_length = Graph(model, directed=False, weighted=True, edge_weight_relationship=road.km, **ends)

    # An algorithm called on references and a value variable is a condition of the query: the variable stands for
    # the algorithm's value and can be selected, filtered and computed with. Alias it to name its column.
    t, a, b = town.ref(), town.ref(), town.ref()
    score = Float.ref("score")
    pagerank = where(network.pagerank()(t, score)).select(t.name.alias("town"), score.alias("pagerank"))
    show("PageRank:", pagerank.to_df())

    km = Float.ref("km")
    from_ashby = where(by_length.distance()(a, b, km), a.name == "Ashby").select(b.name.alias("to"), km.alias("km"))
    show("Shortest distance from Ashby, in km:", from_ashby.to_df())
    near = where(by_length.distance()(a, b, km), km > 0, km <= 20, a.name < b.name).select(
        a.name.alias("town"), b.name.alias("other"), km.alias("km"))
    show("Towns within 20 km of each other:", near.to_df())

    community = Integer.ref("community")
    groups = where(network.louvain()(t, community)).select(t.name.alias("town"), community.alias("community"))
    show("Communities (Louvain):", groups.to_df())

if __name__ == "__main__":
    main()
