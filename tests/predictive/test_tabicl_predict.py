"""TabICL end to end against the stand-ins: views, the model call, answers mapped back by row id, the write-back."""

from __future__ import annotations

import pytest

from veldra_duckdb import model_connection
from veldra_duckdb.reasoners.predictive.predictive_tabicl import (
    TabICL,
    _check_context_rows_guard,
    _tabicl_rowid_select,
    tabfm_call_sql,
)

from tabicl_support import customers, estimator, table


@pytest.fixture
def shop():
    return customers()


def _predictions(est):
    return table(est.model, f"vesk_tabicl_pred_{est.tabicl_name}")


def test_predictions_follow_the_rule_though_answers_come_back_reversed(shop):
    est = estimator(shop)
    relation = est.predict()
    pred = _predictions(est)
    expected = ["yes" if i > 6 else "no" for i in range(1, 13)]
    assert list(pred["id"]) == [str(i) for i in range(1, 13)]
    assert list(pred["predicted_label"]) == expected
    # The positive class is "yes": probs is its entry of the probability map, not the answer's score 0.6.
    assert list(pred["probs"]) == [0.8 if label == "yes" else 0.2 for label in expected]
    assert list(pred["predicted_labels"]) == [0] * 12 and list(pred["predicted_value"]) == [0.0] * 12
    types = {row[0]: row[1] for row in est.model.con.execute(f'DESCRIBE "vesk_tabicl_pred_{est.tabicl_name}"').fetchall()}
    assert types == {"id": "VARCHAR", "probs": "DOUBLE", "predicted_value": "DOUBLE", "predicted_labels": "BIGINT",
                     "predicted_label": "VARCHAR"}
    source = est.model.con.execute("SELECT id, predictions_probs FROM customer ORDER BY id").fetchall()
    assert source == [(i, 0.8 if i > 6 else 0.2) for i in range(1, 13)]
    assert relation.name == "predictions"
    found = est.model.select(shop.customer.id).where(shop.customer.predictions_probs > 0.5).to_df()
    assert sorted(found.iloc[:, 0]) == list(range(7, 13))


@pytest.mark.parametrize("target, positive, labels", [
    ("grade", "9", [0.2] * 6 + [0.8] * 6),      # 9 and 10 compare as texts: "9" is the greater
    ("churned", "yes", [0.2] * 6 + [0.8] * 6),
])
def test_positive_class_is_the_greatest_label_text(shop, target, positive, labels):
    est = estimator(shop, target)
    est.predict()
    pred = _predictions(est)
    # Customer i's predicted label is its own (or its nearest labelled neighbour's); probs belongs to `positive`.
    hit = pred["predicted_label"] == positive
    assert list(pred["probs"]) == [0.8 if h else 0.2 for h in hit]
    if target == "grade":
        assert list(pred["predicted_labels"]) == [9] * 6 + [10] * 6


def test_regression_write_back_and_oracle_values():
    shop = customers("oracle")
    est = estimator(shop, "spend", task_type="regression")
    est.predict(context_rows=0)
    pred = _predictions(est)
    assert list(pred["predicted_value"]) == [1.0 + (i > 6) for i in range(1, 13)]
    assert list(pred["probs"]) == [1.0] * 12 and list(pred["predicted_label"]) == [""] * 12


def test_domain_then_a_narrower_second_run(shop):
    est = estimator(shop)
    model, customer = shop.model, shop.customer
    est.predict(domain=model.select(customer.id).where(customer.age > 60))
    assert list(_predictions(est)["id"]) == [str(i) for i in range(7, 13)]
    est.predict(domain=model.select(customer.id).where(customer.age < 30))
    assert list(_predictions(est)["id"]) == ["1", "2"]
    # Rows outside the second domain keep the first run's values; rows never predicted stay NULL.
    source = model.con.execute("SELECT id, predictions_probs FROM customer ORDER BY id").fetchall()
    assert source == [(1, 0.2), (2, 0.2)] + [(i, None) for i in range(3, 7)] + [(i, 0.8) for i in range(7, 13)]


