"""Requirements of a model (registration and the checks before queries), rule settling and its per-rule results."""

from __future__ import annotations

import threading
from contextlib import contextmanager
from typing import Any, Iterator

import duckdb

from .node_dispatch import is_exactly
from .readable_text import readable
from .requirement_violation import build_violation_sql, has_aggregate, rewrite_implies
from .sibling_models import follow_other_models_writes

__all__ = [
    "RuleResult",
    "RulesNotEvaluated",
    "answering_query",
    "automatic_requirement_name",
    "build_identity_constraint_gql",
    "build_violation_sql",
    "check_requirements",
    "check_requirements_for_query",
    "flush_and_evaluate",
    "has_aggregate",
    "is_answering_query",
    "require",
    "rewrite_implies",
    "settle_for_query",
    "settling_automatically",
]

_MAX_SETTLE_ROUNDS = 10


class RuleResult:
    """Outcome of one rule applied in a collecting mode ("collect" or "skip")."""

    __slots__ = ("description", "error", "ok", "rule")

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
    follow_other_models_writes(model)
    if getattr(model, "_deferring_evaluation", False):
        return None if raising else []
    if raising:
        _settle_raising(model, automatic=getattr(_AUTOMATIC, "active", False))
        return None
    return _settle_collecting(model, on_error)


_AUTOMATIC = threading.local()


class RulesNotEvaluated(ValueError):
    """The settle before a statement or a query met a rule evaluation refused on the data (recorded, see
    `failed_evaluation`); it settled everything else first."""


@contextmanager
def _thread_flag(name: str) -> Iterator[None]:
    """This thread's flag ``name`` set for the length of the block (blocks nest)."""
    outer = getattr(_AUTOMATIC, name, False)
    setattr(_AUTOMATIC, name, True)
    try:
        yield
    finally:
        setattr(_AUTOMATIC, name, outer)


def settling_automatically() -> Any:
    """Within the block, the raising settle of this thread is the one before a statement or a query: a pending
    define that fails is held with a warning instead of stopping the caller, and held defines are passed over (see
    `held_rules`). A failing Datalog evaluation still raises (``RulesNotEvaluated``), once, after the rules it does
    not reach were evaluated and the pending defines written: the automatic settle does not run it again until the
    rules or the data change."""
    return _thread_flag("active")


def answering_query() -> Any:
    """Within the block this thread answers a query, which decides itself whether a refused rule evaluation stops it
    (`settle_for_query`): the settles before its statements do not warn of the refusal."""
    return _thread_flag("query")


def is_answering_query() -> bool:
    return getattr(_AUTOMATIC, "query", False)


def _evaluation_state(model: Any) -> tuple:
    """What a Datalog evaluation's outcome depends on: the data written, the rules and the semirings their members
    carry (a refusal that names the semiring to declare is tried again once it is declared)."""
    from .compiler.datalog_catalog_sync import registration_key
    from .write_generation import write_generation

    return write_generation(model), tuple(registration_key(list(getattr(model, "datalog_rules", None) or [])))


def _round_state(model: Any, automatic: bool) -> tuple[bool, bool]:
    from .held_rules import waiting_rules

    pending = waiting_rules(model) if automatic else bool(getattr(model, "_pending_rules", None))
    return bool(getattr(model, "datalog_dirty", False)), pending


def _settle_raising(model: Any, automatic: bool = False) -> None:
    from .compiler.datalog_compiler import _nothing_to_evaluate, evaluate_datalog_rules
    from .pending_before_rules import pending_defines_go_first

    refused = None
    for _ in range(_MAX_SETTLE_ROUNDS):
        was_dirty, had_pending = _round_state(model, automatic)
        if automatic and model.__dict__.get("_evaluation_failed_at") == _evaluation_state(model):
            was_dirty = False  # it failed on these very rules and data; the failure has been reported
            _evaluate_around_failure(model)
        if not was_dirty and not had_pending:
            break
        # No rule, nothing rules wrote and no computed member, and no define pending: the evaluation below only
        # clears a recorded failure, and every further round would do the same.
        idle = was_dirty and not had_pending and _nothing_to_evaluate(model)
        if was_dirty and had_pending and pending_defines_go_first(model):
            _write_pending(model, automatic)
            had_pending = False
        if was_dirty:
            try:
                evaluate_datalog_rules(model)
            except duckdb.InterruptException:
                raise
            except Exception as exc:
                model.__dict__["_evaluation_failed_at"] = _evaluation_state(model)
                if not automatic:
                    raise ValueError(str(exc))
                # What the refusal does not reach is evaluated, and pending defines are written, as the next
                # settle would; the refusal is raised when that is done.
                refused = exc
                _evaluate_around_failure(model)
                was_dirty = False
        if had_pending:
            _write_pending(model, automatic)
        if idle and refused is None:
            break
    if refused is not None:
        raise RulesNotEvaluated(str(refused)) from refused


