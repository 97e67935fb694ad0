"""Explanations of the tabular estimator's predictions, published as generated concepts of the model.

Feature importance by perturbation (one model call per feature, each feature replaced by its training fill in all
explained rows at once) or by Shapley values (the outside `tabicl` package's own estimator), and context-row influence
(one model call per context row left out of a fixed context set). Every call takes a fresh call name, and every view,
table and concept it makes is named after it.
"""

from __future__ import annotations

import secrets

import numpy as np
import pandas as pd

from ...concept import Concept
from ...declared_names import library_declarations
from ...loader_helpers import quote_identifier
from ...property import ForeignKey, Property
from .predictive_data import get_df
from .predictive_tabicl import TabICL, _unregistering
from .predictive_tabicl_quantiles import (
    _check_features_are_numeric,
    _extract_xy,
    check_handle_missing,
    labelled_pairs,
    read_numeric_features,
)
from .predictive_tabicl_sql import _ROWID_COL, create_train_view, default_train_view_name

_NUMERIC_SQL_TYPE_NAMES = frozenset({"TINYINT", "SMALLINT", "INTEGER", "BIGINT", "HUGEINT", "UTINYINT", "USMALLINT",
                                     "UINTEGER", "UBIGINT", "FLOAT", "DOUBLE", "DECIMAL"})
_FEATURES_CALL = "TabICLExplainer.explain_features()"
_CONTEXT_CALL = "TabICLExplainer.explain_context()"
_SHAP_MISSING = (
    "TabICLExplainer.explain_features(method='shap'): the `tabicl` package with its `shap` extra is required "
    "(pip install \"tabicl[shap]\"; BSD-3-Clause) -- base `tabicl` is already an optional dependency of "
    "TabICLFineTuner/scripts/export_tabicl_quantile_onnx's own export tooling, but tabicl.shap needs the extra on "
    "top of that.")


def _build_domain_view(model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size) -> int:
    """Create the view of the rows to explain (target column left out) and return its row count."""
    q_data, q_target = quote_identifier(data_view), quote_identifier(target_col)
    q_pk, q_domain = quote_identifier(pk_col), quote_identifier(domain_view)
    con = model.con
    if domain is not None:
        frame = get_df(tabicl, domain)
        ids = pd.DataFrame({"id": [str(value) for value in frame.iloc[:, 0]]}, dtype=object)
        ids_table = f"{domain_view}_ids"
        q_ids = quote_identifier(ids_table)
        registration = f"{ids_table}_reg"
        # An empty frame registers its column as a number: the cast keeps the id table textual.
        _unregistering(con, registration, ids, f"CREATE OR REPLACE TABLE {q_ids} AS SELECT CAST(id AS VARCHAR) AS id "
                                               f"FROM {quote_identifier(registration)};")
        con.execute(f"CREATE OR REPLACE VIEW {q_domain} AS SELECT * EXCLUDE ({q_target}) FROM {q_data} AS d "
                    f"WHERE CAST(d.{q_pk} AS VARCHAR) IN (SELECT id FROM {q_ids});")
    else:
        n = int(sample_size)
        con.execute(f"CREATE OR REPLACE VIEW {q_domain} AS SELECT * EXCLUDE ({q_target}) FROM {q_data} "
                    f"WHERE {quote_identifier(_ROWID_COL)} <= {n};")
    return con.execute(f"SELECT COUNT(*) FROM {q_domain};").fetchone()[0]


def _fill_sql(type_text: str, q_feat: str, q_train: str) -> str:
    """The training fill of one feature as a scalar subquery: the mean of a number, else the most frequent value."""
    if type_text.split("(", 1)[0].strip().upper() in _NUMERIC_SQL_TYPE_NAMES:
        return f"(SELECT AVG({q_feat}) FROM {q_train})"
    return (f"(SELECT {q_feat} FROM {q_train} WHERE {q_feat} IS NOT NULL GROUP BY {q_feat} "
            f"ORDER BY COUNT(*) DESC, CAST({q_feat} AS VARCHAR) ASC LIMIT 1)")


