import math

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from community_graph import KNOWS, PERSON, community_graph, labelled_frames, own_feature_accuracy  # noqa: E402
from tensor_helpers import copy_array_weights_into  # noqa: E402
from veldra_duckdb.reasoners.predictive import predictive_nn as nn  # noqa: E402
from veldra_duckdb.reasoners.predictive import predictive_numpy as pn  # noqa: E402

HYPER = {"n_epochs": 60, "hidden_channels": 16}
AB, BA, AA = ("A", "to", "B"), ("B", "to", "A"), ("A", "to", "A")


def _train(graph, labels, task_type, seed=1, **options):
    train, validation = labelled_frames(graph, labels)
    model, data = nn.train_gnn_local(
        graph["features_dict"], graph["edge_index_dict"], train, validation, PERSON, task_type,
        graph["node_to_idx"], {**HYPER, **options}, seed=seed,
    )
    return model, data, validation


def test_tensor_and_array_networks_agree_with_copied_weights(torch_one_thread, capsys):
    rng = np.random.default_rng(0)
    features = {"A": rng.standard_normal((30, 4)), "B": rng.standard_normal((20, 3))}
    edges = {
        AB: rng.integers(0, 20, size=(80, 2)).tolist(),
        BA: rng.integers(0, 20, size=(60, 2)).tolist(),
        AA: rng.integers(0, 20, size=(50, 2)).tolist(),
    }
    train = __import__("pandas").DataFrame({"id": [0, 1, 2], "label": [0, 1, 2]})
    node_to_idx = {"A": {i: i for i in range(30)}, "B": {i: i for i in range(20)}}
    tensor_model, data = nn.train_gnn_local(features, edges, train, train, "A", "multiclass_classification",
                                            node_to_idx, {"n_epochs": 0, "hidden_channels": 8})
    x_dict, edge_arrays, counts = pn.build_numpy_gnn(features, edges, node_to_idx, "A")
    array_model = pn.NumpyHeteroSAGE({"A": 4, "B": 3}, list(edge_arrays), 8, 3, {AB: True}, seed=3)
    copy_array_weights_into(tensor_model, array_model)
    with torch.no_grad():
        expected = tensor_model(data.x_dict, data.edge_index_dict)
    out = array_model.forward(x_dict, edge_arrays, counts)
    for name in ("A", "B"):
        np.testing.assert_allclose(out[name], expected[name].numpy(), atol=1e-5)
    assert capsys.readouterr().out.count("Vesk Dynamic Harmonization") == 3


@pytest.mark.parametrize("graph_seed", [0, 1])
def test_the_graph_lifts_classification_above_own_features(torch_one_thread, graph_seed):
    graph = community_graph(graph_seed)
    model, data, validation = _train(graph, graph["community"], "binary_classification")
    probs, labels, _ = nn.evaluate_gnn_local(model, data, list(validation["id"]), graph["node_to_idx"], PERSON,
                                             "binary_classification")
    assert own_feature_accuracy(graph) <= 0.8
    assert np.mean(np.array(labels) == validation["label"].to_numpy()) >= 0.85
    assert not model.training


def test_regression_explains_most_of_the_variance(torch_one_thread):
    graph = community_graph(0)
    model, data, validation = _train(graph, 1.0 + 2.0 * graph["community"], "regression", n_epochs=100)
    _, _, values = nn.evaluate_gnn_local(model, data, list(validation["id"]), graph["node_to_idx"], PERSON,
                                         "regression")
    truth = validation["label"].to_numpy()
    assert 1 - np.sum((np.array(values) - truth) ** 2) / np.sum((truth - truth.mean()) ** 2) > 0.5


def test_same_seed_same_predictions_and_the_global_generator_is_untouched(torch_one_thread):
    graph = community_graph(0)
    torch.manual_seed(123)
    expected_draw = torch.rand(1)
    torch.manual_seed(123)
    runs = [_train(graph, graph["community"], "binary_classification", seed=seed) for seed in (7, 7, 8)]
    assert torch.equal(torch.rand(1), expected_draw)
    predictions = [
        nn.evaluate_gnn_local(model, data, graph["ids"], graph["node_to_idx"], PERSON, "binary_classification")
        for model, data, _ in runs
    ]
    assert predictions[0] == predictions[1] and predictions[0][0] != predictions[2][0]


def test_homophily_lines_and_high_pass_switch(torch_one_thread, capsys):
    features = {"A": np.array([[1.0, 0.0], [0.0, 1.0]]), "B": np.array([[1.0, 0.0]])}
    edges = {BA: [(0, 0)], AB: [(1, 0)], ("C", "to", "A"): []}
    train = __import__("pandas").DataFrame({"id": ["a"], "label": [1.0]})
    model, _ = nn.train_gnn_local(features, edges, train, train, "A", "regression", {"A": {"a": 0}},
                                  {"n_epochs": 1})
    assert capsys.readouterr().out.splitlines() == [
        "Vesk Dynamic Harmonization - Relation ('B', 'to', 'A'): homophily = 1.0000 -> HOMOPHILY (Low-Pass SAGE)",
        "Vesk Dynamic Harmonization - Relation ('A', 'to', 'B'): homophily = 0.0000 -> HETEROPHILY (High-Pass Conv)",
        "Vesk Dynamic Harmonization - Relation ('C', 'to', 'A'): homophily = 1.0000 -> HOMOPHILY (Low-Pass SAGE)",
    ]
    assert [nn.get_hetero_conv_module(model.conv2, et).high_pass for et in (BA, AB)] == [False, True]


