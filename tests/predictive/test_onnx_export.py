import os
import stat
import types

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")
ort = pytest.importorskip("onnxruntime")
pytest.importorskip("onnxscript")

from community_graph import KNOWS, PERSON, community_graph, labelled_frames  # noqa: E402
from veldra_duckdb.reasoners.predictive import predictive_nn as nn  # noqa: E402
from veldra_duckdb.reasoners.predictive import predictive_onnx  # noqa: E402


@pytest.fixture(scope="module")
def trained():
    torch.set_num_threads(1)
    graph = community_graph(0)
    train, validation = labelled_frames(graph, graph["community"])
    model, data = nn.train_gnn_local(graph["features_dict"], graph["edge_index_dict"], train, validation, PERSON,
                                     "binary_classification", graph["node_to_idx"], {"n_epochs": 5}, seed=1)
    return graph, model, data


def _estimator(graph, model, **fields):
    values = dict(torch_model=model, pretrained_model=None, gnn_name="gnn_7", train_cname=PERSON,
                  node_to_idx=graph["node_to_idx"], features_dict=graph["features_dict"],
                  edge_index_dict=graph["edge_index_dict"])
    values.update(fields)
    return types.SimpleNamespace(**values)


def _run(path, x, edge_index):
    session = ort.InferenceSession(path)
    assert [i.name for i in session.get_inputs()] == ["x", "edge_index"]
    assert [o.name for o in session.get_outputs()] == ["logits"]
    return session.run(None, {"x": x, "edge_index": edge_index})[0]


def test_float_export_equals_the_torch_network(trained, tmp_path, monkeypatch, capsys):
    graph, model, data = trained

    def refuse(*args, **kwargs):
        raise RuntimeError("no quantiser here")

    monkeypatch.setattr("onnxruntime.quantization.quantize_dynamic", refuse)
    estimator = _estimator(graph, model)
    path = str(tmp_path / "model.onnx")
    assert predictive_onnx.export_onnx(estimator, path) == path == estimator.onnx_model_path
    assert "WARNING: Could not quantize ONNX model to INT8: no quantiser here. Proceeding with FP32 model." in (
        capsys.readouterr().out
    )
    import onnx

    assert {entry.domain: entry.version for entry in onnx.load(path).opset_import}[""] == 17
    x = graph["features_dict"][PERSON]
    edge_index = np.ascontiguousarray(np.array(graph["edge_index_dict"][KNOWS]).T)
    with torch.no_grad():
        expected = model(data.x_dict, data.edge_index_dict)[PERSON].numpy()
    np.testing.assert_allclose(_run(path, x, edge_index), expected, atol=1e-4)
    half = edge_index[:, edge_index[1] < 30]
    with torch.no_grad():
        expected_half = model(data.x_dict, {KNOWS: torch.from_numpy(np.ascontiguousarray(half))})[PERSON].numpy()
    np.testing.assert_allclose(_run(path, x, np.ascontiguousarray(half)), expected_half, atol=1e-4)


def test_export_keeps_full_precision_with_a_quantised_copy_beside_it(trained, capsys):
    graph, model, data = trained
    estimator = _estimator(graph, model, pretrained_model=object())
    path = predictive_onnx.export_onnx(estimator)
    assert "Successfully dynamically quantized exported GNN model to INT8." in capsys.readouterr().out
    assert os.path.basename(path) == "vesk_gnn_gnn_7.onnx" and not os.path.exists(path + ".quant")
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700
    x = graph["features_dict"][PERSON]
    edge_index = np.ascontiguousarray(np.array(graph["edge_index_dict"][KNOWS]).T)
    with torch.no_grad():
        expected = model(data.x_dict, data.edge_index_dict)[PERSON].numpy()
    # The file native inference runs answers as the network does; the 8-bit copy only approximately.
    np.testing.assert_allclose(_run(path, x, edge_index), expected, atol=1e-4)
    copy = predictive_onnx.quantised_path(path)
    assert os.path.basename(copy) == "vesk_gnn_gnn_7.int8.onnx"
    assert np.mean(_run(copy, x, edge_index).argmax(1) == expected.argmax(1)) >= 0.9


def test_without_a_torch_network_export_is_refused(trained):
    graph, _, _ = trained
    with pytest.raises(RuntimeError, match=r"^export_onnx\(\) requires a trained PyTorch/PyG model"):
        predictive_onnx.export_onnx(_estimator(graph, None))


@pytest.mark.parametrize(
    ("edge_type", "mapped", "frozen"),
    [
        (("Person", "to", "Person"), True, ["Other__to__Person"]),
        (("Other", "to", "Person"), False, ["Other__to__Person", "Person__to__Person"]),
    ],
)
def test_wrapper_freezes_everything_but_the_input_edge_type(edge_type, mapped, frozen):
    features = {"Person": np.ones((3, 2)), "Other": np.zeros((2, 1))}
    edges = {("Other", "to", "Person"): [(0, 1)], ("Person", "to", "Person"): []}
    wrapper = predictive_onnx.HomoONNXWrapper(torch.nn.Identity(), "Person", edge_type, features, edges)
    assert wrapper.can_map_edges is mapped and sorted(wrapper.other_edges) == frozen
    assert list(wrapper.other_features) == ["Other"]
    assert not any(p.requires_grad for p in wrapper.parameters())
    assert tuple(wrapper.other_edges["Other__to__Person"].shape) == (2, 1)


def test_the_private_export_directory_goes_with_the_process(tmp_path):
    import subprocess
    import sys

    script = (
        "import os\n"
        "from veldra_duckdb.reasoners.predictive import predictive_onnx\n"
        "path = predictive_onnx._default_export_path('gnn_1')\n"
        "open(path, 'wb').write(b'x' * 1000)\n"
        "directory = os.path.dirname(path)\n"
        "print(directory, oct(os.stat(directory).st_mode & 0o777), os.path.exists(path))\n")
    env = {**os.environ, "TMPDIR": str(tmp_path)}
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    directory, mode, written = done.stdout.split()[-3:]
    assert (mode, written) == ("0o700", "True") and directory.startswith(str(tmp_path))
    assert not os.path.exists(directory) and os.listdir(tmp_path) == []
