"""A model holding the seeded two-community graph: people with two features and a community, linked through
edges of a default node concept, with a graph stand-in carrying the fields the estimator reads of a `Graph`."""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np

from community_graph import community_graph
from veldra_duckdb import Model
from veldra_duckdb.types import Float, Integer, String


def community_model(seed=0, nodes=60):
    graph = community_graph(seed=seed, nodes=nodes)
    model = Model(f"communities_{seed}")
    node = model.Concept("Node", identify_by={"id": String})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Property(f"{edge} from {node:src}")
    edge.dst = model.Property(f"{edge} to {node:dst}")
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
    con = model.con
    con.execute("INSERT INTO node SELECT CAST(i AS VARCHAR) FROM range(?) t(i)", [nodes])
    rows = [(i, float(features[i, 0]), float(features[i, 1]), int(graph["community"][i]), float(strength[i]),
             split[i]) for i in range(nodes)]
    con.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?, ?)", rows)
    pairs = sorted({tuple(sorted(pair)) for pair in graph["edge_index_dict"][("Person", "to", "Person")]})
    con.executemany("INSERT INTO edge VALUES (?, ?, ?)", [(k, str(a), str(b)) for k, (a, b) in enumerate(pairs)])
    stand_in = SimpleNamespace(model=model, directed=False, weighted=False, _node_concept=node, _edge_concept=edge,
                               _edge_src_relationship=edge.src, _edge_dst_relationship=edge.dst,
                               _edge_weight_relationship=None)
    return SimpleNamespace(model=model, person=person, node=node, edge=edge, graph=stand_in, data=graph)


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
