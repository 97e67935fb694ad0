"""Evaluation of a model's Datalog rules (rules with a body) by the engine."""

from __future__ import annotations

from typing import Any


def _nothing_to_evaluate(model: Any) -> bool:
    return (
        getattr(model, "_deferring_evaluation", False)
        or not getattr(model, "auto_evaluate_rules", True)
        or not getattr(model, "datalog_rules", None)
    )


def evaluate_datalog_rules(model: Any, query: Any = None) -> None:
    """Bring rule-derived data up to date; returns at once while the model has no rules."""
    if _nothing_to_evaluate(model):
        return
    raise NotImplementedError("Datalog rule evaluation is not available in this build of the library.")


def evaluate_datalog_rules_incremental(model: Any, on_error: str = "collect") -> list:
    """Evaluate the rules one dependency group at a time; nothing to report while there are none."""
    if _nothing_to_evaluate(model):
        return []
    raise NotImplementedError("Datalog rule evaluation is not available in this build of the library.")


class DatalogRule:
    """A conditional rule (`where(...).define(...)`): not available in this build of the library."""

    def __init__(self, consequences: Any, query: Any) -> None:
        raise NotImplementedError(
            "where(...).define(...) with conditions (a conditional rule) is not available in this build of the "
            "library: Datalog rule evaluation is not implemented yet, so no rule was registered."
        )
