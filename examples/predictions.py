"""Predictions with a graph neural network: stations linked by the trips between them, a label known for some of
them; fit on the training stations, score the validation ones, predict the rest and read the values written back.

It trains with torch and torch_geometric when they are installed (`make install EXTRAS=dev,gnn`), and on plain
arrays (NumPy) when they are not. Run with `.venv/bin/python examples/predictions.py`.
"""

import numpy as np
import pandas as pd

from show import show
from veldra_duckdb import Graph, Model, count, where
from veldra_duckdb.reasoners.predictive import GNN, PropertyTransformer
from veldra_duckdb.types import Float, Integer, String


def stations(seed: int = 7, size: int = 60) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Stations in two districts, whether each runs empty in the morning (the hill district's do; unknown for the
    new stations), two features (the elevation tells the district only roughly) and trips mostly inside a
    district."""
    rng = np.random.default_rng(seed)
    hill = np.repeat([0, 1], size // 2)
    rng.shuffle(hill)
    split = np.where(np.arange(size) < 30, "train", np.where(np.arange(size) < 45, "validation", "new"))
    frame = pd.DataFrame({
        "id": np.arange(size),
        "elevation": np.round(40.0 + 25.0 * hill + rng.normal(0.0, 20.0, size), 1),
        "docks": rng.integers(10, 30, size).astype(float),
        "runs_empty": pd.array(np.where(split == "new", None, hill), dtype="Int64"),
        "split": split,
    })
    trips = set()
    for station in range(size):
        same = np.flatnonzero((hill == hill[station]) & (np.arange(size) != station))
        other = np.flatnonzero(hill != hill[station])
        for end in [*rng.choice(same, 4, replace=False), *rng.choice(other, 1, replace=False)]:
            trips.add(tuple(sorted((station, int(end)))))
    return frame, pd.DataFrame(sorted(trips), columns=["a", "b"]).reset_index(names="id")


STATIONS, TRIPS = stations()


def main() -> None:
    model = Model("stations")
    station = model.Concept("Station", identify_by={"id": Integer})
    station.elevation = model.Property(f"{station} lies at {Float:elevation}")
    station.docks = model.Property(f"{station} has {Float:docks}")
    station.runs_empty = model.Property(f"{station} runs empty {Integer:runs_empty}")
    station.split = model.Property(f"{station} belongs to {String:split}")
    trip = model.Concept("Trip", identify_by={"id": Integer})
    trip.a = model.Relationship(f"{trip} links {station:a}")
    trip.b = model.Relationship(f"{trip} and {station:b}")

    rows = model.data(STATIONS)
    model.define(station.new(id=rows.id, elevation=rows.elevation, docks=rows.docks,
                             runs_empty=rows.runs_empty, split=rows.split))
    trips = model.data(TRIPS)
    model.define(trip.new(id=trips.id, a=station.lookup(id=trips.a), b=station.lookup(id=trips.b)))

    network = Graph(model, directed=False, weighted=False, node_concept=station, edge_concept=trip,
                    edge_src_relationship=trip.a, edge_dst_relationship=trip.b)
    # The training and validation queries select the entity's identity, then the label to learn.
    s = station.ref()
    train = where(s.split == "train").select(s.id, s.runs_empty)
    validation = where(s.split == "validation").select(s.id, s.runs_empty)
    gnn = GNN(graph=network, property_transformer=PropertyTransformer(continuous=[station.elevation, station.docks]),
              train=train, validation=validation, eval_metric="accuracy", n_epochs=80, lr=0.05, hidden_channels=16,
              seed=3)
    gnn.fit()  # prints the validation score
    print(f"\nTrained on {gnn.backend}; validation accuracy {gnn.eval_score:.3f}")

    # predictions(domain) predicts the entities a query selects and writes the values onto them.
    gnn.predictions(where(s.split != "train").select(s))
    # The values are members of Station now: predictions_predicted_labels, predictions_probs (the probability of
    # class 1) and predictions_predicted_value.
    show("Predicted for the new stations:",
         where(station.split == "new").select(
             station.id.alias("station"), station.predictions_predicted_labels.alias("runs_empty"),
             station.predictions_probs.alias("probability")).to_df().round(3))
    known, predicted = station.runs_empty, station.predictions_predicted_labels
    show("Validation stations by known and predicted label:",
         where(station.split == "validation").select(
             known.alias("known"), predicted.alias("predicted"),
             count(station).per(known, predicted).alias("stations")).to_df())


if __name__ == "__main__":
    main()
