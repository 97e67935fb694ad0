"""The engine's graph network inference: features rebuilt from the transformer's configuration equal the library's
own transform, predictions equal onnxruntime-python on the same file, and the prediction flow runs it natively."""

from __future__ import annotations

import datetime
from types import SimpleNamespace

import duckdb
import numpy as np
import pytest

pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")

from community_graph import community_graph  # noqa: E402
from gnn_models import undirected_pairs  # noqa: E402
from onnx_graphs import feature_probe_graph  # noqa: E402
from veldra_duckdb import Graph, Model  # noqa: E402
from veldra_duckdb.reasoners.predictive.predictive_data import get_edges_query, prepare_gnn_data  # noqa: E402
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer  # noqa: E402
from veldra_duckdb.types import Date, Float, Integer, String  # noqa: E402

TIERS = ["gold", "silver", None, "Gold"]
BIOS = ["Likes Graphs and graphs", "caf\u00e9\u00a0NA\u00cfVE  words", None, "", "\u65e5\u672c\u3000tab\tSplit",
        "\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3 \u03bf\u03b4\u03bf\u03c2", "\u0130STANBUL \u0131stanbul istanbul"]
GRAPH_STATE = ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict")
KNOWS = ("Person", "to", "Person")


def _world(nodes=60):
    data = community_graph(seed=0, nodes=nodes)
    model = Model("native_gnn")
    person = model.Concept("Person", identify_by={"id": Integer})
    for name, kind in (("signal", Float), ("noise", Float), ("rank", Integer), ("tier", String), ("joined", Date),
                       ("bio", String), ("community", Integer), ("split", String)):
        setattr(person, name, model.Property(f"{person} has {kind:{name}}"))
    features = data["features_dict"]["Person"]
    split = np.full(nodes, "test", dtype=object)
    split[data["train"]] = "train"
    split[data["validation"]] = "validation"
    rows = []
    for i in range(nodes):
        # Validation rows bring a tier the training rows never show ("bronze"); NULLs in every kind.
        tier = "bronze" if split[i] == "validation" and i % 3 == 0 else TIERS[i % len(TIERS)]
        joined = None if i % 7 == 0 else datetime.date(1995 + i % 30, 1 + i % 12, 1 + i % 28)
        rows.append((i, float(features[i, 0]), None if i % 11 == 0 else float(features[i, 1]),
                     None if i % 9 == 0 else i % 6, tier, joined, BIOS[i % len(BIOS)], int(data["community"][i]),
                     split[i]))
    model.con.executemany("INSERT INTO person VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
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
                        [(k, pair[position]) for k, pair in enumerate(pairs)])
    transformer = PropertyTransformer(continuous=[person.signal, person.noise], integer=[person.rank],
                                      category=[person.tier], datetime=[person.joined], text=[person.bio])
    if not con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
        pytest.skip("no ONNX Runtime library for the engine here")
    return SimpleNamespace(model=model, person=person, graph=graph, transformer=transformer, data=data)


@pytest.fixture(scope="module")
def world():
    return _world()


def _infer(world, path, transformer_json=None, concept="Person", task="binary_classification"):
    edges_sql = get_edges_query(world.graph, undirected=True)
    json_text = world.transformer.to_json() if transformer_json is None else transformer_json
    return world.model.con.execute("SELECT * FROM vesk_gnn_infer(?, ?, ?, ?, ?)",
                                   [str(path), concept, edges_sql, json_text, task]).fetchall()


def _prepared(world):
    split = world.person.ref()
    estimator = SimpleNamespace(model=world.model, graph=world.graph, property_transformer=world.transformer,
                                train_rel=world.model.select(split.id, split.community).where(split.split == "train"),
                                val_rel=None, **{field: {} for field in GRAPH_STATE})
    prepare_gnn_data(estimator)
    return estimator