class TabICLExplainer:
    """Explains the tabular estimator's predictions: which features and which context rows drive them."""

    def __init__(self, model, train=None, validation=None, task_type="classification", seed=42, multi_label=False,
                 handle_missing="error"):
        check_handle_missing("TabICLExplainer", handle_missing)
        self.model = model
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed,
                              multi_label=multi_label)
        self.handle_missing = handle_missing
        self._explain_call_count = 0
        # Drawn once: an address is handed on to the next object once this one is freed, so two throw-away
        # explainers would share call names and the second would replace the first one's published results.
        self._instance_number = secrets.randbits(62)

    def _next_explain_name(self) -> str:
        self._explain_call_count += 1
        return f"tabiclexplain_{self._instance_number}_{self._explain_call_count}"

    def explain_features(self, domain=None, sample_size=200, context_rows=None, method="perturbation"):
        """Importance of every feature for every explained row, as the concept of this call's results."""
        if method == "perturbation":
            return self._explain_features_perturbation(domain=domain, sample_size=sample_size,
                                                       context_rows=context_rows)
        if method == "shap":
            return self._explain_features_shap(domain=domain, sample_size=sample_size)
        raise ValueError(f"TabICLExplainer.explain_features(): method must be 'perturbation' or 'shap', got {method!r}")

    def _start_call(self, domain_suffix, domain, sample_size, no_features, no_rows):
        """Call name, inputs, data view and domain view of one explanation; the refusals before any model call."""
        tabicl = self._tabicl
        explain_name = self._next_explain_name()
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = f"vesk_tabicl_explaindata_{explain_name}"
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        if len(feature_cols) == 0:
            raise ValueError(no_features)
        domain_view = data_view + domain_suffix
        count = _build_domain_view(self.model, tabicl, data_view, domain_view, pk_col, target_col, domain, sample_size)
        if count == 0:
            raise ValueError(no_rows)
        return explain_name, root_concept, target_col, data_view, pk_col, feature_cols, domain_view

    def _explain_features_perturbation(self, domain=None, sample_size=200, context_rows=None):
        tabicl, con = self._tabicl, self.model.con
        explain_name, root_concept, target_col, data_view, pk_col, feature_cols, domain_view = self._start_call(
            "_domain", domain, sample_size,
            f"{_FEATURES_CALL}: the flatten view has no feature columns to explain.",
            f"{_FEATURES_CALL}: no rows matched `domain` to explain.")
        train_view = default_train_view_name(data_view)
        create_train_view(con, data_view, target_col, train_view)

        def run(test_view):
            return tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, context_rows=context_rows,
                                     test_view_name=test_view, train_view_name=train_view)

        baseline_df = run(domain_view)
        q_domain, q_train = quote_identifier(domain_view), quote_identifier(train_view)
        types = {row[0]: row[1] for row in con.execute(f"DESCRIBE {q_domain};").fetchall()}
        parts = []
        for i, feature in enumerate(feature_cols):
            q_feat = quote_identifier(feature)
            pert_view = f"{domain_view}_pert_{i}"
            fill = _fill_sql(types.get(feature, ""), q_feat, q_train)
            con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(pert_view)} AS SELECT * REPLACE ({fill} AS "
                        f"{q_feat}) FROM {q_domain};")
            delta = _importance_delta(baseline_df, run(pert_view), pk_col, tabicl.task_type)
            parts.append(pd.DataFrame({pk_col: delta[pk_col].tolist(), "feature": feature,
                                       "importance": delta["importance"].astype(float).tolist()},
                                      columns=[pk_col, "feature", "importance"]))
        long_df = (pd.concat(parts, ignore_index=True) if len(parts) > 0
                   else pd.DataFrame(columns=[pk_col, "feature", "importance"]))
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def _explain_features_shap(self, domain=None, sample_size=200):
        try:
            from tabicl import TabICLClassifier, TabICLRegressor
            from tabicl.shap import get_shap_values
        except ImportError as error:
            raise RuntimeError(_SHAP_MISSING) from error
        tabicl, con = self._tabicl, self.model.con
        explain_name = self._next_explain_name()
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = f"vesk_tabicl_explaindata_{explain_name}"
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        if len(feature_cols) == 0:
            raise ValueError(f"{_FEATURES_CALL}: the flatten view has no feature columns to explain.")
        _check_features_are_numeric(con, data_view, feature_cols, "TabICLExplainer(method='shap')",
                                    mechanism="tabicl's own estimator")
        full_df, features = read_numeric_features(con, data_view, target_col, pk_col, feature_cols,
                                                  self.handle_missing, with_rowid=True)
        if domain is not None:
            wanted = {str(value) for value in get_df(tabicl, domain).iloc[:, 0]}
            query_df = full_df[full_df[pk_col].isin(wanted)]
        else:
            # A count of 0 or less explains nothing (a negative slice end would keep all rows but the last).
            query_df = full_df.iloc[:max(int(sample_size), 0)]
        query_df = query_df.reset_index(drop=True)
        if len(query_df) == 0:
            raise ValueError(f"{_FEATURES_CALL}: no rows matched `domain` to explain.")
        x_train, y_train = _extract_xy(full_df, labelled_pairs(train_df), pk_col, features,
                                       caller_name="TabICLExplainer")
        estimator_class = TabICLClassifier if tabicl.task_type == "classification" else TabICLRegressor
        # Never fetch weights behind the caller's back: the checkpoint must already be on disk.
        estimator = estimator_class(random_state=tabicl.seed, allow_auto_download=False)
        estimator.fit(x_train, y_train)
        x_query = query_df[features].to_numpy(dtype=np.float64, na_value=np.nan)
        values = np.asarray(get_shap_values(estimator, x_query, attribute_names=features).values)
        if values.ndim == 3:
            labels = [str(label) for label in estimator.classes_]
            values = values[:, :, labels.index(max(labels))]
        long_df = pd.DataFrame({pk_col: np.repeat(query_df[pk_col].to_numpy(), len(features)),
                                "feature": features * len(query_df),
                                "importance": values.reshape(-1).astype(float)},
                               columns=[pk_col, "feature", "importance"])
        return _materialize_explain_feature(self.model, explain_name, root_concept, pk_col, long_df)

    def explain_context(self, domain=None, sample_size=200, max_context_rows=30):
        """Influence of each of a fixed set of labelled context rows on every explained row's prediction."""
        cap = int(max_context_rows)
        tabicl, con = self._tabicl, self.model.con
        explain_name, root_concept, target_col, data_view, pk_col, feature_cols, domain_view = self._start_call(
            "_ctxdomain", domain, sample_size,
            f"{_CONTEXT_CALL}: the flatten view has no feature columns.",
            f"{_CONTEXT_CALL}: no rows matched `domain` to explain.")
        q_rowid = quote_identifier(_ROWID_COL)
        context_view = f"{data_view}_ctxcontext"
        q_context = quote_identifier(context_view)
        con.execute(f"CREATE OR REPLACE VIEW {q_context} AS SELECT * FROM {quote_identifier(data_view)} WHERE "
                    f"{quote_identifier(target_col)} IS NOT NULL ORDER BY {q_rowid} LIMIT {cap};")
        # Keys in the database's own text form; rows are left out by their row id, which never needs a printed key.
        context = con.execute(f"SELECT CAST({quote_identifier(pk_col)} AS VARCHAR), {q_rowid} FROM {q_context} "
                              f"ORDER BY {q_rowid};").fetchall()
        if len(context) == 0:
            raise ValueError(f"{_CONTEXT_CALL}: no labeled rows available to test as context.")
        if len(context) == 1:
            raise ValueError(
                f"{_CONTEXT_CALL}: only 1 labeled row is available to test as context -- at least 2 are required "
                "(dropping the only one would leave nothing to train on). Label more rows, or raise max_context_rows "
                "if more labeled rows exist beyond the current cap.")

        def run(train_view):
            return tabicl._run_tabfm(data_view, pk_col, target_col, feature_cols, test_view_name=domain_view,
                                     train_view_name=train_view)

        baseline_df = run(context_view)
        parts = []
        for i, (context_id, rowid) in enumerate(context):
            drop_view = f"{context_view}_drop_{i}"
            con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(drop_view)} AS SELECT * FROM {q_context} "
                        f"WHERE {q_rowid} != {int(rowid)};")
            delta = _importance_delta(baseline_df, run(drop_view), pk_col, tabicl.task_type)
            parts.append(pd.DataFrame({"query_id": delta[pk_col].tolist(), "context_id": context_id,
                                       "weight": delta["importance"].astype(float).tolist()},
                                      columns=["query_id", "context_id", "weight"]))
        long_df = pd.concat(parts, ignore_index=True)
        return _materialize_explain_context(self.model, explain_name, root_concept, long_df)


