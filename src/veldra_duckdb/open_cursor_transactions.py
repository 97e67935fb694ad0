"""Transactions that cursors of a model's connection hold open after writing, and the rule evaluations they stop.

A cursor is a connection of its own: rows it wrote inside its open transaction are locked to the model's connection
until it ends, and an evaluation that must rewrite one fails on DuckDB's write conflict. That failure is the open
transaction's, not the rules': the queries that read what the rules derive are refused in words that name it, and the
evaluation runs again once the transaction ends. Inside a transaction the caller opened on the model's connection the
evaluation is not even tried while such a cursor transaction has written a table the rules write: its conflict would
abort the caller's transaction.
"""

from __future__ import annotations

import threading
import weakref
from typing import Any

import duckdb

__all__ = ["OpenTransactionConflict", "conflict_of_open_transaction", "cursor_transaction_ended",
           "note_cursor_write", "refuse_evaluation_beside_open_writes"]

_OPEN = "_cursor_transactions_with_writes"
_GUARD = threading.RLock()  # reentrant: a model the collector finalizes meanwhile may evaluate its rules

_ADVICE = ("The rule-derived data stay as they were until it ends, and queries that read them are refused meanwhile; "
           "the rules are not at fault. Commit or roll back that transaction, then ask again.")


class OpenTransactionConflict(RuntimeError):
    """Rules that could not be evaluated because another open transaction on the database holds rows they rewrite."""


def note_cursor_write(model: Any, cursor: Any, targets: Any) -> None:
    """``cursor`` wrote ``targets`` (table names, lower case; None: any table) inside the transaction it holds open."""
    if model is None:
        return
    with _GUARD:
        writes = model.__dict__.setdefault(_OPEN, weakref.WeakKeyDictionary())
        known = writes.get(cursor, frozenset())
        writes[cursor] = None if known is None or targets is None else known | frozenset(targets)


def cursor_transaction_ended(model: Any, cursor: Any) -> None:
    if model is None:
        return
    with _GUARD:
        writes = model.__dict__.get(_OPEN)
        if writes is not None:
            writes.pop(cursor, None)


def _open_writes(model: Any) -> list:
    """(cursor, tables written) of every cursor whose transaction is still open."""
    with _GUARD:
        writes = model.__dict__.get(_OPEN)
        entries = [] if writes is None else list(writes.items())
    return [(cursor, tables) for cursor, tables in entries if _still_open(cursor)]


def _still_open(cursor: Any) -> bool:
    owner = cursor.statement_lock()._owner
    return owner is not None and owner.is_alive()  # an ended thread's transaction is undone at the next statement


def _tables_rules_write(model: Any) -> set | None:
    """The tables (lower case) the rules and computed members write; None when a rule's head cannot be told."""
    from .compiler.datalog_heads import rule_head
    from .compiler.datalog_program import head_consequence
    from .computed_members import computed_members

    tables: set = set()
    try:
        for rule in list(getattr(model, "datalog_rules", None) or ()):
            tables.add(str(rule_head(model, head_consequence(rule.consequences)).table).lower())
        for computed in computed_members(model):
            tables.update(str(part).lower() for part in computed.relation[1:2])
    except Exception:
        return None
    tables.update(str(table).lower() for table in getattr(model, "_rule_written_tables", None) or ())
    tables.update(str(table).lower() for table, _column in getattr(model, "_rule_value_columns", None) or ())
    return tables


def _describe(tables: Any) -> str:
    if tables is None or len(tables) == 0:
        return "rows"
    return "rows of " + ", ".join(sorted(tables))


def refuse_evaluation_beside_open_writes(model: Any) -> None:
    """Inside the caller's transaction on the model's connection: refuse to evaluate while a cursor's open transaction
    has written a table the rules write (``OpenTransactionConflict``), before anything runs."""
    proxy = model.__dict__.get("_con")
    lock = getattr(proxy, "_lock", None)
    if lock is None or not lock.in_transaction():
        return
    open_writes = _open_writes(model)
    if len(open_writes) == 0:
        return
    written = _tables_rules_write(model)
    for _cursor, tables in open_writes:
        touched = tables if tables is None or written is None else tables & written
        if touched is None or len(touched) > 0:
            raise OpenTransactionConflict(
                f"The rules of model {getattr(model, 'name', None)!r} were not evaluated: a cursor of its connection "
                f"holds an open transaction that wrote {_describe(touched)}, which the evaluation rewrites, and "
                "evaluating beside it would abort the transaction you opened. " + _ADVICE)


def _write_conflict(error: BaseException | None) -> BaseException | None:
    seen = 0
    while error is not None and seen < 8:
        if isinstance(error, duckdb.TransactionException) and "conflict on" in str(error).lower():
            return error
        error = error.__cause__ if error.__cause__ is not None else error.__context__
        seen += 1
    return None


def conflict_of_open_transaction(model: Any, error: BaseException) -> BaseException:
    """``error`` of an evaluation told as the open transaction's when it is DuckDB's write conflict; else itself."""
    if isinstance(error, OpenTransactionConflict):
        return error
    conflict = _write_conflict(error)
    if conflict is None:
        return error
    holders = _open_writes(model)
    who = ("a cursor of its connection holds an open transaction that wrote " + _describe(holders[0][1])
           if len(holders) > 0 else "another connection to its database holds an open transaction that wrote rows")
    told = OpenTransactionConflict(
        f"The rules of model {getattr(model, 'name', None)!r} could not be evaluated: {who} the evaluation must "
        f"rewrite ({conflict}). " + _ADVICE)
    told.__cause__ = error
    return told
