"""Predictions a user reaches through queries and can trust: the relationship in queries, the user's own members
left alone, the same numbers natively and in process, current data read at every call, entities added after the
fit, and domains of another concept refused."""

from __future__ import annotations

import math

import numpy as np
import pytest

from gnn_models import community_model, split_query
from veldra_duckdb.reasoners.predictive import predictive_onnx, predictive_predict
from veldra_duckdb.reasoners.predictive.predictive import GNN
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Float, Integer

SETTINGS = {"n_epochs": 30, "lr": 0.05, "hidden_channels": 8}


def _estimator(world, **options):
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    return GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"),
               validation=split_query(world, "validation"), **{**SETTINGS, **options})


def _table(model, gnn):
    rows = model.con.execute(f"SELECT id, probs, predicted_labels, predicted_value FROM vesk_pred_{gnn.gnn_name} "
                             "ORDER BY id").fetchall()
    return {key: rest for key, *rest in rows}


def _validation(world):
    person = world.person.ref()
    return world.model.select(person).where(person.split == "validation")


@pytest.fixture
def tagged():
    """The community model with the user's own `has` member (Person has Tag) holding two links."""
    world = community_model(seed=1)
    model = world.model
    tag = model.Concept("Tag", identify_by={"id": Integer})
    world.person.has = model.Relationship(f"{world.person} has {tag}")
    model.con.execute("INSERT INTO tag VALUES (7), (8)")
    person, label = world.person.ref(), tag.ref()
    model.define(world.person.has(person, label)).where(person.id == 7, label.id == 7)
    model.define(world.person.has(person, label)).where(person.id == 3, label.id == 8)
    world.tag = tag
    return world


def _tag_links(world):
    person, label = world.person.ref(), world.tag.ref()
    frame = world.model.select(person.id, label.id).where(person.has(label)).to_df()
    return sorted(map(tuple, frame.to_numpy().tolist()))


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_queries_reach_predictions_through_the_relationship_and_keep_the_users_members(tagged, road):
    world, model = tagged, tagged.model
    before = _tag_links(world)
    assert before == [(3, 8), (7, 7)]
    gnn = _estimator(world)
    gnn.fit()
    rel = gnn.predictions(_validation(world))
    table = _table(model, gnn)
    assert len(table) == 20
    expected = sorted((int(key), labels) for key, (_, labels, _) in table.items())
    r = world.person.ref()
    forms = {
        "call": model.where(rel(r, rel.concept)).select(r.id, rel.predicted_labels),
        "member": model.select(r.id, r.predictions.predicted_labels).where(r.split == "validation"),
    }
    for form, query in forms.items():
        got = sorted((int(key), int(value)) for key, value in query.to_df().to_numpy().tolist())
        assert got == expected, form
    assert rel.name == "predictions" and world.person.properties["predictions"] is rel
    # The user's member answers as before, and is the member it was.
    assert _tag_links(world) == before
    assert world.person.properties["has"].target_concept_name == "Tag"


@pytest.mark.parametrize("road", ["numpy"], indirect=True)
def test_a_users_member_named_predictions_is_kept_and_the_relationship_takes_a_free_name(road):
    world = community_model(seed=2)
    model = world.model
    world.person.predictions = model.Property(f"{world.person} has {Float:predictions}")
    model.con.execute("UPDATE person SET predictions = id * 2")
    gnn = _estimator(world)
    gnn.fit()
    rel = gnn.predictions(_validation(world))
    assert rel.name != "predictions" and world.person.properties[str(rel.name)] is rel
    r = world.person.ref()
    frame = model.select(r.id, r.predictions).where(r.id < 3).to_df()
    assert sorted(frame.to_numpy().tolist()) == [[0, 0.0], [1, 2.0], [2, 4.0]]
    reached = model.where(rel(r, rel.concept)).select(r.id, rel.predicted_labels).to_df()
    assert len(reached) == 20


def _native_available(model):
    return model.con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]


@pytest.mark.parametrize("task", ["binary_classification", "regression"])
def test_native_and_in_process_predictions_agree_at_full_precision(task, monkeypatch, torch_one_thread):
    world = community_model(seed=3)
    if not _native_available(world.model):
        pytest.skip("no ONNX Runtime library for the engine here")
    target = "community" if task != "regression" else "strength"
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train", target),
              task_type=task, **SETTINGS)
    gnn.fit()
    gnn.predictions()
    assert gnn.onnx_model_path is not None  # the engine answered
    native = _table(world.model, gnn)
    monkeypatch.setattr(predictive_predict, "_engine_has_onnxruntime", lambda con: False)
    gnn.predictions()
    in_process = _table(world.model, gnn)
    assert native.keys() == in_process.keys() and len(native) == 60
    for key, (probs, labels, value) in native.items():
        assert probs == pytest.approx(in_process[key][0], abs=1e-5)
        assert value == pytest.approx(in_process[key][2], abs=1e-4)
        assert labels == in_process[key][1] or task == "regression"


