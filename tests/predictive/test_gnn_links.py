"""Foreign-key links between node concepts are edges of a GNN's graph; a graph it cannot learn over is refused."""

from __future__ import annotations

import numpy as np
import pytest

from veldra_duckdb import ForeignKey, Graph, Model
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Float, Integer


def _fleet(link):
    """Planes whose class (0 or 1) only their flights' distances tell: class-1 planes fly long. `link` is how a
    flight names its plane: a foreign key, or a relationship from flight to plane."""
    rng = np.random.default_rng(0)
    model = Model(f"fleet_{link}")
    plane = model.Concept("Plane", identify_by={"id": Integer})
    plane.seats = model.Property(f"{plane} has {Float:seats}")
    plane.kind = model.Property(f"{plane} has {Integer:kind}")
    flight = model.Concept("Flight", identify_by={"id": Integer})
    flight.distance = model.Property(f"{flight} has {Float:distance}")
    if link == "foreign key":
        flight.plane = model.Property(f"{flight} flown by {plane}", mapped_to=ForeignKey("plane_id"))
    else:
        flight.plane = model.Relationship(f"{flight} flown by {plane:plane}")
    kinds = np.arange(40) % 2
    model.con.executemany("INSERT INTO plane VALUES (?, ?, ?)",
                          [(i, float(rng.normal()), int(kinds[i])) for i in range(40)])
    flights = [(k, float(rng.normal(3.0 if kinds[k % 40] else -3.0)), k % 40) for k in range(200)]
    if link == "foreign key":
        model.con.executemany("INSERT INTO flight VALUES (?, ?, ?)", flights)
    else:
        model.con.executemany("INSERT INTO flight (id, distance) VALUES (?, ?)", [row[:2] for row in flights])
        model.con.executemany("INSERT INTO rel_flight_plane_plane VALUES (?, ?)", [(k, p) for k, _, p in flights])
    transformer = PropertyTransformer(continuous=[plane.seats, flight.distance])
    p = plane.ref()
    gnn = GNN(graph=Graph(model, directed=False, weighted=False), property_transformer=transformer,
              train=model.select(p.id, p.kind).where(p.id < 30), validation=model.select(p.id, p.kind).where(
                  p.id >= 30), eval_metric="accuracy", n_epochs=60, lr=0.05, hidden_channels=8)
    return model, gnn, flights


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_a_foreign_key_link_carries_messages_both_ways(road):
    model, gnn, flights = _fleet("foreign key")
    gnn.fit()
    index = {name: gnn.node_to_idx[name] for name in ("Flight", "Plane")}
    expected = sorted((index["Flight"][k], index["Plane"][p]) for k, _, p in flights)
    assert sorted(gnn.edge_index_dict[("Flight", "plane", "Plane")]) == expected
    assert sorted((b, a) for a, b in gnn.edge_index_dict[("Plane", "rev_plane", "Flight")]) == expected
    # Only the flights tell the classes apart (the planes' own feature is noise).
    assert gnn.eval_score >= 0.9


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_a_concept_that_only_sends_is_refused_in_a_sentence_on_both_roads(road):
    _, gnn, _ = _fleet("relationship")
    with pytest.raises(ValueError, match=r"^GNN training failed: concept\(s\) 'Flight' are the source of an edge but "
                                         r"never the destination of one"):
        gnn.fit()
    assert gnn.backend is None
