"""Defines still queued when the interpreter ends are written before it ends.

A define whose values are read from other entities (`Order.new(..., customer=Customer.lookup(id=rows.cid))`) is
queued and written when rules are next settled, before the next statement. A script whose last call is such a
define has no next statement: without this, what the call accepted would be gone with the process. The models that
queued a define are kept here (a model dropped by the script still has a define to write) and settled at exit, as
closing the connection settles them. A define that cannot be written then is reported on standard error.
"""

from __future__ import annotations

import atexit
import sys
import threading
from typing import Any

__all__ = ["remember_queued_define"]

# How long the exit waits for a statement another thread still runs on the model's connection.
_LOCK_WAIT_SECONDS = 10.0

_models: dict[int, Any] = {}
_guard = threading.Lock()
_registered = False


def remember_queued_define(model: Any) -> None:
    """Keep ``model`` until exit, when its queued defines are written; models with nothing queued are let go."""
    global _registered
    with _guard:
        for key, kept in list(_models.items()):
            if not getattr(kept, "_pending_rules", None):
                del _models[key]
        _models[id(model)] = model
        if not _registered:
            atexit.register(_write_queued_defines)
            _registered = True


def _write_queued_defines() -> None:
    with _guard:
        models = list(_models.values())
        _models.clear()
    for model in models:
        if getattr(model, "_pending_rules", None):
            _write_for(model)


def _write_for(model: Any) -> None:
    proxy = getattr(model, "con", None)
    if proxy is None:
        return  # a model that never had a database has nowhere to write
    lock = proxy.statement_lock() if hasattr(proxy, "statement_lock") else None
    if lock is not None and not lock.acquire(timeout=_LOCK_WAIT_SECONDS):
        _report(model, len(model._pending_rules), "another thread's statement still held the connection")
        return
    try:
        settle = getattr(proxy, "_settle_rules", None)
        if settle is not None:
            settle()
        if not model._pending_rules:
            return
        # Held defines (they failed before a statement) are tried once more; those that fail again are reported.
        failed = [result for result in model.flush_pending_rules("skip") if not result.ok]
        for result in failed:
            _report(model, 1, f"{result.description}: {result.error}")
    except BaseException as exc:  # the interpreter is ending: report, never raise from an exit handler
        _report(model, len(getattr(model, "_pending_rules", None) or []) or 1, str(exc))
    finally:
        if lock is not None:
            lock.release()


def _report(model: Any, count: int, reason: str) -> None:
    print(f"WARNING: {count} queued define(s) of model {getattr(model, 'name', None)!r} were not written before "
          f"the interpreter ended: {reason}", file=sys.stderr, flush=True)
