"""What a model accepted and has not yet written to its database file is written before the interpreter ends.

A define whose values are read from other entities (`Order.new(..., customer=Customer.lookup(id=rows.cid))`) is
queued, and the rows rules derive are brought up to date, when rules are next settled: before the next statement.
A script whose last call is such a define, or a conditional rule, or a write the rules read, has no next statement:
without this, what the call accepted would be gone with the process. Models of a database file that hold such work
are remembered here and settled at exit, as closing the connection settles them. They are held weakly, so that a
model the script lets go of is freed with its connection and its file; what it still had to write is written as it
goes (while the collector finalizes it, before its connection is closed). What cannot be written then (the user closed the connection they gave the model) is reported on
standard error, each define and rule named. A database in memory ends with the process: nothing is kept for it.
"""

from __future__ import annotations

import atexit
import sys
import threading
import warnings
import weakref
from typing import Any

__all__ = ["note_own_connection", "remember_unwritten_work"]

# How long the exit waits for a statement another thread still runs on the model's connection.
_LOCK_WAIT_SECONDS = 10.0

_models: dict[int, Any] = {}  # id of a model -> a weak reference to it
_reported: set = set()  # models whose unwritten work was named on standard error at exit
# Reentrant: the collector may finalize a dropped model (which takes it) while this thread holds it.
_guard = threading.RLock()
_opened_own_connection: weakref.WeakSet = weakref.WeakSet()  # models whose connection no caller gave them
_registered = False


def note_own_connection(model: Any) -> None:
    """``model`` opened its connection itself: once the script lets go of the model, nobody else can close it."""
    with _guard:
        _opened_own_connection.add(model)


def remember_unwritten_work(model: Any) -> None:
    """Keep ``model`` until exit when it may have work to write to its file; models with none left are let go.

    Called as a define is queued and as rules become due, perhaps on another model's thread: it takes no statement
    lock and runs no statement."""
    global _registered
    kept = _models.get(id(model))
    if (kept is not None and kept() is model) or model.__dict__.get("_database_file") is None:
        return
    if not _may_have_unwritten_work(model):
        return
    with _guard:
        for key, other in list(_models.items()):
            other_model = other()
            if other_model is None or not _may_have_unwritten_work(other_model):
                del _models[key]
        _models[id(model)] = weakref.ref(model)
        if "_written_when_let_go" not in model.__dict__:
            model.__dict__["_written_when_let_go"] = _WrittenWhenLetGo(model, model in _opened_own_connection)
        if not _registered:
            atexit.register(_write_unwritten_work)
            _registered = True


def _may_have_unwritten_work(model: Any) -> bool:
    if getattr(model, "_pending_rules", None):
        return True
    if not model.__dict__.get("_datalog_dirty", False) or model.__dict__.get("_read_only_database") is True:
        return False
    return _has_rules(model)


def _has_rules(model: Any) -> bool:
    from .compiler.datalog_compiler import has_rule_program
    from .computed_members import computed_members

    return has_rule_program(model) or len(computed_members(model)) > 0


def has_unwritten_work(model: Any) -> bool:
    """Whether ``model`` holds queued defines, or rules (or computed members) whose derived data are due."""
    if getattr(model, "_pending_rules", None):
        return True
    return _rules_due(model)


def _rules_due(model: Any) -> bool:
    if not model.__dict__.get("_datalog_dirty", False) or not _has_rules(model):
        return False
    from .compiler.datalog_compiler import held_off

    return not held_off(model)


# Models of one file follow each other's writes: what one writes at exit makes the rules of another due again.
_MAX_EXIT_ROUNDS = 10


def _write_unwritten_work() -> None:
    for _ in range(_MAX_EXIT_ROUNDS):
        with _guard:
            # A model whose loss was named once is not tried again: looking at its file may have marked its rules
            # due once more, and nothing new can be written through its connection.
            models = _live_models(key for key in _models if key not in _reported)
            _models.clear()
        if len(models) == 0:
            return
        for model in models:
            try:
                _write_for(model)
            except BaseException as exc:  # the interpreter is ending: report, never raise from an exit handler
                _report_everything(model, str(exc))
    with _guard:
        models = _live_models(key for key in _models if key not in _reported)
        _models.clear()
    for model in models:
        _report_everything(model, "models of one database file kept making each other's rules due")


def _live_models(keys: Any) -> list:
    """The models still alive among those remembered under ``keys`` (the caller holds the guard)."""
    models = [_models[key]() for key in keys]
    return [model for model in models if model is not None]


