import math

import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive.predictive_numpy import classify_relationship_homophily_numpy

AB = ("A", "to", "B")
X_DIAG = np.array([[1.0, 0.0], [0.0, 1.0]])
X_ONE = np.array([[1.0, 0.0]])


@pytest.mark.parametrize(
    ("features", "pairs", "expected"),
    [
        ({"A": X_DIAG, "B": X_ONE}, [(0, 0), (1, 0)], 0.5),
        ({"A": X_DIAG, "B": X_ONE}, [(1, 0)], 0.0),
        ({"A": X_ONE, "B": np.array([[-1.0, 0.0]])}, [(0, 0)], -1.0),
        ({"A": X_ONE, "B": X_ONE}, [(0, 0), (0, 0)], 1.0),
        # clamped: 10 reads the last row, -1 the first
        ({"A": np.array([[1.0, 0.0], [0.0, 1.0], [0.0, 1.0]]), "B": X_ONE}, [(10, 0)], 0.0),
        ({"A": np.array([[1.0, 0.0], [0.0, 1.0], [0.0, 1.0]]), "B": X_ONE}, [(-1, 5)], 1.0),
        # only the common leading columns are compared; the wider side's tail is ignored
        ({"A": np.array([[1.0, 0.0, 9.0, -9.0]]), "B": np.array([[2.0, 0.0]])}, [(0, 0)], 1.0),
        # a zero row scores 0 without dividing by zero
        ({"A": np.zeros((1, 2)), "B": X_ONE}, [(0, 0)], 0.0),
        # NaN or inf in a row an edge reads: unmeasurable
        ({"A": np.array([[np.nan, 1.0]]), "B": X_ONE}, [(0, 0)], 1.0),
        ({"A": np.array([[np.inf, 1.0]]), "B": X_ONE}, [(0, 0)], 1.0),
        # ... but not in a row no edge reads, nor in a column cut off
        ({"A": np.array([[1.0, 0.0], [np.nan, np.inf]]), "B": X_ONE}, [(0, 0)], 1.0),
        ({"A": np.array([[0.0, 1.0, np.nan]]), "B": X_ONE}, [(0, 0)], 0.0),
        # missing features, zero width, or no rows at an end
        ({"A": X_ONE}, [(0, 0)], 1.0),
        ({"A": np.zeros((1, 0)), "B": X_ONE}, [(0, 0)], 1.0),
        ({"A": np.zeros((0, 2)), "B": X_ONE}, [(0, 0)], 1.0),
    ],
)
def test_relation_scores(features, pairs, expected):
    scores = classify_relationship_homophily_numpy(features, {AB: pairs})
    assert list(scores) == [AB]
    assert math.isclose(scores[AB], expected, abs_tol=1e-6)
    assert type(scores[AB]) is float


def test_empty_relations_get_no_entry_and_order_follows_the_edge_map():
    features = {"A": X_DIAG, "B": X_ONE}
    edges = {("B", "to", "A"): [(0, 1)], AB: [], ("A", "r", "B"): [(0, 0)]}
    scores = classify_relationship_homophily_numpy(features, edges)
    assert list(scores) == [("B", "to", "A"), ("A", "r", "B")]
    assert classify_relationship_homophily_numpy(features, {}) == {}


def test_scores_match_a_per_edge_cosine():
    rng = np.random.default_rng(3)
    xa, xb = rng.standard_normal((30, 5)), rng.standard_normal((20, 3))
    pairs = rng.integers(0, 20, size=(100, 2))
    score = classify_relationship_homophily_numpy({"A": xa, "B": xb}, {AB: pairs.tolist()})[AB]
    a, b = xa[pairs[:, 0], :3], xb[pairs[:, 1]]
    expected = np.mean([x @ y / (np.linalg.norm(x) * np.linalg.norm(y)) for x, y in zip(a, b)])
    assert math.isclose(score, expected, abs_tol=1e-6)


@pytest.mark.parametrize("seed", range(6))
def test_tensor_road_homophily_is_the_mean_edge_cosine_torch_computes(seed, torch_one_thread):
    torch = torch_one_thread
    from veldra_duckdb.reasoners.predictive.predictive_nn import classify_relationship_homophily

    rng = np.random.default_rng(seed)
    rows_a, rows_b, edges, width = (int(v) for v in (rng.integers(1, 40), rng.integers(1, 40),
                                                      rng.integers(1, 200), rng.integers(1, 5)))
    xa = rng.normal(size=(rows_a, width)).astype(np.float32)
    xb = rng.normal(size=(rows_b, width + seed % 2)).astype(np.float32)
    xa[0] = 0.0  # a zero row is similar to nothing
    pairs = np.stack([rng.integers(0, rows_a, edges), rng.integers(0, rows_b, edges)], axis=1)
    expected = torch.nn.functional.cosine_similarity(torch.from_numpy(xa)[pairs[:, 0]],
                                                     torch.from_numpy(xb[:, :width])[pairs[:, 1]], dim=-1).mean()
    score = classify_relationship_homophily({"A": xa, "B": xb}, {AB: [tuple(p) for p in pairs.tolist()]})[AB]
    assert score == pytest.approx(float(expected), abs=1e-5)
