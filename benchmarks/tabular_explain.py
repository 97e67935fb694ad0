"""Explanations of the tabular estimator beside the same question answered directly.

Run: .venv/bin/python benchmarks/tabular_explain.py [rows]   (default 2,000 rows x 8 features)
- perturbation: `TabICLExplainer.explain_features()` over every row with a linear stand-in of the outside model,
  beside scikit-learn's `permutation_importance` on the same predictions; the feature rankings must agree
  (Spearman 1.0, printed);
- Shapley: published values of a fixed cubic model over 4 features (the test stand-in of `tabicl` delegating to
  `shap`'s exact explainer) against a direct enumeration of all 2^4 coalitions; the largest difference is printed;
- quantiles: the engine's `vesk_onnx_quantile_regress` over 10,000 context and 10,000 predicted rows with a graph
  giving the context targets' empirical quantiles, beside onnxruntime-python running the same file on the same rows
  fetched from DuckDB (one intra-op thread each), once counted inside DuckDB and once fetched into Python as lists;
  the largest difference from numpy.quantile is printed (goal 1e-4).
  Reported as skipped without onnx, onnxruntime or an engine that can run them.
"""

from __future__ import annotations

import itertools
import math
import sys
import time
from pathlib import Path

import numpy as np

from harness import Ratio, median_seconds, print_table

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "predictive"))

from tabicl_package_standin import exact_shap_package  # noqa: E402

from veldra_duckdb import Model  # noqa: E402
from veldra_duckdb.reasoners.predictive.predictive_tabicl_explain import TabICLExplainer  # noqa: E402
from veldra_duckdb.types import Float, Integer  # noqa: E402

ROWS = 2_000
FEATURES = 8
WEIGHTS = [8.0, -7.0, 6.0, 5.0, -4.0, 3.0, 2.0, 1.0]
_ARGS = "(train_name, target, test := NULL, model := NULL, features := NULL, opts := NULL)"


def _linear_sql() -> str:
    terms = " + ".join(f"({w}) * f{j}" for j, w in enumerate(WEIGHTS))
    return (f"CREATE OR REPLACE TEMP MACRO tabfm_regress{_ARGS} AS TABLE "
            "WITH r AS (SELECT AVG(COLUMNS(lambda c: c = target)) AS m FROM query_table(train_name)) "
            f"SELECT \"__tabicl_rowid\", CAST({terms} + (SELECT m FROM r) AS DOUBLE) AS yhat, 0.6 AS yhat_score "
            "FROM query_table(test)")


def _task(rows: int):
    rng = np.random.default_rng(11)
    x = rng.normal(size=(rows, FEATURES))
    y = x @ np.array(WEIGHTS) + 0.1 * rng.normal(size=rows)
    model = Model("bench_tabular_explain")
    sample = model.Concept("Sample", identify_by={"id": Integer})
    for j in range(FEATURES):
        setattr(sample, f"f{j}", model.Property(f"{sample} has {{Primitive:Float:f{j}}}"))
    sample.y = model.Property(f"{sample} has {Float:y}")
    values = ", ".join(f"({i}, {', '.join(repr(float(v)) for v in x[i])}, {float(y[i])!r})" for i in range(rows))
    model.con.execute(f"INSERT INTO {sample.table_name} VALUES {values}")
    model.con.execute(_linear_sql())
    return model, sample, x, y


class _SamePredictions:
    """The stand-in's linear function as a scikit-learn regressor (the context mean cancels in every difference)."""

    def fit(self, x, y):
        return self

    def predict(self, x):
        return x @ np.array(WEIGHTS)

    def score(self, x, y):
        return -float(np.mean(np.abs(self.predict(x) - y)))


def measure(rows: int = ROWS) -> list:
    from scipy.stats import spearmanr
    from sklearn.inspection import permutation_importance

    model, sample, x, y = _task(rows)
    explainer = TabICLExplainer(model, model.select(sample.id, sample.y), task_type="regression")
    explainer._tabicl._ext_loaded = True
    start = time.perf_counter()
    concept = explainer.explain_features(sample_size=rows)
    library_s = time.perf_counter() - start
    ours = dict(model.con.execute(f'SELECT feature, AVG(importance) FROM "{concept.table_name}" GROUP BY feature')
                .fetchall())
    start = time.perf_counter()
    peer = permutation_importance(_SamePredictions(), x, y, n_repeats=1, random_state=0)
    peer_s = time.perf_counter() - start
    rho = spearmanr([ours[f"f{j}"] for j in range(FEATURES)], peer.importances_mean).statistic
    print(f"perturbation vs permutation_importance ranking: Spearman {rho:.3f}", file=sys.stderr)
    try:
        shapley_rows = _shapley_rows()
    except ImportError:
        print("Shapley values vs exact enumeration: skipped -- the `shap` package is not installed", file=sys.stderr)
        shapley_rows = []
    return [Ratio("tabular_explain", "perturbation vs permutation_importance", f"{rows:,} x {FEATURES}",
                  library_s, peer_s), *shapley_rows, *_quantile_rows()]


def _cubic(x):
    return x[:, 0] ** 3 + 2 * x[:, 1] * x[:, 2] - x[:, 3] ** 2 + x[:, 0] * x[:, 3]