def _clubbed_world():
    """The community model plus clubs: every person belongs to club (id mod 3), whose size is a feature, with
    edges both ways between people and clubs."""
    world = community_model(seed=4)
    model = world.model
    club = model.Concept("Club", identify_by={"id": Integer})
    club.size = model.Property(f"{club} has {Float:size}")
    world.person.club = model.Relationship(f"{world.person} joins {club:club}")
    club.member = model.Relationship(f"{club} counts {world.person:member}")
    con = model.con
    con.execute("INSERT INTO club VALUES (0, 1.0), (1, 5.0), (2, 9.0)")
    con.execute("INSERT INTO rel_person_club_club SELECT id, id % 3 FROM person")
    con.execute("INSERT INTO rel_club_member_person SELECT id % 3, id FROM person")
    world.club = club
    return world


def _clubbed_estimator(world):
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise, world.club.size])
    return GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"), **SETTINGS)


@pytest.mark.parametrize("road", ["torch", "numpy", "native"])
def test_predictions_follow_the_neighbours_current_data_and_export_only_on_change(road, monkeypatch):
    from gnn_models import choose_road

    restore = choose_road("torch" if road == "native" else road, monkeypatch)
    try:
        world = _clubbed_world()
        native = road == "native"
        if native and not _native_available(world.model):
            pytest.skip("no ONNX Runtime library for the engine here")
        if road == "torch":
            monkeypatch.setattr(predictive_predict, "_engine_has_onnxruntime", lambda con: False)
        gnn = _clubbed_estimator(world)
        gnn.fit()
        exports = []
        export = predictive_onnx.export_onnx
        monkeypatch.setattr(predictive_onnx, "export_onnx", lambda *a, **k: exports.append(1) or export(*a, **k))
        gnn.predictions()
        first = _table(world.model, gnn)
        gnn.predictions()
        assert _table(world.model, gnn) == first
        world.model.con.execute("UPDATE club SET size = size * 40 + 3")
        gnn.predictions()
        changed = _table(world.model, gnn)
        moved = sum(abs(changed[key][0] - first[key][0]) > 1e-6 for key in first)
        assert moved > 30
        world.model.con.execute("UPDATE club SET size = (size - 3) / 40")
        gnn.predictions()
        back = _table(world.model, gnn)
        assert all(back[key][0] == pytest.approx(first[key][0], abs=1e-6) for key in first)
        # Exported once, for the first data: changed data is predicted in process rather than waiting seconds for a
        # new file, and the first data again finds its file; never an export for a repeat on unchanged data.
        assert len(exports) == (1 if native else 0)
    finally:
        restore()


def test_edges_read_in_another_order_are_the_same_frozen_data():
    from types import SimpleNamespace

    rng = np.random.default_rng(0)
    pairs = rng.integers(0, 9, size=(40, 2))

    def graph(edges, ids=tuple(range(9)), features=None):
        features = np.arange(18, dtype=np.float32).reshape(9, 2) if features is None else features
        return SimpleNamespace(features_dict={"Person": features}, idx_to_node={"Person": dict(enumerate(ids))},
                               edge_index_dict={("Person", "to", "Person"): edges})

    key = predictive_onnx._frozen_data_key(graph(pairs))
    assert predictive_onnx._frozen_data_key(graph(pairs[rng.permutation(40)])) == key
    changed = pairs.copy()
    changed[3, 1] = (changed[3, 1] + 1) % 9
    assert predictive_onnx._frozen_data_key(graph(changed)) != key
    # The file addresses nodes by row position: the same rows under other ids are other data.
    assert predictive_onnx._frozen_data_key(graph(pairs, ids=(1, 0, *range(2, 9)))) != key
    assert predictive_onnx._frozen_data_key(graph(pairs, features=np.ones((9, 2), np.float32))) != key


def test_a_repeat_on_unchanged_data_whose_edges_come_back_reordered_exports_once(monkeypatch, torch_one_thread):
    from veldra_duckdb.reasoners.predictive import predictive_current

    world = _clubbed_world()
    if not _native_available(world.model):
        pytest.skip("no ONNX Runtime library for the engine here")
    gnn = _clubbed_estimator(world)
    gnn.fit()
    read = predictive_current.current_graph
    rng = np.random.default_rng(1)

    def reordered(estimator):
        # As a parallel scan of a large table returns them: the same edges, each read in another order.
        current = read(estimator)
        for edge_type, pairs in current.edge_index_dict.items():
            current.edge_index_dict[edge_type] = pairs[rng.permutation(len(pairs))]
        return current

    monkeypatch.setattr(predictive_current, "current_graph", reordered)
    exports = []
    export = predictive_onnx.export_onnx
    monkeypatch.setattr(predictive_onnx, "export_onnx", lambda *a, **k: exports.append(1) or export(*a, **k))
    gnn.predictions()
    first = _table(world.model, gnn)
    for _ in range(2):
        gnn.predictions()
        again = _table(world.model, gnn)
        assert all(again[key][0] == pytest.approx(first[key][0], abs=1e-6) for key in first)
    assert len(exports) == 1


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_an_entity_added_after_the_fit_is_predicted_from_its_features_and_edges(road):
    world = community_model(seed=5)
    model = world.model
    gnn = _estimator(world)
    gnn.fit()
    # Person 100 copies person 4: same features and the same neighbours, so the network must answer alike.
    model.con.execute("INSERT INTO person SELECT 100, signal, noise, community, strength, 'test' FROM person "
                      "WHERE id = 4")
    model.con.execute("INSERT INTO node VALUES ('100')")
    model.con.execute("INSERT INTO edge SELECT 1000 + row_number() OVER (), '100', CASE WHEN src_id = '4' THEN "
                      "dst_id ELSE src_id END FROM edge WHERE src_id = '4' OR dst_id = '4'")
    gnn.predictions()
    table = _table(model, gnn)
    assert table["100"][0] == pytest.approx(table["4"][0], abs=1e-6)
    assert table["100"][1] == table["4"][1]