def _write_pending(model: Any, automatic: bool) -> None:
    if automatic:
        from .model_rules import flush_pending_rules

        flush_pending_rules(model, automatic=True)
    else:
        model.flush_pending_rules()
    if getattr(model, "datalog_rules", None):
        model.datalog_dirty = True


def _evaluate_around_failure(model: Any) -> None:
    """Evaluate what a recorded refusal does not reach; the settle before statements then passes over it until the
    rules or the data change again (that evaluation's own writes do not count as a change)."""
    from .failed_evaluation import evaluate_around_failure

    evaluate_around_failure(model)
    if "_evaluation_failed_at" in model.__dict__:
        model.__dict__["_evaluation_failed_at"] = _evaluation_state(model)


def _settle_collecting(model: Any, on_error: str) -> list[RuleResult]:
    from .compiler.datalog_compiler import evaluate_datalog_rules_incremental

    results_by_id: dict[int, RuleResult] = {}
    attempted_with_nothing_pending = False
    for _ in range(_MAX_SETTLE_ROUNDS):
        was_dirty, had_pending = _round_state(model, False)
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


_REGISTER_CONSTRAINT_SQL = "SELECT vesk_register_constraint(?, ?)"


def register_constraint(model: Any, name: str, violation_sql: str) -> None:
    """Hand a requirement's violation SQL to the engine; a refusal is dropped.

    The model keeps the SQL in its ``constraints``, and every catalog resync registers it again, so a requirement
    whose first registration failed still reaches the engine and is still checked before queries.
    """
    try:
        model.con.execute(_REGISTER_CONSTRAINT_SQL, [name, violation_sql]).fetchall()
    except Exception:
        return


def _requirement_arguments(first: Any, second: Any, name: Any) -> tuple:
    if isinstance(first, str):
        return second, first
    if name is not None and name != "":
        return first, name
    return first, second


def automatic_requirement_name(model: Any, described: str) -> str:
    """The name of an unnamed requirement: "requirement_<n>: " and the text of its condition, numbered per model."""
    model._requirement_counter = getattr(model, "_requirement_counter", 0) + 1
    return f"requirement_{model._requirement_counter}: {described}"


def require(model: Any, first: Any, second: Any = None, name: Any = None) -> Any:
    """Register one requirement and return its ``RequirementWrapper``.

    ``require(model, "name", condition)`` or ``require(model, condition, name=...)``; without a name the requirement
    is named after its condition (``requirement_<n>: <condition>``). Errors compiling the condition propagate before
    anything is recorded.
    """
    from .model_helpers import RequirementWrapper

    condition, requirement_name = _requirement_arguments(first, second, name)
    if condition is None or isinstance(condition, str):
        # unique(...) hands back its requirement's name: given as a condition, every later check would fail on it.
        given = "no condition" if condition is None else f"the text {condition!r} as its condition"
        raise TypeError(
            f"require() was given {given}; a condition is an expression such as `Order.amount > 0`. unique(...) "
            "states its requirement itself and returns its name: call it on its own.")
    if requirement_name is None:
        requirement_name = automatic_requirement_name(model, readable(condition))
    _refuse_solver_constraint(condition)
    violation_sql, violation_query = build_violation_sql(model, condition)
    from .requirement_probe import refuse_uncheckable_requirement

    refuse_uncheckable_requirement(model, requirement_name, violation_sql)
    register_constraint(model, requirement_name, violation_sql)
    req_tuple = (requirement_name, condition, violation_query)
    model._requirements.append(req_tuple)
    model.constraints[requirement_name] = violation_sql
    return RequirementWrapper(model, req_tuple)


