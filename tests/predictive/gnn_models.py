"""A model holding the seeded two-community graph: people with two features and a community, linked through
edges of a default node concept, with a graph stand-in carrying the fields the estimator reads of a `Graph`; and
the same people under a real `Graph`."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np

from community_graph import community_graph
from veldra_duckdb import Graph, Model
from veldra_duckdb.types import Float, Integer, String


def _people(model, graph, nodes):
    """Declare Person (signal, noise, community, strength, split) and load one row per node of the seeded graph."""
    person = model.Concept("Person", identify_by={"id": Integer})
    person.signal = model.Property(f"{person} has {Float:signal}")
    person.noise = model.Property(f"{person} has {Float:noise}")
    person.community = model.Property(f"{person} has {Integer:community}")
    person.strength = model.Property(f"{person} has {Float:strength}")
    person.split = model.Property(f"{person} has {String:split}")
    features = graph["features_dict"]["Person"]
    split = np.full(nodes, "test", dtype=object)
    split[graph["train"]] = "train"
    split[graph["validation"]] = "validation"
    # A regression target the graph explains: the community lifted by the node's own informative feature.
    strength = 2.0 + 3.0 * graph["community"] + 0.3 * features[:, 0]
    rows = [(i, float(features[i, 0]), float(features[i, 1]), int(graph["community"][i]), float(strength[i]),
             split[i]) for i in range(nodes)]
    model.con.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?, ?)", rows)
    return person


def undirected_pairs(graph):
    """Each edge of the seeded graph once, as (smaller id, larger id)."""
    return sorted({tuple(sorted(pair)) for pair in graph["edge_index_dict"][("Person", "to", "Person")]})


def community_model(seed=0, nodes=60):
    graph = community_graph(seed=seed, nodes=nodes)
    model = Model(f"communities_{seed}")
    node = model.Concept("Node", identify_by={"id": String})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Property(f"{edge} from {node:src}")
    edge.dst = model.Property(f"{edge} to {node:dst}")
    person = _people(model, graph, nodes)
    con = model.con
    con.execute("INSERT INTO node SELECT CAST(i AS VARCHAR) FROM range(?) t(i)", [nodes])
    con.executemany("INSERT INTO edge VALUES (?, ?, ?)",
                    [(k, str(a), str(b)) for k, (a, b) in enumerate(undirected_pairs(graph))])
    stand_in = SimpleNamespace(model=model, directed=False, weighted=False, _node_concept=node, _edge_concept=edge,
                               _edge_src_relationship=edge.src, _edge_dst_relationship=edge.dst,
                               _edge_weight_relationship=None)
    return SimpleNamespace(model=model, person=person, node=node, edge=edge, graph=stand_in, data=graph)


def community_model_on_graph(kind, seed=0, nodes=60):
    """The seeded graph under an undirected `Graph`: "default" is the graph's own Node and Edge concepts (node ids
    the texts of the people's integer ids), "user" a Knows concept between people whose ends are relationships.

    Rows go straight into the tables behind the concepts and members, as a bulk load would put them."""
    graph = community_graph(seed=seed, nodes=nodes)
    model = Model(f"communities_on_graph_{kind}_{seed}")
    person = _people(model, graph, nodes)
    pairs = undirected_pairs(graph)
    if kind == "default":
        real = Graph(model, directed=False, weighted=False)
        model.con.execute("INSERT INTO node SELECT CAST(i AS VARCHAR) FROM range(?) t(i)", [nodes])
        keys, ends = [str(k) for k in range(len(pairs))], [(str(a), str(b)) for a, b in pairs]
    else:
        knows = model.Concept("Knows", identify_by={"id": Integer})
        knows.a = model.Relationship(f"{knows} from {person}")
        knows.b = model.Relationship(f"{knows} to {person}")
        real = Graph(model, directed=False, weighted=False, node_concept=person, edge_concept=knows,
                     edge_src_relationship=knows.a, edge_dst_relationship=knows.b)
        keys, ends = list(range(len(pairs))), pairs
    con = model.con
    con.executemany(f"INSERT INTO {real._edge_concept.table_name} (id) VALUES (?)", [(k,) for k in keys])
    for position, member in enumerate((real.EdgeSrc, real.EdgeDst)):
        con.executemany(f"INSERT INTO {member.prop_obj.table_name} VALUES (?, ?)",
                        [(k, end[position]) for k, end in zip(keys, ends)])
    return SimpleNamespace(model=model, person=person, graph=real, data=graph)


def split_query(world, name, target="community"):
    person = world.person.ref()
    return world.model.select(person.id, getattr(person, target)).where(person.split == name)


def choose_road(name, monkeypatch):
    """Make the estimator train on the road `name`: torch (one thread), or as without torch ("numpy" and
    "nearest-neighbour", the latter once the estimator allows the fallback)."""
    import pytest

    from veldra_duckdb.reasoners.predictive import predictive, predictive_nn

    if name == "torch":
        torch = pytest.importorskip("torch")
        pytest.importorskip("torch_geometric")
        previous = torch.get_num_threads()
        torch.set_num_threads(1)
        return lambda: torch.set_num_threads(previous)
    monkeypatch.setattr(predictive, "HAS_TORCH_PYG", False)
    monkeypatch.setattr(predictive_nn, "HAS_TORCH_PYG", False)
    return lambda: None


def clubbed_people(seed=0, nodes=60):
    """The seeded graph under a Knows `Graph` (as `community_model_on_graph("user")`) plus three clubs, keyed by
    text, whose size is a feature: person i joins club i mod 3, and each club counts its members, so edges of two
    more types (Person joins Club, Club counts Person) link the predicted people with another node type."""
    world = community_model_on_graph("user", seed=seed, nodes=nodes)
    model = world.model
    club = model.Concept("Club", identify_by={"id": String})
    club.size = model.Property(f"{club} has {Float:size}")
    world.person.club = model.Relationship(f"{world.person} joins {club:club}")
    club.member = model.Relationship(f"{club} counts {world.person:member}")
    model.con.execute("INSERT INTO club VALUES ('c0', 1.0), ('c1', 5.0), ('c2', 9.0)")
    world.club = club
    world.joins = (world.person.club.prop_obj.table_name, club.member.prop_obj.table_name)
    add_club_members(world, "person")
    return world


def add_club_members(world, people):
    """Link every person of the relation `people` (a table or registered frame with an `id` column) to club id mod 3,
    both ways."""
    con = world.model.con
    joins, counts = world.joins
    con.execute(f"INSERT INTO {joins} SELECT id, 'c' || (id % 3) FROM {people}")
    con.execute(f"INSERT INTO {counts} SELECT 'c' || (id % 3), id FROM {people}")


def fitted_on_clubs(world):
    """A GNN trained in process on the people of `clubbed_people`, the clubs' size among its features."""
    from veldra_duckdb.reasoners.predictive.predictive import GNN
    from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise, world.club.size])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"), n_epochs=30,
              lr=0.05, hidden_channels=8, seed=3)
    gnn.fit()
    return gnn
