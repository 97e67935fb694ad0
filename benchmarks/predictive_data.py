"""Predictive data roads against the same work written directly.

Run: .venv/bin/python benchmarks/predictive_data.py [roots]   (default 100,000 roots)
- flat view: the depth-2 feature view of customers (10 orders each, 3 items per order) read in full, against the
  same rollups hand-written in DuckDB SQL; the view's build time (its probes) is printed beside the table;
- graph data: `prepare_gnn_data` over people and 10 follow edges each, against a direct load
  (DuckDB -> Arrow -> NumPy -> PyG `HeteroData`);
- feature transformer: `fit_transform` on an Arrow table against the same rows as a data frame.
"""

from __future__ import annotations

import sys
import time
from types import SimpleNamespace

from harness import Ratio, print_table

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive.predictive_data import prepare_gnn_data
from veldra_duckdb.reasoners.predictive.predictive_flatten import create_flatten_view
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Boolean, Float, Integer, String

ROOTS = 100_000

_HAND_ROLLUP = """
CREATE OR REPLACE TEMP TABLE hand_out AS
WITH per_order AS (
    SELECT order_id, COUNT(*) AS n, MIN(qty) AS qmin, MAX(qty) AS qmax, SUM(qty) AS qsum, COUNT(qty) AS qnn
    FROM item GROUP BY order_id),
per_customer AS (
    SELECT o.customer_id, COUNT(*) AS n, MIN(o.amount) AS amin, MAX(o.amount) AS amax, AVG(o.amount) AS aavg,
           SUM(o.amount) AS asum, AVG(o.paid::INTEGER) AS prate, SUM(COALESCE(p.n, 0)) AS items,
           MIN(p.qmin) AS qmin, MAX(p.qmax) AS qmax, SUM(COALESCE(p.qsum, 0)) AS qsum, SUM(COALESCE(p.qnn, 0)) AS qnn
    FROM "order" o LEFT JOIN per_order p ON o.id = p.order_id GROUP BY o.customer_id)
SELECT c.id, c.tier, r.name, COALESCE(a.n, 0), a.amin, a.amax, a.aavg, a.asum, a.prate, COALESCE(a.items, 0),
       a.qmin, a.qmax, a.qsum, CASE WHEN a.qnn > 0 THEN a.qsum / a.qnn ELSE NULL END
FROM customer c LEFT JOIN region r ON c.region_id = r.id LEFT JOIN per_customer a ON c.id = a.customer_id
"""


def _shop(roots: int):
    model = Model("bench_flatten")
    region = model.Concept("Region", identify_by={"id": Integer})
    region.name = model.Property(f"{region} has {String:name}")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.tier = model.Property(f"{customer} has {String:tier}")
    customer.region = model.Property(f"{customer} lives in {region:region}")
    order = model.Concept("Order", identify_by={"id": Integer})
    order.amount = model.Property(f"{order} has {Float:amount}")
    order.paid = model.Property(f"{order} has {Boolean:paid}")
    order.customer = model.Property(f"{order} placed by {customer:customer}")
    item = model.Concept("Item", identify_by={"id": Integer})
    item.qty = model.Property(f"{item} has {Integer:qty}")
    item.order = model.Property(f"{item} belongs to {order:order}")
    con = model.con
    con.execute("INSERT INTO region SELECT i, 'r' || i FROM range(50) t(i)")
    con.execute(f"INSERT INTO customer SELECT i, 't' || (i % 4), i % 50 FROM range({roots}) t(i)")
    con.execute(f'INSERT INTO "order" SELECT i, (i * 37) % 1000, i % 3 = 0, i % {roots} FROM range({roots * 10}) t(i)')
    con.execute(f"INSERT INTO item SELECT i, i % 7, i % {roots * 10} FROM range({roots * 30}) t(i)")
    return model, customer


def _flat_view(roots: int) -> tuple[list[Ratio], float]:
    model, customer = _shop(roots)
    start = time.perf_counter()
    create_flatten_view(model, customer, "customer_features", max_depth=2)
    build = time.perf_counter() - start
    size = f"{roots:,}/{roots * 10:,}/{roots * 30:,}"
    library, hand = _best_alternating(
        lambda: model.con.execute("CREATE OR REPLACE TEMP TABLE view_out AS SELECT * FROM customer_features"),
        lambda: model.con.execute(_HAND_ROLLUP))
    return [Ratio("predictive", "flat view read (depth 2)", size, library, hand)], build


