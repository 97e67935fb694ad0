"""Graph data and the GNN estimator over a real `Graph`: its own Node and Edge concepts (weighted or not, directed
or not) and an edge concept of the user's whose ends are relationships. Edge lists are checked against networkx."""

from __future__ import annotations

from types import SimpleNamespace

import networkx as nx
import numpy as np
import pytest

from gnn_models import community_model_on_graph, undirected_pairs
from veldra_duckdb import Graph, Model
from veldra_duckdb.reasoners.predictive import predictive_data, predictive_transformer
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_data import get_edges_query, prepare_gnn_data
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Float, Integer

SCORES = {"a": 1.0, "b": 2.0, "c": 4.0, "d": 9.0, "lone": 4.0}
LINKS = [("a", "b", 0.5), ("b", "c", 2.0), ("c", "a", 1.5), ("d", "c", 3.0)]
GRAPH_STATE = ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict")


def _estimator(model, graph, transformer=None, train=None):
    return SimpleNamespace(model=model, graph=graph, property_transformer=transformer or PropertyTransformer(),
                           train_rel=train, val_rel=None, **{field: {} for field in GRAPH_STATE})


def _oracle(links, directed, weighted):
    """(src, dst, weight) rows networkx gives for the links: each edge both ways when undirected."""
    kind = nx.DiGraph if directed else nx.Graph
    graph = kind()
    graph.add_weighted_edges_from(links)
    edges = graph.edges(data="weight") if directed else graph.to_directed().edges(data="weight")
    return sorted((src, dst, weight if weighted else 1.0) for src, dst, weight in edges)


def _pairs_by_id(gnn, edge_type):
    src_ids, dst_ids = gnn.idx_to_node[edge_type[0]], gnn.idx_to_node[edge_type[2]]
    return sorted((src_ids[a], dst_ids[b]) for a, b in gnn.edge_index_dict[edge_type])


@pytest.mark.parametrize("directed, weighted", [(True, True), (True, False), (False, True), (False, False)])
def test_default_concepts_give_the_networkx_edge_list_and_aligned_features(directed, weighted, monkeypatch):
    model = Model("default_graph")
    graph = Graph(model, directed=directed, weighted=weighted)
    node = graph._node_concept
    graph.Node.score = model.Property(f"{node} has {Float:score}")
    model.define(*[graph.Node.new(id=key, score=score) for key, score in SCORES.items()])
    model.define(*[graph.Edge.new(node.lookup(id=src), node.lookup(id=dst), weight if weighted else None)
                   for src, dst, weight in LINKS])
    expected = _oracle(LINKS, directed, weighted)
    rows = model.con.execute(get_edges_query(graph, undirected=not directed)).fetchall()
    assert sorted((src, dst, float(weight)) for src, _, dst, _, weight in rows) == expected
    assert {row[1] for row in rows} | {row[3] for row in rows} == {"Node"}

    results = []
    for arrow in (True, False):
        if not arrow:
            monkeypatch.setattr(predictive_data, "pa", None)
            monkeypatch.setattr(predictive_transformer, "pa", None)
        gnn = _estimator(model, graph, PropertyTransformer(continuous=[node.score]))
        for _ in range(2):  # a second preparation reads the same graph, not twice its edges
            prepare_gnn_data(gnn)
            assert list(gnn.edge_index_dict) == [("Node", "to", "Node")]
            assert _pairs_by_id(gnn, ("Node", "to", "Node")) == [(src, dst) for src, dst, _ in expected]
        index, ids = gnn.node_to_idx["Node"], gnn.idx_to_node["Node"]
        assert sorted(ids.values()) == sorted(SCORES) and all(index[ids[i]] == i for i in ids)
        scores = np.array(list(SCORES.values()))
        standard = {key: (score - scores.mean()) / scores.std() for key, score in SCORES.items()}
        np.testing.assert_allclose(gnn.features_dict["Node"][:, 0], [standard[ids[i]] for i in range(len(ids))])
        results.append((sorted(ids.values()), _pairs_by_id(gnn, ("Node", "to", "Node"))))
    assert results[0] == results[1]


