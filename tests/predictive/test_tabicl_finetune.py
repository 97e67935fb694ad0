"""Fine-tuning against a stand-in `tabicl` package: refusals, matrices per missing-value mode, keywords."""

from __future__ import annotations

import os

import numpy as np
import pytest

from veldra_duckdb.reasoners.predictive.predictive_tabicl_finetune import TabICLFineTuner

import tabicl_package_standin
from numeric_support import readings

NAN = float("nan")


def tuner(model, reading, validation=None, **options):
    made = TabICLFineTuner(model, model.select(reading.id, reading.y), validation=validation, **options)
    made._tabicl._ext_loaded = True
    return made


def _views(model):
    return [row[0] for row in model.con.execute("SHOW TABLES").fetchall() if row[0].startswith("vesk_tabicl_ft_")]


@pytest.mark.parametrize("output_dir", ["", None, False])
def test_output_dir_is_required_before_the_package_is_looked_for(tmp_path, monkeypatch, output_dir):
    tabicl_package_standin.hide(monkeypatch)
    model, reading, _ = readings(tmp_path)
    with pytest.raises(ValueError, match=r"^TabICLFineTuner.finetune\(\): output_dir is required"):
        tuner(model, reading).finetune(output_dir)


def test_missing_package_is_a_chained_runtime_error_and_creates_nothing(tmp_path, monkeypatch):
    tabicl_package_standin.hide(monkeypatch)
    model, reading, _ = readings(tmp_path)
    with pytest.raises(RuntimeError, match=r"pip install \"tabicl\[finetune\]\"") as failure:
        tuner(model, reading).finetune(str(tmp_path))
    assert isinstance(failure.value.__cause__, ImportError)
    assert _views(model) == []


def test_unknown_missing_value_mode_is_refused(tmp_path):
    model, reading, _ = readings(tmp_path)
    with pytest.raises(ValueError, match=r"^TabICLFineTuner: handle_missing must be one of \['error', 'indicator', "
                                         r"'mean'\], got 'median'\.$"):
        TabICLFineTuner(model, None, task_type="nonsense", handle_missing="median")


@pytest.mark.parametrize("mode, x_train, x_val", [
    # Training rows 1, 2, 3; validation rows 3 and 4 (5 has no validation target); features b, a, then the a and
    # b indicators. Row 4 is unlabelled: its b gets the training mean, and a NULL there adds no indicator.
    ("mean", [[1.0, 2.5], [2.0, 2.0], [3.0, 3.0]], [[3.0, 3.0], [2.0, 4.0]]),
    ("indicator", [[1.0, 2.5, 1, 0], [2.0, 2.0, 0, 1], [3.0, 3.0, 0, 0]], [[3.0, 3.0, 0, 0], [2.0, 4.0, 0, 1]]),
])
def test_matrices_are_filled_with_training_means_on_every_row(tmp_path, monkeypatch, mode, x_train, x_val):
    made = tabicl_package_standin.install(monkeypatch)
    model, reading, _ = readings(tmp_path)
    validation = model.select(reading.id, reading.a).where(reading.id >= 3)
    estimator = tuner(model, reading, validation=validation, handle_missing=mode).finetune(str(tmp_path))
    assert made == [estimator] and type(estimator).__name__ == "FinetunedTabICLRegressor"
    x, y, keywords = estimator.fit_args
    order = np.argsort(y)  # the (id, target) frame's own order is the model's; targets 10, 20, 30 name the rows
    np.testing.assert_array_equal(x[order], x_train)
    assert x.dtype == np.float64
    val_order = np.argsort(keywords["y_val"])
    np.testing.assert_array_equal(keywords["X_val"][val_order], x_val)
    assert keywords["output_dir"] == str(tmp_path)
    assert estimator.checkpoint_path_ == os.path.join(str(tmp_path), "best.ckpt")


def test_error_mode_refuses_nulls_on_labelled_rows(tmp_path, monkeypatch):
    tabicl_package_standin.install(monkeypatch)
    model, reading, _ = readings(tmp_path)
    with pytest.raises(ValueError, match=r"^TabICLFineTuner: feature column\(s\) \['b', 'a'\] contain a NULL"):
        tuner(model, reading).finetune(str(tmp_path))


@pytest.mark.parametrize("task, keywords, expected", [
    ("regression", {}, {"epochs": 5, "device": "cpu", "random_state": 42, "allow_auto_download": False}),
    ("classification", {"epochs": 3, "random_state": 7, "device": "cuda", "lr": 0.1},
     {"epochs": 3, "device": "cuda", "random_state": 7, "allow_auto_download": False, "lr": 0.1}),
    ("regression", {"allow_auto_download": True}, {"epochs": 5, "device": "cpu", "random_state": 42,
                                                   "allow_auto_download": True}),
])
def test_keyword_defaults_only_when_absent(tmp_path, monkeypatch, task, keywords, expected):
    made = tabicl_package_standin.install(monkeypatch)
    model, reading, _ = readings(tmp_path)
    estimator = tuner(model, reading, task_type=task, handle_missing="mean").finetune(str(tmp_path), **keywords)
    assert estimator.kwargs == expected
    assert type(made[0]).__name__ == ("FinetunedTabICLClassifier" if task == "classification"
                                      else "FinetunedTabICLRegressor")
    assert estimator.fit_args[2]["X_val"] is None and estimator.fit_args[2]["y_val"] is None


def test_text_features_are_refused_before_reading(tmp_path, monkeypatch):
    tabicl_package_standin.install(monkeypatch)
    model, reading, _ = readings(tmp_path, text_feature=True)
    with pytest.raises(ValueError, match=r"^TabICLFineTuner: non-numeric feature column\(s\) \[\('note', 'VARCHAR'\)\]"
                                         r".*tabicl's own estimator only accepts"):
        tuner(model, reading, handle_missing="mean").finetune(str(tmp_path))
