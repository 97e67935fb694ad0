import numpy as np
import pandas as pd
import pytest

from community_graph import KNOWS, PERSON, community_graph, labelled_frames, own_feature_accuracy
from veldra_duckdb.reasoners.predictive import predictive_numpy as pn

HYPER = {"n_epochs": 60, "hidden_channels": 16}


def _train(graph, labels, task_type, seed=42, **options):
    train, validation = labelled_frames(graph, labels)
    scores = pn.classify_relationship_homophily_numpy(graph["features_dict"], graph["edge_index_dict"])
    high_pass = {edge_type: score <= 0.3 for edge_type, score in scores.items()}
    model, state = pn.train_gnn_numpy(
        graph["features_dict"], graph["edge_index_dict"], train, validation, PERSON, task_type,
        graph["node_to_idx"], {**HYPER, **options}, relation_high_pass=high_pass, seed=seed,
    )
    return model, state, validation


@pytest.mark.parametrize("graph_seed", [0, 1])
def test_the_graph_lifts_classification_above_own_features(graph_seed):
    graph = community_graph(graph_seed)
    model, state, validation = _train(graph, graph["community"], "binary_classification")
    probs, labels, values = pn.evaluate_gnn_numpy(
        model, state, list(validation["id"]), graph["node_to_idx"], PERSON, "binary_classification"
    )
    assert own_feature_accuracy(graph) <= 0.8
    assert np.mean(np.array(labels) == validation["label"].to_numpy()) >= 0.85
    assert values == [0.0] * len(labels) and all(0.0 <= p <= 1.0 for p in probs)


def test_regression_explains_most_of_the_variance():
    graph = community_graph(0)
    target = 1.0 + 2.0 * graph["community"]
    model, state, validation = _train(graph, target, "regression", n_epochs=100)
    _, _, values = pn.evaluate_gnn_numpy(model, state, list(validation["id"]), graph["node_to_idx"], PERSON,
                                         "regression")
    truth = validation["label"].to_numpy()
    r2 = 1 - np.sum((np.array(values) - truth) ** 2) / np.sum((truth - truth.mean()) ** 2)
    assert r2 > 0.5


def test_same_seed_same_predictions_and_the_state_holds_the_trained_arrays():
    graph = community_graph(0)
    runs = [_train(graph, graph["community"], "binary_classification", seed=seed) for seed in (7, 7, 8)]
    predictions = [
        pn.evaluate_gnn_numpy(model, state, graph["ids"], graph["node_to_idx"], PERSON, "binary_classification")
        for model, state, _ in runs
    ]
    assert predictions[0] == predictions[1] and predictions[0] != predictions[2]
    state = runs[0][1]
    assert set(state) == {"x_dict", "edge_arrays", "node_counts", "src_cname", "task_type"}
    assert state["src_cname"] == PERSON and state["node_counts"] == {PERSON: 60}
    assert list(state["edge_arrays"]) == [KNOWS]


def test_zero_epochs_return_the_initial_network():
    graph = community_graph(0)
    model, _, _ = _train(graph, graph["community"], "binary_classification", seed=3, n_epochs=0)
    fresh = pn.NumpyHeteroSAGE({PERSON: 2}, [KNOWS], 16, 2, {}, seed=3)
    for trained, initial in zip(model.modules(), fresh.modules()):
        np.testing.assert_array_equal(trained.W, initial.W)


@pytest.mark.parametrize(("train_labels", "width"), [([0, 0], 1), ([0, 1], 2), ([2, 5], 6)])
def test_output_width_follows_the_largest_training_label(train_labels, width):
    graph = community_graph(0)
    train = pd.DataFrame({"id": ["p0", "p1"], "label": train_labels})
    validation = pd.DataFrame({"id": ["p2"], "label": [9]})
    model, _ = pn.train_gnn_numpy(graph["features_dict"], graph["edge_index_dict"], train, validation, "",
                                  "multiclass_classification", graph["node_to_idx"], {"n_epochs": 1})
    assert model.conv2[KNOWS].lin_self.W.shape[0] == width


