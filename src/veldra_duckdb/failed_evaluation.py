"""A rule evaluation refused on the data: what it leaves out of date, and the queries that must not be answered from
it.

An evaluation is all or nothing: when it is refused (two values for one member, a recursion past its budget, a
semiring its rules do not keep ...) every table the rules write keeps what the last successful evaluation wrote.
The refusal is recorded on the model until an evaluation succeeds. Before the next statement or query, the rules the
refusal does not reach are evaluated on their own (see `datalog_left_out`), so that only the failing rules' relations
and what is computed from them stay out of date. A query that may read one of those is refused with the evaluation's
error; any other query runs, after one warning.
"""

from __future__ import annotations

from typing import Any

import duckdb

RULES_FAILED_ADVICE = (
    "Every concept these rules derive is empty, so any result below this is computed over underived data. Fix the "
    'rule, or set model.rule_evaluation_on_error = "warn" to proceed anyway.'
)


ABORTED_TRANSACTION_NOTE = (
    " The evaluation ran inside the transaction you opened, and DuckDB aborts a transaction on any failed statement: "
    "nothing of it can be committed now (its COMMIT would roll it back). ROLLBACK, fix the rule, and make the "
    "transaction's writes again."
)


def _aborted_transaction_note(model: Any) -> str:
    """The note for a failure that left the caller's open transaction aborted, else nothing."""
    from .rule_write_unit import in_open_transaction

    proxy = model.__dict__.get("_con") if hasattr(model, "__dict__") else None
    lock = getattr(proxy, "_lock", None)
    raw = getattr(proxy, "_con", None)
    if lock is None or raw is None or not lock.in_transaction():
        return ""
    try:
        in_open_transaction(raw)
    except duckdb.TransactionException:
        return ABORTED_TRANSACTION_NOTE
    except Exception:
        return ""
    return ""


class FailedEvaluation:
    """A refused evaluation: its error, the relations of the stratum it stopped (None: not told), and, once the
    others were evaluated, the relations left out of date ({relation: name}; None: every relation rules derive)."""

    __slots__ = ("error", "failing", "narrowed", "unsettled", "warned")

    def __init__(self, error: BaseException, failing: Any) -> None:
        self.error = error
        self.failing = failing
        self.narrowed = False
        self.unsettled = None
        self.warned = False


ABORTED_BEFORE = (
    "The transaction you opened is aborted: one of its statements failed, and DuckDB runs nothing more in it until it "
    "ends, so this query was not answered (the rules were not at fault). Run ROLLBACK (nothing of the transaction "
    "can be committed now; its COMMIT would roll it back), then make its writes again."
)


def aborted_transaction(error: BaseException | None) -> bool:
    """Whether ``error``, or an error it was raised from, is DuckDB's refusal to run a statement in a transaction
    that an earlier failed statement aborted."""
    seen = 0
    while error is not None and seen < 8:
        if isinstance(error, duckdb.TransactionException) and "transaction is aborted" in str(error).lower():
            return True
        error = error.__cause__ if error.__cause__ is not None else error.__context__
        seen += 1
    return False


def record_failure(model: Any, error: BaseException, whole: bool = False) -> None:
    """Record a refused evaluation; ``whole``: what it stopped cannot be narrowed to the stratum it names."""
    if isinstance(error, duckdb.InterruptException):
        return  # an interrupted evaluation is simply run again before the next statement
    if aborted_transaction(error):
        return  # the caller's transaction was aborted before: nothing of the rules failed; they run after it ends
    failing = None if whole else getattr(error, "failing_relations", None)
    model.__dict__["_failed_evaluation"] = FailedEvaluation(error, failing)


def clear_failure(model: Any) -> None:
    model.__dict__.pop("_failed_evaluation", None)


def current_failure(model: Any) -> Any:
    return model.__dict__.get("_failed_evaluation")