def _solver_constraint_in(node: Any, seen: set) -> Any:
    """The name of the first solver-only constraint builder under `node` (all_different, sos1, sos2), else None."""
    if node is None or id(node) in seen or isinstance(node, (str, int, float, bool)):
        return None
    seen.add(id(node))
    if is_exactly(node, "AggregateExpression") and getattr(node, "func", None) == "ALL_DIFFERENT":
        return "all_different"
    if is_exactly(node, "FunctionCallExpression") and getattr(node, "func_name", None) in ("sos1", "sos2"):
        return "special_ordered_set_type_" + node.func_name[-1]
    fields = vars(node) if hasattr(node, "__dict__") else {}
    for name in ("left", "right", "expr", "filters"):
        value = fields.get(name)
        for item in value if isinstance(value, list) else [value]:
            found = _solver_constraint_in(item, seen)
            if found is not None:
                return found
    return None


def _refuse_solver_constraint(condition: Any) -> None:
    """A solver-only constraint has no meaning as a requirement checked on stored data."""
    found = _solver_constraint_in(condition, set())
    if found is not None:
        raise ValueError(
            f"{found}(...) is a constraint of the prescriptive solver, not a requirement the model can check on its "
            f"data; pass it to Problem.satisfy instead, e.g. problem.satisfy({found}(x).per(...).where(...)).")


def _identity_keys(scheme: Any) -> str:
    from .loader_helpers import quote_identifier

    return ", ".join(quote_identifier(column) for column in scheme)


def build_identity_constraint_gql(model: Any, concept: Any) -> str:
    """The duplicate-identity check of ``concept`` as label-test text, its direct subconcepts' rows excluded."""
    from .expression import declares_direct_supertype
    from .loader_helpers import quote_identifier

    scheme = concept.get_identity_scheme()
    keys = _identity_keys(scheme if scheme is not None and len(scheme) > 0 else ["id"])
    clauses: list[str] = []
    if concept.get_identity_includes_type():
        for child in model.concepts:
            if declares_direct_supertype(child, concept):
                clauses.append(f"NOT (c1:{child._concept_name})")
    text = f"SELECT {keys} FROM {quote_identifier(concept.table_name)} c1"
    if len(clauses) > 0:
        text += " WHERE " + " AND ".join(clauses)
    return text + f" GROUP BY {keys} HAVING COUNT(*) > 1"


def settle_for_query(model: Any, query: Any) -> None:
    """Settle the rules before ``query`` runs, and refuse it when it reads what a held define writes or what a
    refused rule evaluation left out of date (see `failed_evaluation`); a query that reads neither runs."""
    from .failed_evaluation import refuse_query_over_failed_evaluation
    from .held_rules import refuse_query_over_held_rules

    with settling_automatically():
        try:
            model.flush_and_evaluate()
        except RulesNotEvaluated:
            pass  # recorded: whether this query may run is decided below
    refuse_query_over_held_rules(model, query)
    refuse_query_over_failed_evaluation(model, query)


def check_requirements_for_query(model: Any, query: Any) -> None:
    """Settle the rules for ``query`` (`settle_for_query`), then hold it to the violations of the concepts it reads:
    the first such query after the data change fails with the violation, later ones on the same data run with a
    warning."""
    from .requirement_checks import check_for_query

    settle_for_query(model, query)
    if getattr(model, "_bypass_requirements", False):
        return
    check_for_query(model, query)


def check_requirements(model: Any) -> None:
    """Settle the rules, then check identity uniqueness of every synced concept and every recorded requirement.

    Raises ``ValueError`` with the first violation, naming how many rows offend and the keys of the first few, with
    the error of a pending define that could not be written (it is held, see `held_rules`), or with the error of a
    rule evaluation refused on the current rules and data.
    """
    from .failed_evaluation import current_failure
    from .held_rules import held_message, held_rules
    from .requirement_checks import raise_first

    with settling_automatically():
        model.flush_and_evaluate()
    if getattr(model, "_bypass_requirements", False):
        return
    failure = current_failure(model)
    if failure is not None:
        raise ValueError(str(failure.error)) from failure.error
    held = held_rules(model)
    if len(held) > 0:
        raise ValueError(held_message(held[0]))
    raise_first(model)