@pytest.mark.parametrize("road", ["torch", "numpy"], indirect=True)
def test_a_category_never_seen_in_training_is_warned_about_and_read_as_the_first_known_one(road):
    import warnings

    from veldra_duckdb.types import String

    world = community_model(seed=8)
    model = world.model
    world.person.team = model.Property(f"{world.person} has {String:team}")
    model.con.execute("UPDATE person SET team = CASE WHEN community = 0 THEN 'blue' ELSE 'red' END")
    transformer = PropertyTransformer(continuous=[world.person.signal, world.person.noise], category=[world.person.team])
    gnn = GNN(graph=world.graph, property_transformer=transformer, train=split_query(world, "train"), **SETTINGS)
    gnn.fit()
    model.con.execute("UPDATE person SET team = CASE WHEN id % 4 = 0 THEN 'teal' ELSE 'mauve' END "
                      "WHERE split = 'validation' AND id % 4 IN (0, 1)")
    with pytest.warns(UserWarning, match=r"the category property 'team' of Person holds values never seen in "
                                         r"training \('mauve', 'teal'\); each is encoded as the first known "
                                         r"category \('blue'\)"):
        gnn.predictions()
    unseen = _table(model, gnn)
    model.con.execute("UPDATE person SET team = 'blue' WHERE team IN ('teal', 'mauve')")
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        gnn.predictions()
    blue = _table(model, gnn)
    assert unseen.keys() == blue.keys()
    assert all(unseen[key][0] == pytest.approx(blue[key][0], abs=1e-6) for key in blue)


@pytest.mark.parametrize("road", ["numpy"], indirect=True)
def test_a_domain_of_another_concept_is_refused_before_anything_is_written(tagged, road):
    world, model = tagged, tagged.model
    gnn = _estimator(world)
    gnn.fit()
    with pytest.raises(ValueError, match="was given a domain of Tag, but the estimator predicts Person"):
        gnn.predictions(world.tag)
    columns = {row[0] for row in model.con.execute("DESCRIBE person").fetchall()}
    assert "predictions_probs" not in columns
    tables = {row[0] for row in model.con.execute("SHOW TABLES").fetchall()}
    assert f"vesk_pred_{gnn.gnn_name}" not in tables


def test_predicting_or_exporting_before_any_fit_is_refused_in_a_sentence():
    world = community_model(seed=6)
    gnn = _estimator(world)
    with pytest.raises(RuntimeError, match=r"GNN.predictions\(\) needs a fitted estimator.*Call fit\(\) first"):
        gnn.predictions()
    with pytest.raises(RuntimeError, match="requires a trained PyTorch/PyG model or a pretrained model"):
        gnn.export_onnx()


def _plain_triple(row, task_type):
    """One output row's prediction triple, computed plainly."""
    if task_type == "regression":
        value = max(float(row[0]), 0.0)
        return 1.0, value, value
    exps = [math.exp(v - max(row)) for v in row]
    soft = [e / sum(exps) for e in exps]
    return soft[1] if len(soft) > 1 else soft[0], max(range(len(soft)), key=soft.__getitem__), 0.0


@pytest.mark.parametrize("task, width", [("binary_classification", 2), ("multiclass_classification", 4),
                                         ("regression", 1), ("binary_classification", 1)])
def test_the_prediction_triple_of_many_ids_is_each_rows_own(task, width):
    from veldra_duckdb.reasoners.predictive.predictive_numpy import prediction_triple

    rng = np.random.default_rng(width)
    output = (rng.normal(size=(30, width)) * 3).astype(np.float32)
    ids = [int(i) for i in rng.integers(0, 30, size=40)] + [77, "absent"]
    index = {i: i for i in range(30)}
    probs, labels, values = prediction_triple(output, ids, index, task)
    for position, node_id in enumerate(ids):
        expected = _plain_triple(output[node_id], task) if node_id in index else (0.0, 0, 0.0)
        assert probs[position] == pytest.approx(expected[0], abs=1e-6)
        assert labels[position] == pytest.approx(expected[1], abs=1e-5)
        assert values[position] == pytest.approx(expected[2], abs=1e-5)
