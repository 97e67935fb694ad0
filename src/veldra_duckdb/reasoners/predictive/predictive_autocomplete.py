"""Fill the NULL cells of one table column with the outside tabular model's predictions from the table's own rows."""

from __future__ import annotations

from typing import Any

import numpy as np
import pandas as pd

from ...loader_helpers import quote_identifier
from .predictive_tabicl import TabICL, _tabicl_rowid_select, _unregistering


def _empty_result_df(columns: list) -> pd.DataFrame:
    return pd.DataFrame({name: pd.Series([], dtype=object) for name in columns})


class TabICLAutocomplete:
    """Predicts the NULL cells of `target_col` from the table's labelled rows and, by default, writes them in."""

    def __init__(self, model, table, target_col, id_col, feature_cols=None, task_type="classification", seed=42,
                 tabfm_model="tabicl-v2"):
        self.model = model
        self.table_name = getattr(table, "table_name", table)
        self.target_col = target_col
        self.id_col = id_col
        self._explicit_feature_cols = list(feature_cols) if feature_cols is not None else None
        self._name = f"tabicl_autocomplete_{id(self)}"
        self._tabicl = TabICL(model, task_type=task_type, seed=seed, tabfm_model=tabfm_model)

    def _working_view(self) -> str:
        return f"vesk_{self._name}_working"

    def _value_col(self) -> str:
        return "predicted_label" if self._tabicl.task_type == "classification" else "predicted_value"

    def _resolve_feature_cols(self) -> list:
        excluded = {self.id_col, self.target_col}
        if self._explicit_feature_cols is not None:
            shared = sorted(excluded.intersection(self._explicit_feature_cols))
            if len(shared) > 0:
                raise ValueError(f"TabICLAutocomplete: feature_cols cannot include id_col/target_col ({shared}).")
            return self._explicit_feature_cols
        rows = self.model.con.execute(f"DESCRIBE {quote_identifier(self.table_name)};").fetchall()
        return [row[0] for row in rows if row[0] not in excluded]

    def autocomplete(self, context_rows=None, write_back=True):
        """Predict every NULL cell of the target column; write the predictions in unless `write_back` is false."""
        self._tabicl._ensure_extension_loaded()
        features = self._resolve_feature_cols()
        con = self.model.con
        q_table, q_id, q_target = (quote_identifier(n) for n in (self.table_name, self.id_col, self.target_col))
        select_list = ", ".join(quote_identifier(name) for name in [self.id_col, self.target_col, *features])
        con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(self._working_view())} AS SELECT {select_list}, "
                    f"{_tabicl_rowid_select(q_id)} FROM {q_table};")
        # A row without an id can never be written back, so it is not asked for.
        null_ids = {row[0] for row in con.execute(f"SELECT {q_id} FROM {q_table} WHERE {q_target} IS NULL;"
                                                  ).fetchall() if row[0] is not None}
        classify = self._tabicl.task_type == "classification"
        if len(null_ids) == 0:
            return _empty_result_df([self.id_col, *(("predicted_label", "confidence") if classify
                                                    else ("predicted_value",))])
        result = self._tabicl._run_tabfm(self._working_view(), self.id_col, self.target_col, features,
                                         context_rows=context_rows)
        wanted = result[[value in null_ids for value in result[self.id_col]]].reset_index(drop=True)
        out = pd.DataFrame({self.id_col: wanted[self.id_col].copy()})
        if classify:
            out["predicted_label"] = wanted["yhat"].astype(str)
            out["confidence"] = wanted["yhat_score"].astype(np.float64)
        else:
            out["predicted_value"] = wanted["yhat"].astype(np.float64)
        if write_back and len(out) > 0:
            self._write_back(out)
        return out

    def _write_back(self, out_df: Any) -> None:
        value = self._value_col()
        frame_name = f"vesk_{self._name}_writeback"
        q_table, q_id, q_target = (quote_identifier(n) for n in (self.table_name, self.id_col, self.target_col))
        _unregistering(self.model.con, frame_name, out_df[[self.id_col, value]],
                       f"UPDATE {q_table} SET {q_target} = w.{quote_identifier(value)} FROM "
                       f"{quote_identifier(frame_name)} AS w WHERE {q_table}.{q_id} = w.{q_id} AND "
                       f"{q_table}.{q_target} IS NULL;")