def _enumerated(background, row):
    """Interventional Shapley values of `_cubic` at `row` over `background`, from every coalition."""
    width = len(row)

    def value(coalition):
        mixed = background.copy()
        mixed[:, list(coalition)] = row[list(coalition)]
        return float(np.mean(_cubic(mixed)))

    phi = np.zeros(width)
    for j in range(width):
        others = [k for k in range(width) if k != j]
        for size in range(width):
            weight = math.factorial(size) * math.factorial(width - size - 1) / math.factorial(width)
            for coalition in itertools.combinations(others, size):
                phi[j] += weight * (value((*coalition, j)) - value(coalition))
    return phi


def _shapley_rows(train_rows: int = 40, query_rows: int = 3) -> list:
    modules = exact_shap_package(_cubic)
    rng = np.random.default_rng(5)
    x = rng.normal(size=(train_rows + query_rows, 4))
    model = Model("bench_tabular_shap")
    sample = model.Concept("Sample", identify_by={"id": Integer})
    for j in range(4):
        setattr(sample, f"f{j}", model.Property(f"{sample} has {{Primitive:Float:f{j}}}"))
    sample.y = model.Property(f"{sample} has {Float:y}")
    y = _cubic(x)
    values = ", ".join(f"({i}, {', '.join(repr(float(v)) for v in x[i])}, "
                       f"{repr(float(y[i])) if i < train_rows else 'NULL'})" for i in range(len(x)))
    model.con.execute(f"INSERT INTO {sample.table_name} VALUES {values}")
    saved = {name: sys.modules.get(name) for name in modules}
    sys.modules.update(modules)
    try:
        explainer = TabICLExplainer(model, model.select(sample.id, sample.y), task_type="regression")
        explainer._tabicl._ext_loaded = True
        start = time.perf_counter()
        domain = model.select(sample.id).where(sample.id >= train_rows)
        concept = explainer.explain_features(method="shap", domain=domain)
        library_s = time.perf_counter() - start
    finally:
        for name, module in saved.items():
            if module is None:
                sys.modules.pop(name, None)
            else:
                sys.modules[name] = module
    published = model.con.execute(f'SELECT CAST(id AS INTEGER), feature, importance FROM "{concept.table_name}"')
    background = x[:train_rows]
    start = time.perf_counter()
    expected = {i: _enumerated(background, x[i]) for i in range(train_rows, len(x))}
    direct_s = time.perf_counter() - start
    worst = max(abs(value - expected[key][int(feature[1:])]) for key, feature, value in published.fetchall())
    print(f"Shapley values vs exact 2^4-coalition enumeration: largest difference {worst:.2e}", file=sys.stderr)
    return [Ratio("tabular_explain", "shap method vs direct enumeration", f"{query_rows} x 4", library_s, direct_s)]


def _quantile_rows(context: int = 10_000, predicted: int = 10_000, features: int = 4) -> list:
    import tempfile

    try:
        import onnxruntime as ort
        from onnx_graphs import QUANTILE_LEVELS, empirical_quantile_graph
    except ImportError:
        print("quantiles vs numpy.quantile: skipped -- onnx or onnxruntime is not installed", file=sys.stderr)
        return []
    model = Model("quantile_bench")
    con = model.con
    if not con.execute("SELECT vesk_has_onnxruntime()").fetchone()[0]:
        print("quantiles vs numpy.quantile: skipped -- the engine has no ONNX Runtime here", file=sys.stderr)
        return []
    columns = ", ".join(f"random() AS f{j}" for j in range(features))
    con.execute(f"CREATE TABLE q AS SELECT i AS id, {columns}, CASE WHEN i < {context} THEN random() * 10 END AS y "
                f"FROM range({context + predicted}) t(i)")
    path = empirical_quantile_graph(Path(tempfile.mkdtemp()) / "empirical.onnx", features=features)
    listed = ", ".join(f"f{j}" for j in range(features))
    x_sql = f"SELECT id, {listed} FROM q ORDER BY (y IS NULL), id"
    y_sql = "SELECT y FROM q WHERE y IS NOT NULL ORDER BY id"

    call = "FROM vesk_onnx_quantile_regress(?, ?, ?)"

    def engine():
        return con.execute(f"SELECT count(*) {call}", [path, x_sql, y_sql]).fetchall()

    def engine_to_python():
        return con.execute(f"SELECT id, quantiles {call}", [path, x_sql, y_sql]).fetchnumpy()

    options = ort.SessionOptions()
    options.intra_op_num_threads = 1
    session = ort.InferenceSession(path, options)

    def direct():
        x = con.execute(x_sql).fetchnumpy()
        y = con.execute(y_sql).fetchnumpy()["y"].astype(np.float32)
        matrix = np.column_stack([x[f"f{j}"] for j in range(features)]).astype(np.float32)
        return session.run(None, {"X_context": matrix[:context], "y_context": y, "X_test": matrix[context:]})[0]

    result = engine_to_python()
    expected = np.quantile(con.execute(y_sql).fetchnumpy()["y"], QUANTILE_LEVELS)
    worst = max(float(np.abs(np.asarray(row) - expected).max()) for row in result["quantiles"][:100])
    print(f"quantiles vs numpy.quantile: largest difference {worst:.2e} (first 100 rows)", file=sys.stderr)
    size = f"{context // 1000}k x {predicted // 1000}k"
    direct_s = median_seconds(direct, repeats=3)
    return [Ratio("tabular_explain", "quantiles engine vs onnxruntime-python", size,
                  median_seconds(engine, repeats=3), direct_s),
            Ratio("tabular_explain", "quantiles engine+fetch vs onnxruntime-py", size,
                  median_seconds(engine_to_python, repeats=3), direct_s)]


if __name__ == "__main__":
    print_table(measure(int(sys.argv[1]) if len(sys.argv) > 1 else ROWS))