def test_engine_features_equal_the_library_transform(world, tmp_path):
    estimator = _prepared(world)
    expected = np.asarray(estimator.features_dict["Person"], dtype=np.float32)
    assert expected.shape == (60, 3 + 1 + 4 + 16)
    index = estimator.node_to_idx["Person"]
    for column in range(expected.shape[1]):
        rows = _infer(world, feature_probe_graph(tmp_path / f"probe_{column}.onnx", column, expected.shape[1]))
        assert len(rows) == 60
        got = np.empty(60)
        for node_id, probability, label, value in rows:
            got[index[int(node_id)]] = np.log(probability) - np.log1p(-probability)
            assert value == 0.0 and label in (0, 1)
        np.testing.assert_allclose(got, expected[:, column], atol=1e-5, err_msg=f"feature column {column}")


@pytest.fixture(scope="module")
def fitted(world):
    torch = pytest.importorskip("torch")
    pytest.importorskip("torch_geometric")
    pytest.importorskip("onnxscript")
    from veldra_duckdb.reasoners.predictive.predictive import GNN

    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    split = world.person.ref()
    gnn = GNN(graph=world.graph, property_transformer=world.transformer,
              train=world.model.select(split.id, split.community).where(split.split == "train"),
              validation=world.model.select(split.id, split.community).where(split.split == "validation"),
              n_epochs=30, lr=0.05, hidden_channels=16, eval_metric="accuracy", seed=7)
    gnn.fit()
    yield gnn
    torch.set_num_threads(previous)


def _python_run(gnn, path):
    """The exported file run by onnxruntime-python on the library's own features and edges, one thread."""
    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    session = ort.InferenceSession(path, options)
    x = np.asarray(gnn.features_dict["Person"], dtype=np.float32)
    edge_index = np.ascontiguousarray(np.asarray(gnn.edge_index_dict[KNOWS], dtype=np.int64).reshape(-1, 2).T)
    logits = session.run(None, {"x": x, "edge_index": edge_index})[0].astype(np.float64)
    shifted = np.exp(logits - logits.max(axis=1, keepdims=True))
    probabilities = shifted / shifted.sum(axis=1, keepdims=True)
    return probabilities[:, 1], logits.argmax(axis=1)


def test_engine_predictions_equal_onnxruntime_python_on_the_same_file(world, fitted):
    path = fitted.export_onnx()
    probabilities, labels = _python_run(fitted, path)
    index = fitted.node_to_idx["Person"]
    rows = _infer(world, path)
    assert sorted(int(row[0]) for row in rows) == list(range(60))
    for node_id, probability, label, value in rows:
        assert probability == pytest.approx(probabilities[index[int(node_id)]], abs=1e-5)
        assert label == labels[index[int(node_id)]] and value == 0.0


def test_predictions_run_natively_and_keep_the_domain(world, fitted):
    fitted.onnx_model_path = None
    validation = world.person.ref()
    fitted.predictions(world.model.select(validation).where(validation.split == "validation"))
    assert fitted.onnx_model_path is not None  # exported, so the engine answered
    _, labels = _python_run(fitted, fitted.onnx_model_path)
    index = fitted.node_to_idx["Person"]
    rows = world.model.con.execute(f"SELECT id, predicted_labels FROM vesk_pred_{fitted.gnn_name}").fetchall()
    assert sorted(int(node_id) for node_id, _ in rows) == sorted(fitted.idx_to_node["Person"][i]
                                                                 for i in world.data["validation"])
    assert all(label == labels[index[int(node_id)]] for node_id, label in rows)
    written = world.model.con.execute("SELECT count(*) FROM person WHERE predictions_predicted_labels IS NOT NULL")
    assert written.fetchone()[0] == 20


