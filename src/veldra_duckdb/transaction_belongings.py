"""What a transaction of the model's connection carries besides its rows: the defines made inside it and the members
declared inside it. They go with the transaction: a define made inside a transaction that is rolled back (or that
ends by rolling back, aborted) is dropped, never written after it; a member declared inside it is undone with its
column, so the model does not keep a member whose storage the roll back took away.

Each transaction the connection's proxy follows gets a mark of its own at BEGIN; a define records the mark of the
transaction open when it was made, and a declaration leaves the step that undoes it.
"""

from __future__ import annotations

from typing import Any, Callable

_MARK = "_transaction_mark"
_UNDOS = "_undone_with_transaction"


def _proxy_state(con: Any) -> dict:
    return getattr(con, "__dict__", {})


def open_transaction_mark(con: Any) -> Any:
    """The mark of the transaction the calling thread holds open on `con` (the model's connection), or None."""
    state = _proxy_state(con)
    lock = state.get("_lock")
    if lock is None or not lock.in_transaction():
        return None
    return state.get(_MARK)


def transaction_began(proxy: Any) -> None:
    """A transaction opened on `proxy`: a new mark, nothing yet to undo."""
    state = _proxy_state(proxy)
    state[_MARK] = object()
    state[_UNDOS] = []


def undo_with_transaction(con: Any, undo: Callable[[], None]) -> bool:
    """Run `undo` if the transaction open on `con` is rolled back; whether one was open to carry it."""
    if open_transaction_mark(con) is None:
        return False
    _proxy_state(con).setdefault(_UNDOS, []).append(undo)
    return True


def transaction_committed(proxy: Any) -> None:
    """The transaction's defines and declarations are stored: nothing of it is undone any more."""
    state = _proxy_state(proxy)
    state.pop(_MARK, None)
    state.pop(_UNDOS, None)


def transaction_rolled_back(proxy: Any) -> None:
    """The transaction was rolled back: its declarations are undone (the latest first) and the defines made inside
    it that are still queued are dropped."""
    state = _proxy_state(proxy)
    mark = state.pop(_MARK, None)
    undos = state.pop(_UNDOS, None) or []
    for undo in reversed(undos):
        undo()
    model = state.get("_model")
    queue = getattr(model, "_pending_rules", None) if model is not None else None
    if mark is None or not queue:
        return
    queue[:] = [rule for rule in queue if getattr(rule, "made_in_transaction", None) is not mark]