def _importance_delta(baseline_df, perturbed_df, pk_col, task_type):
    """How far each row's prediction moved between two runs, joined on the key's text."""

    def _row_importance(row):
        proba = row.get("proba_pert")
        base_class = row["yhat_base"]
        if not isinstance(proba, dict):
            return 1.0 if str(base_class) != str(row["yhat_pert"]) else 0.0
        by_text = {str(key): value for key, value in proba.items()}
        p = float(by_text.get(str(base_class), 0.0))
        drop = float(row["yhat_score_base"]) - p
        return max(0.0, drop)

    base = baseline_df.assign(**{pk_col: baseline_df[pk_col].astype(str)})
    pert = perturbed_df.assign(**{pk_col: perturbed_df[pk_col].astype(str)})
    joined = base.merge(pert, on=pk_col, how="inner", suffixes=("_base", "_pert"), sort=False)
    if task_type == "classification":
        importance = [_row_importance(row) for _, row in joined.iterrows()]
    else:
        importance = (joined["yhat_pert"].astype(float) - joined["yhat_base"].astype(float)).abs().tolist()
    return pd.DataFrame({pk_col: joined[pk_col].tolist(), "importance": pd.Series(importance, dtype=float)},
                        columns=[pk_col, "importance"])


def _materialize_explain_table(model, tbl_name, out_df, concept_name):
    """Publish a frame as a table of the model's database and declare a concept over it."""
    con = model.con
    q_table = quote_identifier(tbl_name)
    con.execute(f"DROP TABLE IF EXISTS {q_table};")
    registration = f"{tbl_name}_reg"
    _unregistering(con, registration, out_df, f"CREATE TABLE {q_table} AS SELECT * FROM "
                                              f"{quote_identifier(registration)};")
    with library_declarations():
        return Concept(model, concept_name, table_name=tbl_name)