def test_cached_export_is_reused_and_an_empty_domain_empties_the_table(world, fitted, monkeypatch):
    from veldra_duckdb.reasoners.predictive import predictive_onnx

    path = fitted.export_onnx()
    monkeypatch.setattr(predictive_onnx, "export_onnx", lambda *args: pytest.fail("exported again"))
    predictive_onnx.run_onnx_inference(fitted, 'odd "name"', "Person", None, [1, 2], use_cached_onnx_export=True)
    assert world.model.con.execute('SELECT count(*) FROM "odd ""name"""').fetchone()[0] == 60
    predictive_onnx.run_onnx_inference(fitted, 'odd "name"', "Person", object(), [3, 5], use_cached_onnx_export=True)
    assert sorted(world.model.con.execute('SELECT id FROM "odd ""name"""').fetchall()) == [("3",), ("5",)]
    predictive_onnx.run_onnx_inference(fitted, 'odd "name"', "Person", object(), [], use_cached_onnx_export=True)
    assert world.model.con.execute('SELECT count(*) FROM "odd ""name"""').fetchone()[0] == 0
    assert fitted.onnx_model_path == path


@pytest.mark.parametrize("case, message", [
    ("missing file", "No ONNX model file exists at"),
    ("no runtime", "onnxruntime is not available"),
    ("bad json", "the transformer JSON cannot be read"),
    ("unknown concept", "unknown concept 'Nobody'"),
    ("composite key", "has a composite key"),
    ("wrong width", "the transformer encodes 24 features for 'Person', but the ONNX model takes 5"),
    ("sentence embedding", "sentence embedding, which the engine cannot compute"),
    ("edges not a query", "vesk_gnn_infer"),
])
def test_bad_calls_are_database_errors(world, tmp_path, case, message):
    _prepared(world)  # fits the transformer: 24 features
    path = feature_probe_graph(tmp_path / "probe.onnx", 0, 24)
    con = world.model.con
    arguments = {}
    if case == "missing file":
        path = str(tmp_path / "absent.onnx")
    elif case == "no runtime":
        previous = con.execute("SELECT current_setting('vesk_onnxruntime_override_path')").fetchone()[0]
        con.execute("SET vesk_onnxruntime_override_path = ''")
    elif case == "bad json":
        arguments["transformer_json"] = '{"continuous": ['
    elif case == "unknown concept":
        arguments["concept"] = "Nobody"
    elif case == "composite key":
        pair = world.model.Concept("Pair", identify_by={"first": Integer, "second": Integer})
        assert pair is not None
        arguments["concept"] = "Pair"
    elif case == "wrong width":
        path = feature_probe_graph(tmp_path / "narrow.onnx", 0, 5)
    elif case == "sentence embedding":
        arguments["transformer_json"] = '{"text": ["bio"], "text_dims": {"Person.bio": 384}}'
    try:
        with pytest.raises(duckdb.Error, match=message):
            if case == "edges not a query":
                con.execute("SELECT * FROM vesk_gnn_infer(?, 'Person', 'DROP TABLE person', ?, 'x')",
                            [str(path), world.transformer.to_json()]).fetchall()
            else:
                _infer(world, path, **arguments)
    finally:
        if case == "no runtime":
            con.execute("SET vesk_onnxruntime_override_path = '" + previous.replace("'", "''") + "'")
    assert con.execute("SELECT count(*) FROM person").fetchone()[0] == 60


@pytest.mark.parametrize("text", [
    "ΟΔΟΣ ΟΔΟΣ", "οδος οδοσ", "İSTANBUL ıstanbul", "ǅemal ǈubica ǋeto", "ẞtraße", "ΣΑΣ. Σ", "ÀÉÎÕÜ Ⅻ Ⓐ",
    "𐐀𐐁 Deseret", "ﬃ ﬁ", "plain ascii Text",
])
def test_text_is_lowercased_as_the_engine_lowercases_it(text):
    from veldra_duckdb.reasoners.predictive.predictive_transformer import lower_text

    assert lower_text(text) == duckdb.connect().execute("SELECT lower(?)", [text]).fetchone()[0]
