"""The TabICL estimator's own cost beside the bare model call, and (where the outside extension loads) its peer.

Run: .venv/bin/python benchmarks/tabular_icl.py [rows]   (default 20,000 customers)
- predict: `TabICL.predict()` over every customer with the test suite's oracle stand-in of the outside model,
  against that stand-in's statement run directly over hand-made training and test views; the difference is the
  estimator's own overhead (views, row-id mapping, write-back);
- peer: scikit-learn's HistGradientBoostingClassifier on a 2,000-row, 8-feature task beside `TabICL.predict`;
  runs only where the outside `anofox_tabfm` extension loads.
"""

from __future__ import annotations

import sys
from pathlib import Path

from harness import Ratio, median_seconds, print_table

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "predictive"))

from tabfm_standins import install_standin  # noqa: E402

from veldra_duckdb import Model  # noqa: E402
from veldra_duckdb.reasoners.predictive.predictive_tabicl import TabICL  # noqa: E402
from veldra_duckdb.types import Float, Integer, String  # noqa: E402

ROWS = 20_000

_BARE = ("SELECT \"__tabicl_rowid\", yhat, yhat_score, proba FROM tabfm_classify('bare_train', 'churned', "
         "test := 'bare_test', model := 'tabicl-v2', features := ['age', 'spend', 'hint', '__tabicl_rowid'], "
         "opts := MAP {'seed': '42'})")


def _customers(rows: int):
    model = Model("bench_tabicl")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.age = model.Property(f"{customer} has {Integer:age}")
    customer.spend = model.Property(f"{customer} has {Float:spend}")
    customer.hint = model.Property(f"{customer} has {String:hint}")
    customer.churned = model.Property(f"{customer} has {String:churned}")
    model.con.execute(f"INSERT INTO customer SELECT i, i % 80, i * 0.5, CASE WHEN i % 3 = 0 THEN 'yes' ELSE 'no' END, "
                      f"CASE WHEN i % 2 = 0 THEN CASE WHEN i % 3 = 0 THEN 'yes' ELSE 'no' END END "
                      f"FROM range({rows}) t(i)")
    install_standin(model, "oracle")
    model.con.execute("CREATE TABLE bare AS SELECT *, ROW_NUMBER() OVER (ORDER BY hash(id), id) AS \"__tabicl_rowid\" "
                      "FROM customer")
    model.con.execute("CREATE VIEW bare_train AS SELECT * FROM bare WHERE churned IS NOT NULL")
    model.con.execute("CREATE VIEW bare_test AS SELECT * EXCLUDE (churned) FROM bare")
    return model, customer


def _peer_task(n: int = 2000, features: int = 8, labelled: int = 1500):
    """A synthetic task: the label is whether the first two of eight noisy features sum above zero."""
    import numpy as np

    rng = np.random.default_rng(7)
    x = rng.normal(size=(n, features))
    y = (x[:, 0] + x[:, 1] + 0.3 * rng.normal(size=n) > 0).astype(int)
    model = Model("bench_tabicl_peer")
    row = model.Concept("Sample", identify_by={"id": Integer})
    for j in range(features):
        setattr(row, f"f{j}", model.Property(f"{row} has {{Primitive:Float:f{j}}}"))
    row.label = model.Property(f"{row} has {Integer:label}")
    values = ", ".join(f"({i}, {', '.join(repr(float(v)) for v in x[i])}, {y[i] if i < labelled else 'NULL'})"
                       for i in range(n))
    model.con.execute(f"INSERT INTO {row.table_name} VALUES {values}")
    return model, row, x, y, labelled


def _peer_rows() -> list:
    """TabICL against HistGradientBoostingClassifier, where the outside extension loads (skipped otherwise)."""
    import time

    model, row, x, y, labelled = _peer_task()
    est = TabICL(model, model.select(row.id, row.label))
    try:
        est._ensure_extension_loaded()
        from sklearn.ensemble import HistGradientBoostingClassifier
    except (RuntimeError, ImportError) as exc:
        print(f"peer (HistGradientBoostingClassifier, 2,000 x 8): skipped -- {exc}", file=sys.stderr)
        return []
    start = time.perf_counter()
    est.predict()
    tabicl_s = time.perf_counter() - start
    pred = model.con.execute(f'SELECT CAST(id AS INTEGER), predicted_labels FROM "vesk_tabicl_pred_{est.tabicl_name}" '
                             f"WHERE CAST(id AS INTEGER) >= {labelled}").fetchall()
    tabicl_acc = sum(int(label == y[i]) for i, label in pred) / len(pred)
    start = time.perf_counter()
    peer = HistGradientBoostingClassifier(random_state=0).fit(x[:labelled], y[:labelled])
    peer_acc = float((peer.predict(x[labelled:]) == y[labelled:]).mean())
    peer_s = time.perf_counter() - start
    print(f"peer accuracy: TabICL {tabicl_acc:.3f}, HistGradientBoostingClassifier {peer_acc:.3f}", file=sys.stderr)
    return [Ratio("tabular_icl", "predict() vs HistGradientBoosting", "2,000", tabicl_s, peer_s)]


def measure(rows: int = ROWS) -> list:
    model, customer = _customers(rows)
    est = TabICL(model, model.select(customer.id, customer.churned))
    est._ext_loaded = True
    library = median_seconds(est.predict, repeats=3)
    bare = median_seconds(lambda: model.con.execute(_BARE).df(), repeats=3)
    print(f"TabICL.predict overhead over the bare call at {rows:,} rows: {library - bare:.3f} s", file=sys.stderr)
    return [Ratio("tabular_icl", "predict() vs bare stand-in call", f"{rows:,}", library, bare), *_peer_rows()]


if __name__ == "__main__":
    print_table(measure(int(sys.argv[1]) if len(sys.argv) > 1 else ROWS))
