import pandas as pd
import pytest

from community_graph import KNOWS, PERSON, community_graph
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
    assert torch.equal(target.lin_src.weight, source.lin_l.weight)
    assert torch.equal(target.lin_self.weight, source.lin_r.weight)
    assert torch.equal(target.lin_self.bias, source.lin_l.bias)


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
