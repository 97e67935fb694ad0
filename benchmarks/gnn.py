"""GNN estimator on a model: fit and predictions against the same work written directly in PyG and DuckDB.

Run: .venv/bin/python benchmarks/gnn.py
Rows (same graph, same process, torch on one intra-op thread):
- fit epoch: `GNN.fit` per epoch (set-up, data preparation and scoring excluded by differencing two fits) against a
  two-layer `SAGEConv` network trained directly in PyG. Goal: at most 1.2x. At 10k both train until their accuracy
  levels off and both validation accuracies are printed (goal: within one point).
- fit set-up: `GNN.fit` with one epoch against the direct PyG road doing the same from the database: the node
  features and edges fetched from DuckDB, standardised in numpy, the network built, one epoch, validation scored.
  Goal: at most 2x.
- predictions: `GNN.predictions` of every node on the in-process road (forward pass, prediction table, source
  columns) against a direct PyG forward pass written back with one registered frame, one CREATE TABLE AS and one
  UPDATE.
- native predictions (when the engine has ONNX Runtime): `GNN.predictions` through the engine's `vesk_gnn_infer`
  (cached export) against the same call on the in-process road; the default call repeated on unchanged data (it
  reads the graph to see that the exported file still holds, and must not export again) against the same; and
  `vesk_gnn_infer` alone against onnxruntime-python running the same file on the same rows fetched from DuckDB,
  features standardised in numpy; and the default call right after a write that changes the data (an export takes
  seconds, so it must answer in process) against the same write and call on the in-process road. Goal: at most 2x.
Prints nothing and measures nothing when torch or torch_geometric is not installed.
"""

from __future__ import annotations

import contextlib
import io
import sys
import time
from pathlib import Path
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

from graph_networks import CONVERGED_EPOCHS, _community_graph  # noqa: E402
from harness import Ratio, median_seconds, print_table  # noqa: E402

EPOCHS = 20  # at 100k; at 10k both roads train until their accuracy levels off


def _world(nodes, edges):
    from veldra_duckdb import Model
    from veldra_duckdb.types import Float, Integer, String

    features, edge_index, community, train, validation = _community_graph(nodes, edges)
    model = Model(f"gnn_bench_{nodes}")
    node = model.Concept("Node", identify_by={"id": Integer})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Property(f"{edge} from {node:src}")
    edge.dst = model.Property(f"{edge} to {node:dst}")
    columns = [f"f{i}" for i in range(features.shape[1])]
    for column in columns:
        setattr(node, column, model.Property(f"{node} has {{Float:{column}}}"))
    node.community = model.Property(f"{node} has {Integer:community}")
    node.split = model.Property(f"{node} has {String:split}")
    split = np.full(nodes, "validation", dtype=object)
    split[train] = "train"
    import pandas as pd

    frame = pd.DataFrame(features, columns=columns)
    frame.insert(0, "id", np.arange(nodes))
    frame["community"] = community
    frame["split"] = split
    edges_frame = pd.DataFrame({"id": np.arange(edge_index.shape[1]), "src": edge_index[0], "dst": edge_index[1]})
    con = model.con
    con.register("bench_nodes", frame)
    listed = ", ".join(["id", *columns, "community", "split"])
    con.execute(f"INSERT INTO node ({listed}) SELECT {listed} FROM bench_nodes")
    con.register("bench_edges", edges_frame)
    con.execute("INSERT INTO edge (id, src_id, dst_id) SELECT id, src, dst FROM bench_edges")
    graph = SimpleNamespace(model=model, directed=True, weighted=False, _node_concept=node, _edge_concept=edge,
                            _edge_src_relationship=edge.src, _edge_dst_relationship=edge.dst,
                            _edge_weight_relationship=None)
    return SimpleNamespace(model=model, node=node, graph=graph, columns=columns, features=features,
                           edge_index=edge_index, community=community, train=train, validation=validation)


def _estimator(world, epochs):
    from veldra_duckdb.reasoners.predictive.predictive import GNN
    from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer

    ref = world.node.ref()
    train = world.model.select(ref.id, ref.community).where(ref.split == "train")
    ref_v = world.node.ref()
    validation = world.model.select(ref_v.id, ref_v.community).where(ref_v.split == "validation")
    transformer = PropertyTransformer(continuous=[getattr(world.node, column) for column in world.columns])
    return GNN(graph=world.graph, property_transformer=transformer, train=train, validation=validation,
               eval_metric="accuracy", n_epochs=epochs, hidden_channels=32, lr=0.01, seed=0)


def _fit_seconds(world, epochs):
    gnn = _estimator(world, epochs)
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        gnn.fit()
    return time.perf_counter() - start, gnn