def test_an_earlier_prediction_never_becomes_a_feature(shop):
    est = estimator(shop)
    est.predict()
    est.predict()
    data_view = f"vesk_tabicl_data_{est.tabicl_name}"
    columns = [row[0] for row in shop.model.con.execute(f'DESCRIBE "{data_view}"').fetchall()]
    assert columns == ["id", "age", "hint", "grade", "spend", "__tabicl_rowid", "churned"]


def test_row_ids_are_dense_and_shared_by_the_derived_views(shop):
    est = estimator(shop)
    est.predict()
    con, view = shop.model.con, f"vesk_tabicl_data_{est.tabicl_name}"
    base = dict(con.execute(f'SELECT id, "__tabicl_rowid" FROM "{view}"').fetchall())
    assert sorted(base.values()) == list(range(1, 13))
    expected = dict(con.execute('SELECT id, ROW_NUMBER() OVER (ORDER BY hash(id), id) FROM customer').fetchall())
    assert base == expected
    for suffix in ("_train", "_test"):
        derived = dict(con.execute(f'SELECT id, "__tabicl_rowid" FROM "{view}{suffix}"').fetchall())
        assert derived == {k: v for k, v in base.items() if suffix == "_test" or k <= 8}
    assert _tabicl_rowid_select('flat."id"') == (
        'ROW_NUMBER() OVER (ORDER BY hash(flat."id"), flat."id") AS "__tabicl_rowid"')


def test_wire_statement_and_its_literals():
    sql = tabfm_call_sql("classification", "vesk_tabicl_data_tabicl_7_train", "churned",
                         "vesk_tabicl_data_tabicl_7_test", "tabicl-v2", ["age", "plan", "__tabicl_rowid"],
                         {"seed": "42", "context_rows": "1000"})
    assert sql == (
        "SELECT \"__tabicl_rowid\", yhat, yhat_score, proba FROM tabfm_classify('vesk_tabicl_data_tabicl_7_train', "
        "'churned', test := 'vesk_tabicl_data_tabicl_7_test', model := 'tabicl-v2', features := ['age', 'plan', "
        "'__tabicl_rowid'], opts := MAP {'seed': '42', 'context_rows': '1000'})")
    quoted = tabfm_call_sql("regression", "v'_train", "o'k", "v'_test", "tabicl-v2", ["O'Brien"], {"seed": "42"})
    assert quoted == ("SELECT \"__tabicl_rowid\", yhat, yhat_score FROM tabfm_regress('v''_train', 'o''k', "
                      "test := 'v''_test', model := 'tabicl-v2', features := ['O''Brien'], opts := MAP {'seed': '42'})")


@pytest.mark.parametrize("rows, cap, fails", [(50000, None, False), (50001, None, True), (10 ** 6, 5, False),
                                              (10 ** 6, 0, False), (10 ** 6, 50001, False)])
def test_context_guard(rows, cap, fails):
    if fails:
        with pytest.raises(ValueError, match=r"^TabICL: 50001 labeled training rows with context_rows unset --"):
            _check_context_rows_guard(rows, cap)
    else:
        assert _check_context_rows_guard(rows, cap) is None


@pytest.mark.parametrize("kwargs, message", [
    ({"task_type": "ranking", "tabfm_model": "x"},
     "TabICL task_type must be 'classification' or 'regression', got 'ranking'"),
    ({"tabfm_model": "tabfm-v1"}, "tabfm_model must be one of ['tabicl-v2'], got 'tabfm-v1' -- see "
                                  "THIRD_PARTY_LICENSES.md for why (e.g. tabfm-v1 is non-commercial and gated)."),
    ({"multi_label": True, "task_type": "regression"}, "TabICL multi_label=True requires task_type='classification'."),
    ({"label_history": object()}, "TabICL: label_history requires cutoff_col to also be set."),
    ({"eval_metric": "rmse"}, "eval_metric='rmse' is a regression metric, but task_type='classification' is a "
                              "classification task. Supported here: accuracy, f1, macro_f1, precision, recall, "
                              "roc_auc."),
    ({"seed": "42); DROP TABLE customer; --"}, "TabICL: seed must be an integer, got '42); DROP TABLE customer; --'."),
])
def test_constructor_refusals(shop, kwargs, message):
    with pytest.raises(ValueError) as caught:
        TabICL(shop.model, **kwargs)
    assert str(caught.value) == message