def evaluate_around_failure(model: Any) -> None:
    """Evaluate, once per refusal, the rules and computed members it does not reach; what is left out of date is kept
    on the record. A refusal that names no stratum, or whose neighbours cannot be evaluated, leaves every relation
    the rules derive out of date."""
    from .compiler.datalog_left_out import evaluate_rules_left_by_failure

    failure = current_failure(model)
    if failure is None or failure.narrowed:
        return
    failure.narrowed = True
    if failure.failing is None:
        return
    try:
        failure.unsettled = evaluate_rules_left_by_failure(model, failure.failing)
    except duckdb.InterruptException:
        raise
    except Exception:
        failure.unsettled = None  # nothing of this part was written (one unit): every derived relation stays due


def _every_derived_relation(model: Any) -> Any:
    """{relation: name} of every relation the rules and computed members write, or wrote before; None when a rule's
    head cannot be told."""
    from .compiler.datalog_heads import rule_head
    from .compiler.datalog_left_out import head_label_of, label_of_table
    from .compiler.datalog_program import head_consequence
    from .computed_members import computed_members

    found: dict = {}
    try:
        for rule in getattr(model, "datalog_rules", None) or []:
            head = rule_head(model, head_consequence(rule.consequences))
            found.setdefault(head.relation, head_label_of(model, head))
    except Exception:
        return None
    for computed in computed_members(model):
        found.setdefault(computed.relation, computed.label)
    for table in getattr(model, "_rule_written_tables", None) or ():
        found.setdefault(("set", table), label_of_table(model, ("set", table)))
    for table, column in getattr(model, "_rule_value_columns", None) or ():
        found.setdefault(("value", table, column), label_of_table(model, ("value", table, column)))
    return found


def _read_relations(model: Any, query: Any, relations: Any) -> list:
    """The names of ``relations`` that ``query`` may read; every one of them when that cannot be told."""
    from .compiler import compile_query
    from .sql_reads import read_names

    if relations is None:
        return ["anything the rules derive"]
    try:
        read = read_names(model, compile_query(query))
    except duckdb.InterruptException:
        raise
    except Exception:
        return sorted(relations.values())  # a query that cannot be compiled here may read any of them
    return sorted(name for relation, name in relations.items() if read.reads_relation(relation))


def refuse_query_over_failed_evaluation(model: Any, query: Any, error: Any = None) -> None:
    """Refuse ``query`` when it may read what a refused evaluation left out of date (``RuntimeError`` with the
    evaluation's error); let it run otherwise, warning once per refusal.

    ``error`` is a failure the caller just met; one that was not recorded leaves everything in doubt. With
    ``model.rule_evaluation_on_error = "warn"`` a query that reads such data runs too, after one printed line.
    """
    failure = current_failure(model)
    if aborted_transaction(error):
        if failure is None:
            raise duckdb.TransactionException(ABORTED_BEFORE) from error
        error = None  # the transaction was aborted by the rules' own refusal, which is the one to tell
    if error is not None and (failure is None or failure.error is not error):
        shown, stale = error, ["anything the rules derive"]
    elif failure is None:
        return
    else:
        shown = failure.error
        relations = failure.unsettled if failure.unsettled is not None else _every_derived_relation(model)
        stale = _read_relations(model, query, relations)
    if len(stale) > 0:
        if getattr(model, "rule_evaluation_on_error", "raise") == "warn":
            print("WARNING: datalog rule evaluation failed: " + str(shown))
            return
        from .open_cursor_transactions import OpenTransactionConflict

        if isinstance(shown, OpenTransactionConflict):
            raise OpenTransactionConflict(str(shown)) from shown  # the open transaction's doing, not the rules'
        raise RuntimeError("datalog rule evaluation failed: " + str(shown) + "\n" + RULES_FAILED_ADVICE
                           + _aborted_transaction_note(model)) from shown
    if not failure.warned:
        from .held_rules import warn_user

        failure.warned = True
        left = failure.unsettled if failure.unsettled is not None else _every_derived_relation(model) or {}
        warn_user(f"The rules could not be evaluated: {shown} This query reads nothing they leave out of date "
                  f"({', '.join(sorted(left.values()))}) and ran; queries that read any of it are refused until the "
                  "rules or the data are fixed.")
