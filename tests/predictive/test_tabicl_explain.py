"""The tabular explainer against linear stand-ins: domain views, perturbation, context influence, published concepts."""

from __future__ import annotations

from types import SimpleNamespace

import duckdb
import numpy as np
import pandas as pd
import pytest

from veldra_duckdb.reasoners.predictive.predictive_tabicl import TabICL
from veldra_duckdb.reasoners.predictive.predictive_tabicl_explain import (
    TabICLExplainer,
    _build_domain_view,
    _fill_sql,
    _importance_delta,
    _materialize_explain_context,
    _materialize_explain_feature,
)

from explain_support import ROWS, explainer, items, rows

LABELLED = [row for row in ROWS if row[5] is not None]
FEATURES = ["x1", "x2", "flag", "colour", "label"]


@pytest.fixture
def shop():
    return items()


@pytest.fixture
def calls(monkeypatch):
    """Every model call's keyword arguments, in order."""
    seen = []
    real = TabICL._run_tabfm

    def spy(self, *args, **kwargs):
        seen.append(kwargs)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(TabICL, "_run_tabfm", spy)
    return seen


def _published(model, concept, order="feature, CAST(id AS INTEGER)"):
    return rows(model, f'SELECT * FROM "{concept.table_name}" ORDER BY {order}')


def test_perturbation_importances_are_exact_with_one_run_per_feature_and_a_baseline(shop, calls):
    exp = explainer(shop)
    concept = exp.explain_features(context_rows=5)
    mean_x1 = np.mean([row[1] for row in LABELLED])
    mean_x2 = np.mean([row[2] for row in LABELLED])
    expected = {}
    for key, x1, x2, *_ in ROWS:
        expected.update({(str(key), "x1"): 2 * abs(x1 - mean_x1), (str(key), "x2"): 3 * abs(x2 - mean_x2)})
        expected.update({(str(key), name): 0.0 for name in ("flag", "colour", "label")})
    got = {(key, feature): importance for key, feature, importance in _published(shop.model, concept)}
    assert got == pytest.approx(expected)
    # Baseline plus one run per feature, each carrying the cap and the one training view made for the call.
    assert len(calls) == len(FEATURES) + 1
    assert {call["context_rows"] for call in calls} == {5}
    assert len({call["train_view_name"] for call in calls}) == 1
    assert [call["test_view_name"].rsplit("_", 1)[-1] for call in calls[1:]] == [str(i) for i in range(5)]
    # Features in column order, rows in baseline order (the stand-in answers in reverse row-id order).
    frame = shop.model.con.execute(f'SELECT feature FROM "{concept.table_name}"').df()
    assert list(dict.fromkeys(frame["feature"])) == FEATURES


def test_classification_importance_is_the_drop_of_the_baseline_class(shop):
    exp = explainer(shop, target="label", task_type="classification")
    concept = exp.explain_features(domain=shop.model.select(shop.item.id).where(shop.item.x1 < 4))
    # x1 is filled with its training mean 5: both classes get 0.5, so the drop is the baseline score minus 0.5.
    got = {(key, feature): value for key, feature, value in _published(shop.model, concept)}
    expected = {(str(key), feature): (max(x1 / 10, 1 - x1 / 10) - 0.5 if feature == "x1" else 0.0)
                for key, x1, *_ in ROWS if x1 < 4 for feature in ["x1", "x2", "flag", "colour", "y"]}
    assert got == pytest.approx(expected)


_FILL_CASES = [
    # type, training values, expected fill
    ("INTEGER", [1, 2, 4, None], 7 / 3),
    ("DECIMAL(18,3)", [1.5, 2.5], 2.0),
    ("BOOLEAN", [True, False, None], False),
    ("VARCHAR", ["banana", "apple", "banana", "apple", "cherry"], "apple"),
    ("VARCHAR", ["9", "10"], "10"),
    ("DOUBLE[]", [[1.0], [2.0], [2.0]], [2.0]),
    ("INTEGER", [None, None], None),
    ("VARCHAR", [None], None),
]


@pytest.mark.parametrize("sql_type, values, expected", _FILL_CASES)
def test_fill_is_the_training_mean_of_numbers_and_the_most_frequent_value_otherwise(sql_type, values, expected):
    con = duckdb.connect()
    con.execute(f"CREATE TABLE t (v {sql_type})")
    con.executemany("INSERT INTO t VALUES (?)", [[value] for value in values])
    assert con.execute(f"SELECT {_fill_sql(sql_type, 'v', 't')}").fetchone()[0] == pytest.approx(expected)