def test_overlapping_splits_warn_with_a_sorted_sample_and_train_on_the_validation_label():
    graph = community_graph(0)
    train = pd.DataFrame({"id": ["p7", "p12", "p3"], "label": [1.0, 1.0, 1.0]})
    validation = pd.DataFrame({"id": ["p12", "p7", "p9"], "label": [5.0, 5.0, 5.0]})
    with pytest.warns(RuntimeWarning) as caught:
        pn.train_gnn_numpy(graph["features_dict"], graph["edge_index_dict"], train, validation, PERSON,
                           "regression", graph["node_to_idx"], {"n_epochs": 1})
    assert str(caught[0].message).startswith(
        "vesk GNN: 2 id(s) appear in BOTH the training and validation splits for concept 'Person' (e.g. ['p12', 'p7'])."
    )
    assert caught[0].filename == __file__


A, B, C = ("A", "to", "B"), ("B", "to", "A"), ("C", "to", "A")


@pytest.mark.parametrize(
    ("edges", "train_cname", "message"),
    [
        ({A: []}, "A", "the graph has no edges"),
        ({A: [(0, 0)]}, "A", "concept 'A' is never the destination of any edge"),
        ({A: [(0, 0)], B: [(0, 0)], C: [(0, 0)]}, "A", r"concept\(s\) 'C' are the source of an edge but never"),
        ({A: [(0, 0)], B: [(0, 0)]}, "A", "the training relationship for concept 'A' matched zero nodes"),
    ],
)
def test_graphs_that_cannot_train_are_refused(edges, train_cname, message):
    features = {"A": np.ones((2, 2)), "B": np.ones((2, 2)), "C": np.ones((1, 2))}
    node_to_idx = {"A": {"a0": 0, "a1": 1}, "B": {"b0": 0}}
    ids = ["b0"] if "zero nodes" in message else ["a0"]
    train = pd.DataFrame({"id": ids, "label": [1]})
    with pytest.raises(ValueError, match=f"^GNN training failed: {message}"):
        pn.train_gnn_numpy(features, edges, train, train.iloc[:0], train_cname, "binary_classification",
                           node_to_idx, {})


def test_source_only_concepts_are_listed_sorted_and_quoted():
    edges = {("Order", "to", "A"): [(0, 0)], ("Item", "to", "A"): [(0, 0)]}
    train = pd.DataFrame({"id": ["a0"], "label": [1]})
    with pytest.raises(ValueError, match=r"concept\(s\) 'Item', 'Order' are the source"):
        pn.train_gnn_numpy({}, edges, train, train.iloc[:0], "A", "binary_classification", {"A": {"a0": 0}}, {})


@pytest.mark.parametrize(
    ("row", "task_type", "expected"),
    [
        ([-2.5], "regression", (1.0, 0.0, 0.0)),
        ([3.25], "regression", (1.0, 3.25, 3.25)),
        ([float("nan")], "regression", (1.0, 0.0, 0.0)),
        ([0.0, 0.0], "binary_classification", (0.5, 0, 0.0)),
        ([1.0, 3.0, 2.0], "multiclass_classification", (0.6652409, 1, 0.0)),
        ([5.0, 0.0, 0.0], "multiclass_classification", (0.0066484, 0, 0.0)),
        ([4.0], "binary_classification", (1.0, 0, 0.0)),
    ],
)
def test_prediction_triple(row, task_type, expected):
    output = np.array([row], dtype=np.float32)
    index = {"known": 0, "past the rows": 3}
    probs, labels, values = pn.prediction_triple(output, ["known", "unknown", "past the rows", "known"], index,
                                                 task_type)
    assert probs[0] == pytest.approx(expected[0], abs=1e-6) and labels[0] == expected[1] and values[0] == expected[2]
    assert (probs[1:3], labels[1:3], values[1:3]) == ([0.0, 0.0], [0, 0], [0.0, 0.0])
    assert (probs[3], labels[3]) == (probs[0], labels[0]) and type(labels[1]) is int


def test_evaluation_without_a_model_or_ids():
    assert pn.evaluate_gnn_numpy(None, {}, ["x"], {}, "A", "regression") == ([], [], [])
    graph = community_graph(0)
    model, state, _ = _train(graph, graph["community"], "binary_classification", n_epochs=1)
    assert pn.evaluate_gnn_numpy(model, state, [], {}, PERSON, "regression") == ([], [], [])