def _fit_epoch(nodes, edges, epochs):
    from graph_networks import _direct_pyg, _per_epoch

    world = _world(nodes, edges)
    _fit_seconds(world, 0)  # warm caches
    setup_s, _ = _fit_seconds(world, 0)
    total_s, gnn = _fit_seconds(world, epochs)
    library_s = (total_s - setup_s) / epochs
    # The estimator standardises the features before training; the direct network gets them the same way.
    features = np.asarray(gnn.features_dict["Node"], dtype=np.float32)
    order = np.array([gnn.node_to_idx["Node"][i] for i in range(nodes)])
    direct_s, direct_accuracy = _per_epoch(
        lambda count: _direct_pyg(features[order], world.edge_index, world.community, world.train,
                                  world.validation, count), epochs)
    if epochs >= CONVERGED_EPOCHS:
        print(f"gnn: {nodes} nodes, {epochs} epochs, accuracy estimator {gnn.eval_score:.4f}, "
              f"direct PyG {direct_accuracy:.4f}", file=sys.stderr)
    return world, gnn, Ratio("gnn", "fit epoch vs PyG (goal <=1.2x)", f"{nodes // 1000}k/{edges // 1000}k",
                             library_s, direct_s)


def _fit_setup(world):
    """`GNN.fit(n_epochs=1)` against reading, building and training one epoch directly."""
    import torch
    import torch.nn.functional as F
    from torch_geometric.nn import SAGEConv

    nodes = len(world.community)
    con = world.model.con
    listed = ", ".join(f"CAST({column} AS DOUBLE) AS {column}" for column in world.columns)

    def library():
        _fit_seconds(world, 1)

    def direct():
        frame = con.execute(f"SELECT id, {listed}, community, split FROM node").fetchnumpy()
        x = np.column_stack([frame[c] for c in world.columns])
        train = frame["split"] == "train"
        x = ((x - x[train].mean(axis=0)) / x[train].std(axis=0)).astype(np.float32)
        position = np.empty(int(frame["id"].max()) + 1, dtype=np.int64)
        position[frame["id"]] = np.arange(len(frame["id"]))
        edges = con.execute("SELECT src_id, dst_id FROM edge").fetchnumpy()
        index = torch.from_numpy(np.stack([position[edges["src_id"]], position[edges["dst_id"]]]))
        y = torch.from_numpy(np.asarray(frame["community"], dtype=np.int64))
        rows = torch.from_numpy(np.flatnonzero(train))
        conv1, conv2 = SAGEConv(x.shape[1], 32), SAGEConv(32, 2)
        optimiser = torch.optim.Adam([*conv1.parameters(), *conv2.parameters()], lr=0.01)
        features = torch.from_numpy(x)
        optimiser.zero_grad()
        out = conv2(conv1(features, index).relu(), index)
        F.cross_entropy(out[rows], y[rows]).backward()
        optimiser.step()
        with torch.no_grad():
            out = conv2(conv1(features, index).relu(), index)
        validation = ~train
        return float((out[torch.from_numpy(validation)].argmax(1) == y[torch.from_numpy(validation)]).float().mean())

    return Ratio("gnn", "fit set-up, 1 epoch, vs PyG (goal <=2x)", f"{nodes // 1000}k",
                 median_seconds(library, repeats=3), median_seconds(direct, repeats=3))


@contextlib.contextmanager
def _in_process():
    """Predictions as on an engine without ONNX Runtime."""
    from veldra_duckdb.reasoners.predictive import predictive_predict

    probe = predictive_predict._engine_has_onnxruntime
    predictive_predict._engine_has_onnxruntime = lambda con: False
    try:
        yield
    finally:
        predictive_predict._engine_has_onnxruntime = probe


