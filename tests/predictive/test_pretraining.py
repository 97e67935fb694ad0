import numpy as np
import pandas as pd
import pytest

from community_graph import KNOWS, PERSON, community_graph, few_labels
from veldra_duckdb.reasoners.predictive import predictive_pretrain


def test_an_unknown_method_is_refused_before_torch_is_consulted(monkeypatch):
    monkeypatch.setattr(predictive_pretrain, "HAS_TORCH_PYG", False)
    with pytest.raises(ValueError) as caught:
        predictive_pretrain.pretrain_gnn_local({}, {}, "contrastive")
    assert str(caught.value) == (
        "pretrain_gnn_local: unknown method 'contrastive', expected one of ('link_prediction', 'attribute_masking')"
    )
    assert predictive_pretrain.pretrain_gnn_local({}, {}, "attribute_masking") is None


torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from veldra_duckdb.reasoners.predictive import predictive_nn as nn  # noqa: E402


@pytest.mark.parametrize(
    ("pairs", "sources", "destinations", "requested", "expected_columns"),
    [
        ([(0, 0), (1, 2)], 5, 5, None, 2),
        ([(0, 0)], 5, 5, 0, 0),
        ([(s, d) for s in range(2) for d in range(3)], 2, 3, None, 0),
        ([(0, 1)], 50, 50, 5000, 5000),
    ],
)
def test_negative_samples_avoid_every_positive_pair(torch_one_thread, pairs, sources, destinations, requested,
                                                    expected_columns):
    torch.manual_seed(0)
    edge_index = torch.tensor(pairs, dtype=torch.int64).T
    negatives = predictive_pretrain.sample_negative_edges(edge_index, sources, destinations, requested)
    assert negatives.dtype == torch.int64 and tuple(negatives.shape) == (2, expected_columns)
    positives = set(pairs)
    assert all((int(s), int(d)) not in positives for s, d in negatives.T)
    assert bool((negatives[0] < sources).all()) and bool((negatives[1] < destinations).all())


@pytest.mark.parametrize("method", ["link_prediction", "attribute_masking"])
def test_pretraining_builds_an_encoder_that_warm_starts_training(torch_one_thread, method, capsys):
    graph = community_graph(0)
    hyper = {"n_epochs": 30, "hidden_channels": 16, "out_channels": 8}
    model = predictive_pretrain.pretrain_gnn_local(graph["features_dict"], graph["edge_index_dict"], method, hyper,
                                                   graph["node_to_idx"], seed=3)
    assert not model.training and model.method == method
    assert hasattr(model, "decoders") is (method == "attribute_masking")
    with torch.no_grad():
        data = nn.hetero_graph(graph["features_dict"], graph["edge_index_dict"])
        z = model(data.x_dict, data.edge_index_dict)
    assert tuple(z[PERSON].shape) == (60, 8)
    reconstructions = model.decode_features(z)
    assert (list(reconstructions) == [PERSON]) is (method == "attribute_masking")

    train = pd.DataFrame({"id": ["p0", "p1"], "label": [0, 1]})
    trained, _ = nn.train_gnn_local(graph["features_dict"], graph["edge_index_dict"], train, train, PERSON,
                                    "binary_classification", graph["node_to_idx"],
                                    {"n_epochs": 0, "hidden_channels": 16}, pretrained_model=model)
    assert "Successfully loaded 3 matching parameter weights from pretrained encoder." in capsys.readouterr().out
    key = "__".join(KNOWS)
    source = model.encoder.conv1[key]
    target = nn.get_hetero_conv_module(trained.conv1, KNOWS)
    # The centred features of this graph make its relation high-pass: the neighbour map enters negated.
    assert target.high_pass
    assert torch.equal(target.lin_src.weight, -source.lin_l.weight)
    assert not bool(target.lin_dst.weight.any())
    assert torch.equal(target.lin_self.weight, source.lin_r.weight)
    assert torch.equal(target.lin_self.bias, source.lin_l.bias)