def _best_alternating(first, second, runs: int = 5) -> tuple[float, float]:
    """Best wall time of each of two runs taken in turn, so that both meet the same load of a shared machine."""
    best = [float("inf"), float("inf")]
    for _ in range(runs):
        for slot, run in enumerate((first, second)):
            start = time.perf_counter()
            run()
            best[slot] = min(best[slot], time.perf_counter() - start)
    return best[0], best[1]


def _social(nodes: int):
    model = Model("bench_graph")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Float:age}")
    person.score = model.Property(f"{person} has {Float:score}")
    person.city = model.Property(f"{person} has {String:city}")
    follows = model.Concept("Follows", identify_by={"id": Integer})
    follows.src = model.Property(f"{follows} from {person:src}")
    follows.dst = model.Property(f"{follows} to {person:dst}")
    model.con.execute(f"INSERT INTO person SELECT i, i % 90, (i * 13) % 1000 / 10.0, 'c' || (i % 50) "
                      f"FROM range({nodes}) t(i)")
    model.con.execute(f"INSERT INTO follows SELECT i, i % {nodes}, (i * 7919) % {nodes} FROM range({nodes * 10}) t(i)")
    graph = SimpleNamespace(model=model, directed=True, weighted=False, _node_concept=person, _edge_concept=follows,
                            _edge_src_relationship=follows.src, _edge_dst_relationship=follows.dst)
    return model, person, graph


def _direct_load(con):
    import numpy as np
    import pyarrow.compute as pc
    import torch
    from torch_geometric.data import HeteroData

    nodes = con.execute("SELECT id, age, score, city FROM person").to_arrow_table()
    ids = nodes.column("id").to_numpy()
    columns = []
    for name in ("age", "score"):
        values = pc.fill_null(nodes.column(name), 0.0).to_numpy()
        std = values.std()
        columns.append((values - values.mean()) / (std if std != 0 else 1.0))
    _, codes = np.unique(np.asarray(nodes.column("city").to_pylist(), dtype=object), return_inverse=True)
    columns.append(codes.astype(np.float64))
    edges = con.execute("SELECT src_id, dst_id FROM follows").to_arrow_table()
    order = np.argsort(ids)
    position = order[np.searchsorted(ids, edges.column("src_id").to_numpy(), sorter=order)]
    target = order[np.searchsorted(ids, edges.column("dst_id").to_numpy(), sorter=order)]
    data = HeteroData()
    data["Person"].x = torch.from_numpy(np.column_stack(columns))
    data["Person", "to", "Person"].edge_index = torch.from_numpy(np.vstack([position, target]))
    return data


def _graph_data(nodes: int) -> list[Ratio]:
    model, person, graph = _social(nodes)

    def library():
        transformer = PropertyTransformer(continuous=[person.age, person.score], category=[person.city])
        gnn = SimpleNamespace(model=model, graph=graph, property_transformer=transformer, train_rel=None,
                              val_rel=None, node_to_idx={}, idx_to_node={}, id_to_concept={}, features_dict={},
                              edge_index_dict={})
        prepare_gnn_data(gnn)

    _direct_load(model.con)  # the tensor library's first import is not the load's cost
    size = f"{nodes:,}/{nodes * 10:,}"
    ratios = [Ratio("predictive", "prepare_gnn_data vs direct HeteroData", size,
                    *_best_alternating(library, lambda: _direct_load(model.con)))]
    arrow = model.con.execute("SELECT id, age, score, CAST(city AS VARCHAR) AS city FROM person").to_arrow_table()
    frame = arrow.to_pandas()

    def fit(rows):
        PropertyTransformer(continuous=[person.age, person.score], category=[person.city]).fit_transform(
            "Person", rows)

    ratios.append(Ratio("predictive", "fit_transform Arrow vs data frame", f"{nodes:,}",
                        *_best_alternating(lambda: fit(arrow), lambda: fit(frame))))
    return ratios


def measure(roots: int = ROOTS) -> list[Ratio]:
    flat, build = _flat_view(roots)
    print(f"flat view build (metadata probes only): {build * 1e3:.1f} ms", file=sys.stderr)
    return flat + _graph_data(roots)


if __name__ == "__main__":
    print_table(measure(int(sys.argv[1]) if len(sys.argv) > 1 else ROOTS))
