"""Rule settling of a model and the per-rule results of its collecting modes."""

from __future__ import annotations

from typing import Any

_MAX_SETTLE_ROUNDS = 10


class RuleResult:
    """Outcome of one rule applied in a collecting mode ("collect" or "skip")."""

    __slots__ = ("rule", "description", "ok", "error")

    def __init__(self, rule: Any, description: Any, ok: Any, error: Any = None) -> None:
        self.rule = rule
        self.description = description
        self.ok = ok
        self.error = error

    def __repr__(self) -> str:
        if self.ok:
            status = "ok"
        else:
            status = f"FAILED: {type(self.error).__name__}: {self.error}"
        return f"RuleResult({self.description!r}, {status})"


def flush_and_evaluate(model: Any, on_error: str = "raise") -> list[RuleResult] | None:
    """Settle pending bodiless rules and Datalog rules together, at most ten alternations.

    Does nothing while the model defers evaluation. In mode "raise" a failing Datalog
    evaluation becomes a ``ValueError`` with the evaluation's text; any other mode returns one
    ``RuleResult`` per rule attempted, latest outcome first reported.
    """
    raising = on_error == "raise"
    if getattr(model, "_deferring_evaluation", False):
        return None if raising else []
    if raising:
        _settle_raising(model)
        return None
    return _settle_collecting(model, on_error)


def _round_state(model: Any) -> tuple[bool, bool]:
    return bool(getattr(model, "datalog_dirty", False)), bool(getattr(model, "_pending_rules", None))


def _settle_raising(model: Any) -> None:
    from .compiler.datalog_compiler import evaluate_datalog_rules

    for _ in range(_MAX_SETTLE_ROUNDS):
        was_dirty, had_pending = _round_state(model)
        if not was_dirty and not had_pending:
            return
        if was_dirty:
            try:
                evaluate_datalog_rules(model)
            except Exception as exc:
                raise ValueError(str(exc))
        if had_pending:
            model.flush_pending_rules()
            if getattr(model, "datalog_rules", None):
                model.datalog_dirty = True


def _settle_collecting(model: Any, on_error: str) -> list[RuleResult]:
    from .compiler.datalog_compiler import evaluate_datalog_rules_incremental

    results_by_id: dict[int, RuleResult] = {}
    attempted_with_nothing_pending = False
    for _ in range(_MAX_SETTLE_ROUNDS):
        was_dirty, had_pending = _round_state(model)
        if not was_dirty and not had_pending:
            break
        if was_dirty:
            if not had_pending and attempted_with_nothing_pending:
                break
            for result in evaluate_datalog_rules_incremental(model, on_error):
                results_by_id[id(result.rule)] = result
            attempted_with_nothing_pending = not had_pending
        if had_pending:
            for result in model.flush_pending_rules(on_error):
                results_by_id[id(result.rule)] = result
            if getattr(model, "datalog_rules", None):
                model.datalog_dirty = True
            attempted_with_nothing_pending = False
    return list(results_by_id.values())