@pytest.mark.parametrize("directed, members", [(True, False), (False, False), (True, True)])
def test_user_edge_concept_with_relationship_ends_is_typed_by_its_ends(directed, members):
    """Ends given as the references read off the concept, or as the declared member objects themselves."""
    model = Model("jobs")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Float:age}")
    person.follows = model.Relationship(f"{person} follows {person:follows}")
    company = model.Concept("Company", identify_by={"id": Integer})
    job = model.Concept("Job", identify_by={"id": Integer})
    job.worker = model.Relationship(f"{job} done by {person}")
    job.employer = model.Relationship(f"{job} for {company}")
    job.hours = model.Property(f"{job} takes {Float:hours}")
    model.define(*[person.new(id=key, age=10.0 * key) for key in (1, 2, 3)], company.new(id=7), company.new(id=8))
    model.define(*[job.new(id=key, worker=person.lookup(id=who), employer=company.lookup(id=where), hours=hours)
                   for key, who, where, hours in ((1, 2, 7, 4.0), (2, 3, 7, 8.0), (3, 3, 8, 1.0))])
    model.define(person.follows(person.lookup(id=1), person.lookup(id=2)))
    ends = [job.properties[name] if members else getattr(job, name) for name in ("worker", "employer", "hours")]
    graph = Graph(model, directed=directed, weighted=True, node_concept=person, edge_concept=job,
                  edge_src_relationship=ends[0], edge_dst_relationship=ends[1], edge_weight_relationship=ends[2])
    forward = [(2, "Person", 7, "Company", 4.0), (3, "Person", 7, "Company", 8.0), (3, "Person", 8, "Company", 1.0)]
    backward = [(dst, dst_type, src, src_type, weight) for src, src_type, dst, dst_type, weight in forward]
    expected = forward if directed else forward + backward
    assert sorted(model.con.execute(get_edges_query(graph, undirected=not directed)).fetchall()) == sorted(expected)

    train = model.select(person.id, person.age).where(person.age < 25)
    gnn = _estimator(model, graph, PropertyTransformer(continuous=[person.age]), train)
    prepare_gnn_data(gnn)
    index = gnn.node_to_idx["Person"]
    assert all(index[key] == index[str(key)] for key in (1, 2, 3)) and gnn.id_to_concept["3"] == "Person"
    edge_types = {("Person", "to", "Company"): [(2, 7), (3, 7), (3, 8)], ("Person", "follows", "Person"): [(1, 2)]}
    if not directed:
        edge_types[("Company", "to", "Person")] = [(7, 2), (7, 3), (8, 3)]
    # The Job concept's own relationships are not edges: Job is not a node of the graph.
    assert {edge_type: _pairs_by_id(gnn, edge_type) for edge_type in gnn.edge_index_dict} == edge_types
    # Scaled by the training rows (ages 10 and 20) alone.
    ages = {gnn.idx_to_node["Person"][i]: value for i, value in enumerate(gnn.features_dict["Person"][:, 0])}
    assert ages == pytest.approx({1: -1.0, 2: 1.0, 3: 3.0})


@pytest.mark.parametrize("road", ["numpy", "torch"], indirect=True)
@pytest.mark.parametrize("kind", ["default", "user"])
def test_seeded_gnn_learns_the_communities_and_writes_predictions_back(kind, road):
    world = community_model_on_graph(kind)
    model, person = world.model, world.person

    def fitted():
        split = person.ref()
        gnn = GNN(graph=world.graph, property_transformer=PropertyTransformer(continuous=[person.signal, person.noise]),
                  train=model.select(split.id, split.community).where(split.split == "train"),
                  validation=model.select(split.id, split.community).where(split.split == "validation"),
                  n_epochs=80, lr=0.05, hidden_channels=16, eval_metric="accuracy", seed=7)
        gnn.fit()
        return gnn

    gnn = fitted()
    assert gnn.backend == road and gnn.eval_score >= 0.85
    pairs = [pair for a, b in undirected_pairs(world.data) for pair in ((a, b), (b, a))]
    assert list(gnn.edge_index_dict) == [("Person", "to", "Person")]
    assert _pairs_by_id(gnn, ("Person", "to", "Person")) == sorted(pairs)
    validation = person.ref()
    gnn.predictions(model.select(validation).where(validation.split == "validation"))
    rows = model.con.execute(f"SELECT p.community, v.predicted_labels FROM person p JOIN vesk_pred_{gnn.gnn_name} v "
                             "ON CAST(p.id AS VARCHAR) = v.id").fetchall()
    assert len(rows) == 20 and np.mean([truth == label for truth, label in rows]) == pytest.approx(gnn.eval_score)
    assert fitted()._predict_ids(list(range(60)), "Person") == gnn._predict_ids(list(range(60)), "Person")