def _relation(model, concept, root_concept, short_name, column_name, fk_column):
    """A relation from a result concept to the root concept, named at construction.

    The result table keeps each root key as its text, whatever the key's type: the relation reads the column as it is.
    """
    from ...member_column_types import member_over_its_column

    with member_over_its_column():
        relation = Property(model, f"{{Concept:{concept._concept_name}}} has {{Concept:{root_concept._concept_name}}}",
                            column_name=column_name, mapped_to=ForeignKey(fk_column), short_name=short_name)
    relation.is_concept_to_concept = True
    concept.properties[short_name] = relation
    setattr(concept, short_name, relation)


def _value_property(model, concept, type_name, name):
    setattr(concept, name, Property(model, f"{{Concept:{concept._concept_name}}} has {{Primitive:{type_name}:{name}}}"))


def _materialize_explain_feature(model, explain_name, root_concept, pk_col, long_df):
    """Publish (row key, feature, importance) rows as this call's ExplainFeature concept."""
    tbl_name = f"vesk_tabicl_explainfeat_{explain_name}"
    out_df = pd.DataFrame({"id": long_df[pk_col].astype(str), "feature": long_df["feature"].astype(str),
                           "importance": long_df["importance"].astype(float)}, columns=["id", "feature", "importance"])
    concept = _materialize_explain_table(model, tbl_name, out_df, f"TabICLExplainFeature_{explain_name}")
    _value_property(model, concept, "String", "feature")
    _value_property(model, concept, "Float", "importance")
    _relation(model, concept, root_concept, "row", "id", pk_col)
    model.con.execute(f"UPDATE {quote_identifier(tbl_name)} SET {quote_identifier(pk_col)} = id;")
    return concept


def _materialize_explain_context(model, explain_name, root_concept, long_df):
    """Publish (query key, context key, weight) rows as this call's ExplainContext concept."""
    tbl_name = f"vesk_tabicl_explainctx_{explain_name}"
    out_df = pd.DataFrame({"query_id": long_df["query_id"].astype(str), "context_id": long_df["context_id"].astype(str),
                           "weight": long_df["weight"].astype(float)}, columns=["query_id", "context_id", "weight"])
    concept = _materialize_explain_table(model, tbl_name, out_df, f"TabICLExplainContext_{explain_name}")
    _value_property(model, concept, "Float", "weight")
    _relation(model, concept, root_concept, "query_row", "query_id", "query_row_fk")
    _relation(model, concept, root_concept, "context_row", "context_id", "context_row_fk")
    model.con.execute(f"UPDATE {quote_identifier(tbl_name)} SET query_row_fk = query_id, "
                      f"context_row_fk = context_id;")
    return concept