def _native_rows(world, gnn):
    import onnxruntime as ort

    from veldra_duckdb.reasoners.predictive.predictive_data import get_edges_query

    con = world.model.con
    if not con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
        print("gnn: native predictions skipped -- the engine has no ONNX Runtime here", file=sys.stderr)
        return []
    nodes = len(world.community)
    with contextlib.redirect_stdout(io.StringIO()):
        path = gnn.export_onnx()

    def native():
        gnn.predictions(world.node, use_cached_onnx_export=True)

    def native_repeat():
        gnn.predictions(world.node)

    def in_process():
        with _in_process():
            gnn.predictions(world.node)

    edges_sql = get_edges_query(world.graph, undirected=False)
    transformer_json = gnn.property_transformer.to_json()

    def engine():
        return con.execute("SELECT count(*) FROM vesk_gnn_infer(?, 'Node', ?, ?, ?)",
                           [path, edges_sql, transformer_json, gnn.task_type]).fetchall()

    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    session = ort.InferenceSession(path, options)
    stats = [gnn.property_transformer.continuous_stats[("Node", column)] for column in world.columns]
    listed = ", ".join(f"CAST({column} AS DOUBLE) AS {column}" for column in world.columns)

    def direct():
        frame = con.execute(f"SELECT id, {listed} FROM node").fetchnumpy()
        x = np.column_stack([(frame[c] - mean) / std for c, (mean, std) in zip(world.columns, stats)])
        position = np.empty(int(frame["id"].max()) + 1, dtype=np.int64)
        position[frame["id"]] = np.arange(len(frame["id"]))
        edges = con.execute("SELECT src_id, dst_id FROM edge").fetchnumpy()
        edge_index = np.stack([position[edges["src_id"]], position[edges["dst_id"]]])
        logits = session.run(None, {"x": x.astype(np.float32), "edge_index": edge_index})[0]
        return logits.argmax(axis=1)

    def after_a_change(native_road):
        def run():
            # Each call first changes one node's feature to a value it never had, as a user's write would.
            con.execute("UPDATE node SET f0 = CAST(f0 AS DOUBLE) + 0.001 WHERE id = 0")
            if native_road:
                gnn.predictions(world.node)
                return
            with _in_process():
                gnn.predictions(world.node)

        return run

    native()  # declares the prediction columns before timing
    in_process_s = median_seconds(in_process, repeats=3)
    with contextlib.redirect_stdout(io.StringIO()):
        native_repeat()  # the one export of this data; the timed repeats must not export
    return [Ratio("gnn", "predictions native vs in-process", f"{nodes // 1000}k",
                  median_seconds(native, repeats=3), in_process_s),
            Ratio("gnn", "native repeat, unchanged, vs in-process", f"{nodes // 1000}k",
                  median_seconds(native_repeat, repeats=3), in_process_s),
            Ratio("gnn", "native after a data change vs in-process (goal <=2x)", f"{nodes // 1000}k",
                  median_seconds(after_a_change(True), repeats=3), median_seconds(after_a_change(False), repeats=3)),
            Ratio("gnn", "vesk_gnn_infer vs onnxruntime-python", f"{nodes // 1000}k",
                  median_seconds(engine, repeats=3), median_seconds(direct, repeats=3))]


def _predictions(world, gnn):
    import pandas as pd
    import torch

    nodes = len(world.community)

    def library():
        with _in_process():
            gnn.predictions(world.node)

    def direct():
        with torch.no_grad():
            out = gnn.torch_model(gnn.pyg_data.x_dict, gnn.pyg_data.edge_index_dict)["Node"]
        probs = torch.softmax(out, dim=1)
        ids = [gnn.idx_to_node["Node"][i] for i in range(out.shape[0])]
        frame = pd.DataFrame({"id": [str(i) for i in ids], "probs": probs[:, 1].numpy().astype(np.float64),
                              "predicted_labels": probs.argmax(1).numpy().astype(np.int64),
                              "predicted_value": np.zeros(out.shape[0])})
        con = world.model.con
        con.execute("DROP TABLE IF EXISTS direct_pred")
        con.register("direct_frame", frame)
        con.execute("CREATE TABLE direct_pred AS SELECT * FROM direct_frame")
        con.unregister("direct_frame")
        con.execute("UPDATE node SET predictions_probs = p.probs, predictions_predicted_labels = p.predicted_labels, "
                    "predictions_predicted_value = p.predicted_value FROM direct_pred AS p "
                    "WHERE CAST(node.id AS VARCHAR) = p.id")

    library()  # declares the prediction columns the direct road writes too
    return Ratio("gnn", "predictions in-process vs PyG+SQL", f"{nodes // 1000}k",
                 median_seconds(library, repeats=3), median_seconds(direct, repeats=3))


def measure(sizes=((10_000, 100_000), (100_000, 1_000_000))):
    try:
        import torch
        import torch_geometric  # noqa: F401
    except ImportError:
        return []
    torch.set_num_threads(1)
    rows = []
    for nodes, edges in sizes:
        world, gnn, ratio = _fit_epoch(nodes, edges, CONVERGED_EPOCHS if nodes <= 10_000 else EPOCHS)
        rows.append(ratio)
        if nodes >= 100_000 or len(sizes) == 1:
            rows.append(_fit_setup(world))
            rows.append(_predictions(world, gnn))
            try:
                rows.extend(_native_rows(world, gnn))
            except ImportError:
                print("gnn: native predictions skipped -- onnxruntime is not installed", file=sys.stderr)
    return rows


if __name__ == "__main__":
    print_table(measure())
