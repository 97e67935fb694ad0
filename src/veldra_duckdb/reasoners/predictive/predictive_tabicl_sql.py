"""SQL texts of the tabular estimator: the row id, the context guard, the training view and the model call."""

from __future__ import annotations

import operator
from typing import Any

from ...loader_helpers import quote_identifier

_MAX_UNCAPPED_CONTEXT_ROWS = 50000
_ROWID_COL = "__tabicl_rowid"


def _check_context_rows_guard(n_labeled_rows: int, context_rows: Any) -> None:
    """Refuse an unset context cap on more labelled rows than one call is meant to take."""
    if context_rows is None and n_labeled_rows > _MAX_UNCAPPED_CONTEXT_ROWS:
        raise ValueError(
            f"TabICL: {n_labeled_rows} labeled training rows with context_rows unset -- tabicl-v2's in-context "
            "window is not designed for a set this large in one call. Pass context_rows=<N> to sample down to N "
            "rows, or use predict_ensemble() for chunked coverage across the full labeled set.")


def _tabicl_rowid_select(id_sql_expr: str) -> str:
    """The dense row id of a data view, ordered by the id's hash; the id itself breaks ties between equal hashes."""
    return f"ROW_NUMBER() OVER (ORDER BY hash({id_sql_expr}), {id_sql_expr}) AS {quote_identifier(_ROWID_COL)}"


def default_train_view_name(data_view: str) -> str:
    return f"{data_view}_train"


def create_train_view(con: Any, data_view: str, target_col: str, train_view_name: str) -> None:
    """Create (or replace) the view of a data view's labelled rows."""
    con.execute(f"CREATE OR REPLACE VIEW {quote_identifier(train_view_name)} AS SELECT * FROM "
                f"{quote_identifier(data_view)} WHERE {quote_identifier(target_col)} IS NOT NULL;")


def index_argument(value: Any, name: str, optional: bool = True):
    """An integer argument as an int (None kept when optional); ValueError naming the argument otherwise."""
    if value is None and optional:
        return None
    try:
        return operator.index(value)
    except TypeError:
        raise ValueError(f"TabICL: {name} must be an integer, got {value!r}.") from None


def sql_text(value: Any) -> str:
    """A string literal holding the text of `value`, its single quotes doubled."""
    return "'" + str(value).replace("'", "''") + "'"


def _options_literal(options: dict) -> str:
    return "MAP {" + ", ".join(f"{sql_text(key)}: {sql_text(value)}" for key, value in options.items()) + "}"


def tabfm_call_sql(task_type: str, train_view: str, target_col: str, test_view: str, model_name: str,
                   features: list, options: dict) -> str:
    """The one SELECT over the outside model's classify or regress table function."""
    classify = task_type == "classification"
    function = "tabfm_classify" if classify else "tabfm_regress"
    features_literal = "[" + ", ".join(sql_text(name) for name in features) + "]"
    return (f"SELECT {quote_identifier(_ROWID_COL)}, yhat, yhat_score{', proba' if classify else ''} FROM "
            f"{function}({sql_text(train_view)}, {sql_text(target_col)}, test := {sql_text(test_view)}, "
            f"model := {sql_text(model_name)}, features := {features_literal}, opts := "
            f"{_options_literal(options)})")
