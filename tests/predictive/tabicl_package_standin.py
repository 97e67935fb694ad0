"""A stand-in of the outside `tabicl` package in `sys.modules`: estimators that record their construction and fit.

`get_shap_values` echoes: a regressor's values are the query rows themselves; a classifier's class k holds the query
rows times (k + 1), so the chosen class shows in the published values.
"""

from __future__ import annotations

import sys
import types

import numpy as np


class _Recorder:
    made: list = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.fit_args = None
        _Recorder.made.append(self)

    def fit(self, x, y, **kwargs):
        self.fit_args = (x, y, kwargs)
        if hasattr(self, "_classes"):
            self.classes_ = np.array(sorted(set(y.tolist()), key=str))
        return self


class FinetunedTabICLRegressor(_Recorder):
    pass


class FinetunedTabICLClassifier(_Recorder):
    _classes = True


class TabICLRegressor(_Recorder):
    pass


class TabICLClassifier(_Recorder):
    _classes = True


def get_shap_values(estimator, x_query, attribute_names=None):
    x_query = np.asarray(x_query, dtype=np.float64)
    assert x_query.shape[1] == len(attribute_names)
    if hasattr(estimator, "classes_"):
        values = np.stack([x_query * (k + 1) for k in range(len(estimator.classes_))], axis=-1)
    else:
        values = x_query
    return types.SimpleNamespace(values=values)


def install(monkeypatch) -> list:
    """Put the stand-in package in place for one test; returns the list of estimators it makes."""
    package = types.ModuleType("tabicl")
    for cls in (FinetunedTabICLRegressor, FinetunedTabICLClassifier, TabICLRegressor, TabICLClassifier):
        setattr(package, cls.__name__, cls)
    shap = types.ModuleType("tabicl.shap")
    shap.get_shap_values = get_shap_values
    package.shap = shap
    monkeypatch.setitem(sys.modules, "tabicl", package)
    monkeypatch.setitem(sys.modules, "tabicl.shap", shap)
    _Recorder.made = []
    return _Recorder.made


def hide(monkeypatch) -> None:
    """Make `import tabicl` fail for one test."""
    monkeypatch.setitem(sys.modules, "tabicl", None)
    monkeypatch.setitem(sys.modules, "tabicl.shap", None)


def exact_shap_package(function):
    """A `tabicl` package whose regressor answers `function(X)` and whose Shapley values come from `shap`'s exact
    explainer over the training rows as background; returns the two modules to put in `sys.modules`."""
    import shap

    class FixedRegressor(_Recorder):
        def fit(self, x, y, **kwargs):
            self.background = np.asarray(x, dtype=np.float64)
            return super().fit(x, y, **kwargs)

        def predict(self, x):
            return function(np.asarray(x, dtype=np.float64))

    def exact_values(estimator, x_query, attribute_names=None):
        masker = shap.maskers.Independent(estimator.background, max_samples=len(estimator.background))
        explainer = shap.explainers.Exact(estimator.predict, masker)
        return explainer(np.asarray(x_query, dtype=np.float64), silent=True)

    package = types.ModuleType("tabicl")
    package.TabICLRegressor = FixedRegressor
    package.TabICLClassifier = FixedRegressor
    shap_module = types.ModuleType("tabicl.shap")
    shap_module.get_shap_values = exact_values
    package.shap = shap_module
    return {"tabicl": package, "tabicl.shap": shap_module}