@pytest.mark.parametrize(("offset", "high_pass"), [(0.0, True), (3.0, False)])
def test_a_warm_started_network_computes_the_pretrained_encoder(torch_one_thread, offset, high_pass, capsys):
    graph = community_graph(2)
    features = {PERSON: graph["features_dict"][PERSON] + offset}
    model = predictive_pretrain.pretrain_gnn_local(features, graph["edge_index_dict"], "link_prediction",
                                                   {"n_epochs": 20, "hidden_channels": 8, "out_channels": 2},
                                                   graph["node_to_idx"], seed=0)
    train = pd.DataFrame({"id": ["p0", "p1"], "label": [0, 1]})
    trained, data = nn.train_gnn_local(features, graph["edge_index_dict"], train, train, PERSON,
                                       "binary_classification", graph["node_to_idx"],
                                       {"n_epochs": 0, "hidden_channels": 8}, pretrained_model=model)
    assert "Successfully loaded 6 matching parameter weights" in capsys.readouterr().out
    assert nn.get_hetero_conv_module(trained.conv1, KNOWS).high_pass is high_pass
    with torch.no_grad():
        expected = model(data.x_dict, data.edge_index_dict)[PERSON]
        got = trained(data.x_dict, data.edge_index_dict)[PERSON]
    torch.testing.assert_close(got, expected, atol=1e-5, rtol=1e-5)


def _validation_accuracy(graph, train, validation, pretrained_model, seed):
    model, data = nn.train_gnn_local(graph["features_dict"], graph["edge_index_dict"], train, validation, PERSON,
                                     "binary_classification", graph["node_to_idx"], {"n_epochs": 30},
                                     pretrained_model=pretrained_model, seed=seed)
    _, labels, _ = nn.evaluate_gnn_local(model, data, list(validation["id"]), graph["node_to_idx"], PERSON,
                                         "binary_classification")
    return float(np.mean(np.array(labels) == validation["label"].to_numpy()))


def test_pretraining_then_training_beats_training_alone_when_labels_are_few(torch_one_thread, capsys):
    # Two labelled nodes per community; one weak informative column among eight; edges mostly inside a community.
    alone, pretrained = [], []
    for seed in range(12):
        graph = community_graph(seed, nodes=100, signal=0.6, inside=6, width=8)
        train, validation = few_labels(graph, per_class=2)
        alone.append(_validation_accuracy(graph, train, validation, None, seed))
        encoder = predictive_pretrain.pretrain_gnn_local(graph["features_dict"], graph["edge_index_dict"],
                                                         "link_prediction", {"n_epochs": 50},
                                                         graph["node_to_idx"], seed=seed)
        pretrained.append(_validation_accuracy(graph, train, validation, encoder, seed))
    capsys.readouterr()
    # Over three dozen graphs (seeds 0-35) the gain per dozen is 8-10 points, with 10-12 wins per dozen.
    gains = np.array(pretrained) - np.array(alone)
    assert gains.mean() >= 0.05, (alone, pretrained)
    assert (gains > 0).sum() >= 9, (alone, pretrained)


def test_pretraining_repeats_with_a_seed(torch_one_thread):
    graph = community_graph(1)
    runs = [
        predictive_pretrain.pretrain_gnn_local(graph["features_dict"], graph["edge_index_dict"], "link_prediction",
                                               {"n_epochs": 5}, seed=seed)
        for seed in (4, 4, 5)
    ]
    weights = [run.encoder.conv1["__".join(KNOWS)].lin_l.weight for run in runs]
    assert torch.equal(weights[0], weights[1]) and not torch.equal(weights[0], weights[2])


def test_zero_epochs_leave_the_lazy_weights_unsized(torch_one_thread):
    graph = community_graph(0)
    model = predictive_pretrain.pretrain_gnn_local(graph["features_dict"], graph["edge_index_dict"],
                                                   hyperparams={"n_epochs": 0})
    assert not model.training
    assert isinstance(model.encoder.conv1["__".join(KNOWS)].lin_l.weight, torch.nn.parameter.UninitializedParameter)
