"""A GNN over a concept keyed by any type trains on its labelled entities and writes a prediction onto every one,
whichever road predicts: the keys are matched in one text form, DuckDB's."""

from __future__ import annotations

import datetime

import numpy as np
import pytest

from community_graph import community_graph
from gnn_models import undirected_pairs
from veldra_duckdb import Graph, Model
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Date, DateTime, Float, Integer, String

NODES = 60
KEYS = {
    "integer": (Integer, lambda i: i * 7 - 100),
    "text": (String, lambda i: f"k'{i} \u00e9"),
    "float": (Float, lambda i: i + 0.25),
    "date": (Date, lambda i: datetime.date(2020, 2, 1) + datetime.timedelta(days=i)),
    "datetime with fractions": (DateTime, lambda i: datetime.datetime(2021, 1, 1, 10) + datetime.timedelta(
        seconds=1.5 * i, microseconds=123 * (i % 3))),
}


def _world(kind):
    key_type, key_of = KEYS[kind]
    data = community_graph(seed=61, nodes=NODES)
    model = Model(f"keys_{kind.replace(' ', '_')}")
    person = model.Concept("Person", identify_by={"key": key_type})
    person.signal = model.Property(f"{person} has {Float:signal}")
    person.community = model.Property(f"{person} has {Integer:community}")
    person.split = model.Property(f"{person} has {String:split}")
    split = np.full(NODES, "test", dtype=object)
    split[data["train"]] = "train"
    split[data["validation"]] = "validation"
    keys = [key_of(i) for i in range(NODES)]
    model.con.executemany("INSERT INTO person VALUES (?, ?, ?, ?)", [
        (keys[i], float(data["features_dict"]["Person"][i, 0]), int(data["community"][i]), split[i])
        for i in range(NODES)])
    knows = model.Concept("Knows", identify_by={"id": Integer})
    knows.a = model.Relationship(f"{knows} from {person}")
    knows.b = model.Relationship(f"{knows} to {person}")
    graph = Graph(model, directed=False, weighted=False, node_concept=person, edge_concept=knows,
                  edge_src_relationship=knows.a, edge_dst_relationship=knows.b)
    pairs = undirected_pairs(data)
    con = model.con
    con.executemany(f"INSERT INTO {graph._edge_concept.table_name} (id) VALUES (?)", [(k,) for k in range(len(pairs))])
    for position, member in enumerate((graph.EdgeSrc, graph.EdgeDst)):
        con.executemany(f"INSERT INTO {member.prop_obj.table_name} VALUES (?, ?)",
                        [(k, keys[pair[position]]) for k, pair in enumerate(pairs)])
    ref = person.ref()
    gnn = GNN(graph=graph, property_transformer=PropertyTransformer(continuous=[person.signal]),
              train=model.select(ref.key, ref.community).where(ref.split == "train"),
              validation=model.select(ref.key, ref.community).where(ref.split == "validation"),
              n_epochs=20, lr=0.05, hidden_channels=8, seed=3, eval_metric="accuracy")
    return model, person, gnn


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
@pytest.mark.parametrize("kind", list(KEYS))
def test_every_entity_is_trained_on_and_predicted_whatever_its_key_type(road, kind):
    from veldra_duckdb.reasoners.predictive.predictive_current import current_graph, prediction_frame

    model, person, gnn = _world(kind)
    gnn.fit()
    assert gnn.eval_score is not None
    gnn.predictions()
    written = model.con.execute("SELECT CAST(key AS VARCHAR), predictions_probs FROM person").fetchall()
    assert len(written) == NODES and all(prob is not None for _, prob in written)
    in_process = prediction_frame(gnn, current_graph(gnn), "Person", None)
    assert dict(written) == pytest.approx(dict(zip(in_process["id"], in_process["probs"].astype(float))), abs=1e-5)
    # A domain read back from the model reaches the same entities.
    ref = person.ref()
    gnn.predictions(domain=model.select(ref.key).where(ref.split == "validation"))
    assert model.con.execute("SELECT count(*) FROM person WHERE predictions_probs IS NOT NULL").fetchone()[0] == NODES