def test_constructor_defaults_and_names(shop):
    first, second = TabICL(shop.model), TabICL(shop.model, eval_metric="  ROC_AUC ")
    assert (first.train_rel, first.val_rel, first.eval_metric, first.seed, first.max_depth) == (None, None, None, 42, 1)
    assert second.eval_metric == "roc_auc" and first.tabicl_name != second.tabicl_name
    with pytest.raises(ValueError, match=r"^TabICL could not resolve a root concept from None -- pass e.g."):
        first._resolve_root(None)


def test_bad_input_changes_nothing(shop):
    est = estimator(shop)
    before = shop.model.con.execute("SELECT * FROM customer ORDER BY id").fetchall()
    with pytest.raises(ValueError, match=r"^TabICL: context_rows must be an integer, got '5\) --'\.$"):
        est.predict(context_rows="5) --")
    frame = shop.model.select(shop.customer.id, shop.customer.churned).to_df()
    doubled = frame.iloc[[0, 0, 1]]
    with pytest.raises(ValueError, match=r"^TabICL: the labeled rows hold the id 1 more than once"):
        est._build_data_view(shop.customer, "churned", doubled, "anything")
    assert shop.model.con.execute("SELECT * FROM customer ORDER BY id").fetchall() == before
    assert shop.model.con.execute("SELECT count(*) FROM duckdb_views() WHERE view_name LIKE 'vesk_tabicl%'"
                                  ).fetchone() == (0,)


def test_missing_target_and_missing_labels(shop):
    model, customer = shop.model, shop.customer
    only_id = TabICL(model, model.select(customer.id))
    only_id._ext_loaded = True
    with pytest.raises(ValueError, match=r"^TabICL: could not resolve a target property from `train`"):
        only_id.predict()
    model.con.execute("UPDATE customer SET churned = NULL")
    with pytest.raises(ValueError, match=r"^TabICL: 'churned' has no non-NULL \(labeled\) rows to train on"):
        estimator(shop).predict()


def test_extension_load_is_looked_up_per_call_and_retried_after_failure(shop, monkeypatch):
    results = iter([False, True])
    calls = []
    monkeypatch.setattr(model_connection, "load_anofox_tabfm_extension", lambda m: calls.append(m) or next(results))
    est = estimator(shop, loaded=False)
    with pytest.raises(RuntimeError, match=r"^anofox_tabfm extension could not be loaded") as refused:
        est.predict()
    # The ways the message names are the ones that exist: the two settings, never a script or folder.
    assert "VESK_ANOFOX_TABFM_PATH" in str(refused.value) and "VESK_ANOFOX_TABFM_INSTALL=1" in str(refused.value)
    assert "scripts/" not in str(refused.value) and "third_party" not in str(refused.value)
    assert est._ext_loaded is False
    est.predict()
    est.predict()
    assert calls == [shop.model, shop.model] and est._ext_loaded is True


class _LabelSetQuery:
    """A training relation over (id, churned) whose rows carry label sets, as a list column would deliver them."""

    def __init__(self, shop, rows):
        self.projections = [shop.customer.id, shop.customer.churned]
        self._rows = rows

    def to_df(self):
        import pandas as pd

        return pd.DataFrame({"id": [r[0] for r in self._rows], "churned": [r[1] for r in self._rows]})


def test_label_sets_are_predicted_as_combined_classes(shop):
    rows = [(i, ["tech", "sports"] if i > 6 else ([] if i == 1 else ["news"])) for i in range(1, 9)]
    est = TabICL(shop.model, _LabelSetQuery(shop, rows), multi_label=True)
    est._ext_loaded = True
    est.predict()
    pred = _predictions(est)
    assert list(pred["predicted_label"]) == [""] + ["news"] * 5 + ["sports|tech"] * 6
    # "sports|tech" is the greatest class text: its probability is stored.
    assert list(pred["probs"]) == [0.2] * 6 + [0.8] * 6