class _WrittenWhenLetGo:
    """Held by a model that has work to write: when the script lets go of the model, the collector finalizes this
    while the model and its connection are still whole, and the work is written then, as at exit."""

    # Whether the model opened its connection itself is told now: the collector clears weak references to the model
    # before it finalizes this.
    __slots__ = ("model", "own_connection")

    def __init__(self, model: Any, own_connection: bool) -> None:
        self.model = model
        self.own_connection = own_connection

    def __del__(self) -> None:
        model = self.model
        if model is None or sys.is_finalizing():
            return  # at the interpreter's end the exit handler writes, or has written, what is left
        try:
            with _guard:
                kept = _models.get(id(model))
                if kept is not None and (kept() is None or kept() is model):
                    del _models[id(model)]
            if has_unwritten_work(model):
                _write_for(model)
                # Writing made new objects that refer to the model, so the collector keeps it until its next run:
                # the connection it opened itself is closed now, which frees the file.
                if self.own_connection:
                    _close_connection(model)  # the caller's connection is the caller's to close
        except BaseException as exc:  # a finalizer never raises: the loss is named instead
            try:
                _report_everything(model, str(exc))
            except BaseException:
                pass


def _write_for(model: Any) -> None:
    proxy = getattr(model, "con", None)
    if proxy is None:
        return  # a model that never had a database has nowhere to write
    # A script that ended inside a deferred block (sys.exit there) still has the block's defines to write.
    from .deferred_blocks import forget_open_blocks

    forget_open_blocks(model)
    if not has_unwritten_work(model):
        return
    lock = proxy.statement_lock() if hasattr(proxy, "statement_lock") else None
    if lock is not None and not lock.acquire(timeout=_LOCK_WAIT_SECONDS):
        _report_everything(model, "another thread's statement still held the connection")
        return
    try:
        if _connection_closed(proxy):
            _report_everything(model, "the connection the model was given had been closed (model.con.close() "
                                      "writes them before it closes)")
            return
        from .transaction_state import NO_TRANSACTION, probed_transaction_state

        if probed_transaction_state(proxy) != NO_TRANSACTION:
            # Written now they would only join the transaction, which DuckDB rolls back as the connection closes.
            _report_everything(model, "the script ended inside a transaction it opened and did not commit, which "
                                      "is rolled back")
            return
        # What fails here is reported below, once and in full: the warnings meant for a running script are not.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _write_defines_then_rules(model, proxy)
    finally:
        if lock is not None:
            lock.release()


def _connection_closed(proxy: Any) -> bool:
    import duckdb

    raw = proxy.__dict__.get("_con")
    if raw is None:
        return False
    try:
        raw.execute("SELECT 1").fetchall()
    except duckdb.ConnectionException:
        return True
    except duckdb.Error:
        return False  # a connection that answers, even with an error (an aborted transaction), is open
    return False


def _write_defines_then_rules(model: Any, proxy: Any) -> None:
    settle = getattr(proxy, "_settle_rules", None)
    if settle is not None:
        try:
            settle()
        except Exception:
            pass  # what it could not write is still queued or due, and is tried and reported below
    if getattr(model, "_pending_rules", None):
        # Held defines (they failed before a statement) are tried once more; those that fail again are reported.
        for result in model.flush_pending_rules("skip"):
            if not result.ok:
                _report_defines(model, [_describe_define(result.rule)], str(result.error))
    if _rules_due(model):
        from .compiler.datalog_compiler import evaluate_datalog_rules

        try:
            evaluate_datalog_rules(model)
        except Exception as exc:
            _report_rules(model, str(exc))


def _describe_define(rule_builder: Any) -> str:
    from .held_rules import describe

    return describe(rule_builder)


def _describe_rules(model: Any) -> list:
    from .readable_text import readable

    texts = []
    for rule in list(getattr(model, "datalog_rules", None) or []):
        filters = ", ".join(readable(item, 120) for item in getattr(rule.query, "filters", None) or [])
        consequences = ", ".join(readable(item, 120) for item in rule.consequences)
        # A rule without conditions holds facts stated as rules.
        texts.append(f"model.where({filters}).define({consequences})" if filters != ""
                     else f"model.define_facts({consequences})")
    return texts if len(texts) > 0 else ["the model's computed members"]


def _report_everything(model: Any, reason: str) -> None:
    queued = [_describe_define(rule) for rule in list(getattr(model, "_pending_rules", None) or [])]
    if len(queued) > 0:
        _report_defines(model, queued, reason)
    if _rules_due(model):
        _report_rules(model, reason)


def _report_defines(model: Any, what: list, reason: str) -> None:
    _reported.add(id(model))
    lines = "".join(f"\n  {text}" for text in what)
    print(f"WARNING: {len(what)} queued define(s) of model {getattr(model, 'name', None)!r} were not written before "
          f"the interpreter ended, and are lost: {reason}{lines}", file=sys.stderr, flush=True)


def _report_rules(model: Any, reason: str) -> None:
    _reported.add(id(model))
    lines = "".join(f"\n  {text}" for text in _describe_rules(model))
    print(f"WARNING: the rules of model {getattr(model, 'name', None)!r} were not evaluated before the interpreter "
          f"ended: the rows and values they derive are not stored in its database ({reason}){lines}",
          file=sys.stderr, flush=True)


def _close_connection(model: Any) -> None:
    proxy = getattr(model, "con", None)
    if proxy is None:
        return
    try:
        proxy.close()
    except Exception:
        raw = proxy.__dict__.get("_con")
        if raw is not None:
            raw.close()  # what it could not write was named on standard error above
