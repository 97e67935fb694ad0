"""Fine-tuning of the tabular in-context model's weights on a model's labelled rows, through the `tabicl` package."""

from __future__ import annotations

import os

from .predictive_data import get_df
from .predictive_tabicl import TabICL
from .predictive_tabicl_quantiles import (
    _check_features_are_numeric,
    check_handle_missing,
    labelled_pairs,
    read_numeric_features,
)
from .predictive_tabicl_quantiles import _extract_xy as _shared_extract_xy

_CALLER = "TabICLFineTuner"
_MISSING_PACKAGE = (
    "TabICLFineTuner: the `tabicl` package with its `finetune` extra is required (pip install \"tabicl[finetune]\"; "
    "BSD-3-Clause) -- confirmed empirically that base `tabicl` alone is not enough: tabicl._finetune imports "
    "`transformers` (a real, if undeclared-outside-the-extra, dependency of tabicl's own fine-tuning code, not "
    "something Vesk's own code needs otherwise).")


class TabICLFineTuner:
    """Fine-tunes the pretrained tabular model on the labelled rows; the best checkpoint lands in `output_dir`."""

    def __init__(self, model, train=None, validation=None, task_type="regression", seed=42, handle_missing="error"):
        check_handle_missing(_CALLER, handle_missing)
        self.model = model
        self.task_type = task_type
        self.handle_missing = handle_missing
        self._tabicl = TabICL(model, train=train, validation=validation, task_type=task_type, seed=seed)

    def _extract_xy(self, full_df, id_target_df, pk_col, feature_cols):
        return _shared_extract_xy(full_df, id_target_df, pk_col, feature_cols, caller_name=_CALLER)

    def finetune(self, output_dir, epochs=5, **finetune_kwargs):
        """Train on the labelled rows (early stopping on `validation` when given); the fitted outside estimator."""
        if output_dir is None or output_dir is False or output_dir == "":
            raise ValueError("TabICLFineTuner.finetune(): output_dir is required -- a fine-tuning run can take real "
                             "wall-clock time, and without it the resulting weights are never written anywhere.")
        try:
            from tabicl import FinetunedTabICLClassifier, FinetunedTabICLRegressor
        except ImportError as error:
            raise RuntimeError(_MISSING_PACKAGE) from error
        tabicl, con = self._tabicl, self.model.con
        root_concept, target_col, train_df = tabicl._resolve_predict_inputs()
        data_view = f"vesk_tabicl_ft_{tabicl.tabicl_name}"
        pk_col, feature_cols = tabicl._build_data_view(root_concept, target_col, train_df, data_view)
        _check_features_are_numeric(con, data_view, feature_cols, _CALLER, mechanism="tabicl's own estimator")
        full_df, features = read_numeric_features(con, data_view, target_col, pk_col, feature_cols,
                                                  self.handle_missing)
        x_train, y_train = self._extract_xy(full_df, labelled_pairs(train_df), pk_col, features)
        x_val = y_val = None
        if tabicl.val_rel is not None:
            x_val, y_val = self._extract_xy(full_df, labelled_pairs(get_df(tabicl, tabicl.val_rel)), pk_col,
                                            features)
        estimator_class = (FinetunedTabICLClassifier if self.task_type == "classification"
                           else FinetunedTabICLRegressor)
        options = dict(finetune_kwargs)
        options.setdefault("epochs", epochs)
        options.setdefault("device", "cpu")
        options.setdefault("random_state", tabicl.seed)
        # Never fetch weights behind the caller's back: the checkpoint must already be on disk.
        options.setdefault("allow_auto_download", False)
        estimator = estimator_class(**options)
        estimator.fit(x_train, y_train, X_val=x_val, y_val=y_val, output_dir=output_dir)
        estimator.checkpoint_path_ = os.path.join(str(output_dir), "best.ckpt")
        return estimator