def test_perturbed_views_carry_the_fill_in_every_explained_row(shop):
    exp = explainer(shop)
    exp.explain_features(sample_size=3)
    domain = f"vesk_tabicl_explaindata_{exp._next_explain_name()[:-2]}_1_domain"
    # The flag's labelled values tie 3:3 (false wins); colour's most frequent labelled value is cherry.
    expected = {0: ("x1", 5.0), 1: ("x2", 4.5), 2: ("flag", False), 3: ("colour", "cherry")}
    for i, (column, fill) in expected.items():
        assert rows(shop.model, f'SELECT DISTINCT "{column}" FROM "{domain}_pert_{i}"') == [(fill,)]
        assert rows(shop.model, f'SELECT COUNT(*) FROM "{domain}_pert_{i}"') == [(3,)]


@pytest.mark.parametrize("base, pert, task, expected", [
    ({"yhat": "A", "yhat_score": 0.8}, {"yhat": "B", "yhat_score": 0.7, "proba": {"A": 0.3}}, "classification", 0.5),
    ({"yhat": "A", "yhat_score": 0.8}, {"yhat": "A", "yhat_score": 0.9, "proba": {"A": 0.9}}, "classification", 0.0),
    ({"yhat": "A", "yhat_score": 0.8}, {"yhat": "B", "yhat_score": 0.9, "proba": {"B": 0.9}}, "classification", 0.8),
    ({"yhat": 1, "yhat_score": 0.8}, {"yhat": "1", "yhat_score": 0.2, "proba": None}, "classification", 0.0),
    ({"yhat": 1, "yhat_score": 0.8}, {"yhat": "2", "yhat_score": 0.2, "proba": None}, "classification", 1.0),
    ({"yhat": 1, "yhat_score": 0.8}, {"yhat": 0, "yhat_score": 0.6, "proba": {1: 0.3}}, "classification", 0.5),
    ({"yhat": 10.0, "yhat_score": 0.6}, {"yhat": 7.5, "yhat_score": 0.6}, "regression", 2.5),
    ({"yhat": 10.0, "yhat_score": 0.6}, {"yhat": 12.5, "yhat_score": 0.6}, "regression", 2.5),
])
def test_importance_delta(base, pert, task, expected):
    baseline = pd.DataFrame([{**base, "proba": None, "k": 7}])
    perturbed = pd.DataFrame([{**pert, "k": "7"}])
    delta = _importance_delta(baseline, perturbed, "k", task)
    assert list(delta.columns) == ["k", "importance"]
    assert delta.values.tolist() == [["7", pytest.approx(expected)]]
    assert baseline["k"].tolist() == [7]  # inputs untouched


def test_importance_delta_keeps_baseline_order_and_drops_unmatched_keys():
    baseline = pd.DataFrame({"k": [3, 1, 2], "yhat": [1.0, 2.0, 3.0], "yhat_score": 0.6})
    perturbed = pd.DataFrame({"k": [1, 3], "yhat": [0.0, 0.0], "yhat_score": 0.6})
    assert _importance_delta(baseline, perturbed, "k", "regression").values.tolist() == [["3", 1.0], ["1", 2.0]]


@pytest.mark.parametrize("domain_ids, sample_size, expected", [
    (None, 100, 10), (None, 0, 0), (None, 2.9, 2), (None, -1, 0),
    ([3, 3, 99], None, 1), (["4", 5], None, 2), ([], None, 0), ([99], None, 0),
])
def test_domain_view_rows(shop, domain_ids, sample_size, expected):
    exp = explainer(shop)
    root, target, train_df = exp._tabicl._resolve_predict_inputs()
    pk, _ = exp._tabicl._build_data_view(root, target, train_df, "dv")
    # Any source whose frame's first column holds keys, whatever its name.
    domain = None if domain_ids is None else SimpleNamespace(to_df=lambda: pd.DataFrame({"anything": domain_ids}))
    assert _build_domain_view(shop.model, exp._tabicl, "dv", "dv_domain", pk, target, domain, sample_size) == expected
    assert "y" not in [row[0] for row in rows(shop.model, 'DESCRIBE "dv_domain"')]
    if domain is None:
        assert rows(shop.model, 'SELECT MAX("__tabicl_rowid") FROM "dv_domain"')[0][0] in (None, expected)
    else:
        # The id table stays textual even when the domain is empty; no frame stays registered.
        assert rows(shop.model, 'DESCRIBE "dv_domain_ids"')[0][:2] == ("id", "VARCHAR")
        assert "dv_domain_ids_reg" not in [row[0] for row in rows(shop.model, "SHOW TABLES")]


def test_call_names_are_fresh_per_call_and_never_shared_by_explainers(shop):
    first = explainer(shop)
    concept = first.explain_features(sample_size=2)
    number = first._instance_number
    assert concept._concept_name == f"TabICLExplainFeature_tabiclexplain_{number}_1"
    assert first._next_explain_name() == f"tabiclexplain_{number}_2"
    # Throw-away explainers: the second never replaces what the first published.
    names = set()
    for _ in range(3):
        names.add(explainer(shop).explain_features(sample_size=2).table_name)
    assert len(names) == 3
    for name in names:
        assert rows(shop.model, f'SELECT COUNT(*) FROM "{name}"') == [(10,)]


