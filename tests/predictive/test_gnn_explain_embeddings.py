"""Explanations and embeddings of a fitted GNN, read back from the tables, views and columns they write."""

from __future__ import annotations

import numpy as np
import pytest

from gnn_models import choose_road, community_model, split_query
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer


@pytest.fixture
def world():
    return community_model(seed=1)


@pytest.fixture(params=["torch", "numpy", "nearest-neighbour"])
def fitted(request, world, monkeypatch):
    restore = choose_road(request.param, monkeypatch)
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
              n_epochs=20, lr=0.05, hidden_channels=8, allow_fallback=request.param == "nearest-neighbour")
    gnn.fit()
    yield gnn
    restore()


def _neighbours(gnn, node):
    pairs = gnn.edge_index_dict[("Person", "to", "Person")]
    return {v for u, v in pairs if u == node} | {u for u, v in pairs if v == node}


def test_explanation_tables_views_and_concepts(world, fitted):
    gnn, target = fitted, 5
    node_concept, edge_concept = gnn.explain(target, top_k=3)
    model, name = world.model, gnn.gnn_name
    nodes = dict(model.con.execute(f"SELECT node, weight FROM explain_nodes_{name}").fetchall())
    edges = model.con.execute(f"SELECT src, dst, weight FROM explain_edges_{name}").fetchall()
    assert nodes["5"] == 1.0 and len(edges) > 0
    assert len({(src, dst) for src, dst, _ in edges}) == len(edges)  # each edge once
    # Every weighted edge touches the neighbourhood the explanation is about.
    near = {str(i) for i in _neighbours(gnn, 5) | {5}}
    assert all(src in near or dst in near for src, dst, _ in edges)
    assert all(0.0 < weight <= 1.0 for weight in nodes.values())
    if gnn.backend == "nearest-neighbour":
        assert {(src, dst) for src, dst, _ in edges} >= {("5", str(v)) for v in _neighbours(gnn, 5)}
        assert {weight for _, _, weight in edges} == {0.8}
    ref = node_concept.ref()
    frame = model.select(ref.node, ref.weight).to_df()
    assert dict(zip(frame.iloc[:, 0], frame.iloc[:, 1])) == nodes
    assert edge_concept.name == f"ExplainEdge_{name}"


def test_unknown_target_explains_itself_alone(world, fitted):
    fitted.explain("nobody")
    name = fitted.gnn_name
    assert world.model.con.execute(f"SELECT * FROM vesk_explain_nodes_{name}").fetchall() == [
        ("nobody", "nobody", 1.0)]
    assert world.model.con.execute(f"SELECT count(*) FROM explain_edges_{name}").fetchall() == [(0,)]


def test_embeddings_stored_by_the_text_of_the_key(world, torch_one_thread):
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
              n_epochs=5, hidden_channels=8)
    with pytest.raises(RuntimeError, match="has not been trained or pretrained yet"):
        gnn.get_embeddings("Person")
    gnn.fit()
    embeddings = gnn.get_embeddings("Person")
    with pytest.raises(ValueError, match="Concept 'Nowhere' not found in model."):
        gnn.save_embeddings("Nowhere", "emb")
    gnn.save_embeddings("Person", "emb")
    gnn.save_embeddings("Person", "emb")  # the column exists: only the update runs
    stored = dict(world.model.con.execute("SELECT id, emb FROM person").fetchall())
    assert len(stored) == 60 and all(np.allclose(stored[i], embeddings[i]) for i in range(60))
    with pytest.raises(Exception):
        world.model.con.execute("SELECT * FROM temp_emb_df").fetchall()