def test_no_training_node_is_refused(torch_one_thread):
    graph = community_graph(0)
    train = __import__("pandas").DataFrame({"id": ["nobody"], "label": [1]})
    with pytest.raises(ValueError, match=r"^GNN training failed: the training relationship for concept 'Person' "
                                         r"matched zero nodes .* among the graph nodes for 'Person'\.$"):
        nn.train_gnn_local(graph["features_dict"], graph["edge_index_dict"], train, train, PERSON,
                           "binary_classification", graph["node_to_idx"], {})


@pytest.mark.parametrize(
    ("features", "pairs", "expected"),
    [
        ({"A": [[1.0, 0.0], [0.0, 1.0]], "B": [[1.0, 0.0]]}, [(0, 0), (1, 0)], 0.5),
        ({"A": [[1.0, 0.0, 7.0]], "B": [[-2.0, 0.0]]}, [(0, 0)], -1.0),
        ({"A": [[0.0, 0.0]], "B": [[1.0, 0.0]]}, [(0, 0)], 0.0),
        ({"A": [[float("nan"), 1.0]], "B": [[1.0, 0.0]]}, [(0, 0)], 1.0),
        ({"A": [[1.0]]}, [(0, 0)], 1.0),
        ({"A": np.zeros((1, 0)), "B": [[1.0]]}, [(0, 0)], 1.0),
        ({"A": [[1.0]], "B": [[1.0]]}, [], 1.0),
    ],
)
def test_tensor_homophily(features, pairs, expected):
    scores = nn.classify_relationship_homophily(features, {AB: pairs})
    assert list(scores) == [AB] and math.isclose(scores[AB], expected, abs_tol=1e-6)


class _Keys(dict):
    pass


class _Layer:
    def __init__(self, convs):
        self.convs = convs


@pytest.mark.parametrize(
    ("container", "found"),
    [
        (_Layer({AB: "by triple"}), "by triple"),
        (_Layer({"A___to___B": "three underscores"}), "three underscores"),
        (_Keys({AB: "by triple"}), "by triple"),
        (_Keys({"A__to__B": "two underscores"}), "two underscores"),
        (_Keys({"A, to, B": "comma"}), "comma"),
        (_Keys({"('A', 'to', 'B')": "printed"}), "printed"),
        (_Keys({"x": 1, "A_to_B_v2": "contains", "A_to_B_v3": "later"}), "contains"),
        (_Keys({"A_to_AB": "contains first", "A__to__B": "exact"}), "exact"),
        (object(), None),
    ],
)
def test_convolution_lookup(container, found):
    assert nn.get_hetero_conv_module(container, AB) == found


def _convolution_by_hand(conv, x, pairs, mask):
    """lin_self(x_v) + the mean over v's incoming edges of the message times the edge's weight, in NumPy."""
    weight = {name: getattr(conv, name).weight.detach().numpy().astype(np.float64)
              for name in ("lin_src", "lin_dst", "lin_self")}
    out = x @ weight["lin_self"].T + conv.lin_self.bias.detach().numpy()
    for v in range(x.shape[0]):
        arriving = [(k, u) for k, (u, d) in enumerate(pairs) if d == v]
        if len(arriving) == 0:
            continue
        total = 0.0
        for k, u in arriving:
            message = x[u] @ weight["lin_src"].T
            if conv.high_pass:
                message = x[v] @ weight["lin_dst"].T - message
            total = total + message * (1.0 if mask is None else mask[k])
        out[v] += total / len(arriving)
    return out


@pytest.mark.parametrize("high_pass", [True, False])
@pytest.mark.parametrize(("width", "out_channels"), [(3, 5), (6, 2)])
@pytest.mark.parametrize("masked", [False, True])
def test_one_convolution_against_its_formula(torch_one_thread, high_pass, width, out_channels, masked):
    # Node 0 has a self loop, node 2 two incoming edges, nodes 4 and 5 none.
    pairs = [(0, 0), (1, 2), (3, 2), (2, 1), (5, 3), (0, 1)]
    rng = np.random.default_rng(width)
    x = rng.standard_normal((6, width))
    mask = rng.random(len(pairs)) if masked else None
    torch.manual_seed(0)
    conv = nn.AdaptiveConv((-1, -1), out_channels)
    conv.high_pass = high_pass
    tensor_x = torch.tensor(x, dtype=torch.float32)
    edge_index = torch.tensor(pairs).T.contiguous()
    with torch.no_grad():
        conv(tensor_x, edge_index)
        if masked:
            conv._edge_mask = torch.tensor(mask, dtype=torch.float32)
        got = conv(tensor_x, edge_index).numpy()
    np.testing.assert_allclose(got, _convolution_by_hand(conv, x, pairs, mask), atol=1e-5)