@pytest.mark.parametrize("call, message", [
    (lambda exp: exp.explain_features(method="SHAP"),
     "method must be 'perturbation' or 'shap', got 'SHAP'$"),
    (lambda exp: exp.explain_features(sample_size=0),
     r"explain_features\(\): no rows matched `domain` to explain\."),
    (lambda exp: exp.explain_context(sample_size=0), r"explain_context\(\): no rows matched `domain` to explain\."),
    (lambda exp: exp.explain_context(max_context_rows=0), "no labeled rows available to test as context"),
    (lambda exp: exp.explain_context(max_context_rows=1.7), "only 1 labeled row is available"),
])
def test_refusals_come_before_any_model_call(shop, calls, call, message):
    exp = explainer(shop)
    with pytest.raises(ValueError, match=message):
        call(exp)
    assert calls == []


def test_unknown_missing_value_mode_is_refused_first(shop):
    with pytest.raises(ValueError, match=r"handle_missing must be one of \['error', 'indicator', 'mean'\], "
                                         r"got 'median'\."):
        TabICLExplainer(shop.model, None, task_type="nonsense", handle_missing="median")


def test_context_weights_follow_the_left_out_target(shop, calls):
    exp = explainer(shop)
    concept = exp.explain_context(max_context_rows=4)
    call_name = concept._concept_name.removeprefix("TabICLExplainContext_")
    context = rows(shop.model, f'SELECT CAST(id AS VARCHAR), y FROM "vesk_tabicl_explaindata_{call_name}_ctxcontext" '
                               'ORDER BY "__tabicl_rowid"')
    assert len(context) == 4 and {key for key, _ in context} <= {str(row[0]) for row in LABELLED}
    mean = np.mean([y for _, y in context])
    published = rows(shop.model, f'SELECT query_id, context_id, weight, query_row_fk, context_row_fk '
                                 f'FROM "{concept.table_name}"')
    assert len(published) == 4 * len(ROWS)
    for query_id, context_id, weight, query_fk, context_fk in published:
        y = dict(context)[context_id]
        assert weight == pytest.approx(abs(y - mean) / 3)
        assert (query_fk, context_fk) == (int(query_id), int(context_id))
    assert [key for key in dict.fromkeys(row[1] for row in published)] == [key for key, _ in context]
    # 1 + N runs, none with the outside model's own context sampling.
    assert len(calls) == 5 and all(call.get("context_rows") is None for call in calls)
    # Reads through both relations: why row 10 came out as it did, and where row 1 was tested as context.
    why = shop.model.select(concept.context_row.id, concept.weight).where(concept.query_row.id == 10).to_df()
    assert sorted(why.iloc[:, 0].astype(str)) == sorted(key for key, _ in context)
    where = shop.model.select(concept.query_row.id).where(concept.context_row.id == int(context[0][0])).to_df()
    assert len(where) == len(ROWS)


def test_feature_results_read_through_the_row_relation_and_stay_out_of_later_features(shop):
    exp = explainer(shop)
    concept = exp.explain_features(sample_size=100)
    local = shop.model.select(concept.feature, concept.importance).where(concept.row.x1 > 8).to_df()
    assert dict(zip(local.iloc[:, 0], local.iloc[:, 1])) == pytest.approx(
        {"x1": 8.0, "x2": 10.5, "flag": 0.0, "colour": 0.0, "label": 0.0})
    context = exp.explain_context(max_context_rows=3)
    # Neither result concept comes back as a feature of the root on the next call.
    again = exp.explain_features(sample_size=1)
    features = {row[0] for row in rows(shop.model, f'SELECT DISTINCT feature FROM "{again.table_name}"')}
    assert features == set(FEATURES)
    assert context.table_name.startswith("vesk_tabicl_explainctx_")


def test_publishers_write_text_keys_and_let_a_failing_fill_raise(shop):
    item = shop.item
    empty = _materialize_explain_feature(shop.model, "empty", item, "id",
                                         pd.DataFrame(columns=["id", "feature", "importance"]))
    assert [row[:2] for row in rows(shop.model, f'DESCRIBE "{empty.table_name}"')] == [
        ("id", "VARCHAR"), ("feature", "VARCHAR"), ("importance", "DOUBLE")]
    long_df = pd.DataFrame({"query_id": [7], "context_id": ["x'y"], "weight": [1], "extra": [0]})
    with pytest.raises(duckdb.Error):
        _materialize_explain_context(shop.model, "bad", item, long_df)
    assert rows(shop.model, 'SELECT * FROM "vesk_tabicl_explainctx_bad" ORDER BY ALL')[0][:3] == ("7", "x'y", 1.0)
