"""What a transaction of the model's connection carries besides its rows: the defines and rules made inside it and the
members declared inside it. They go with the transaction: a define made inside a transaction that is rolled back (or
that ends by rolling back, aborted) is dropped, never written after it; a conditional rule declared inside it leaves
the model's rules; a member declared inside it is undone with its column, so the model does not keep a member whose
storage the roll back took away.

Each transaction the connection's proxy follows gets a mark of its own at BEGIN; a define records the mark of the
transaction open when it was made, and a declaration leaves the step that undoes it.
"""

from __future__ import annotations

from typing import Any, Callable

_MARK = "_transaction_mark"
_UNDOS = "_undone_with_transaction"
_RULE_HEADS = "_rule_heads_at_begin"
# What the model knows of the tables and member columns its rules wrote (their records are in the database).
_RULE_HEAD_STATE = ("_rule_written_tables", "_rule_value_columns", "_recorded_value_columns")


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
    """A transaction opened on `proxy`: a new mark, nothing yet to undo, and the model's knowledge of what its rules
    wrote kept as it is (the rollback takes back the records the evaluations inside the transaction make)."""
    state = _proxy_state(proxy)
    state[_MARK] = object()
    state[_UNDOS] = []
    model = state.get("_model")
    if model is not None:
        state[_RULE_HEADS] = {name: _copied(model.__dict__.get(name)) for name in _RULE_HEAD_STATE}


def _copied(held: Any) -> Any:
    return None if held is None else set(held)


def _restore_rule_heads(model: Any, kept: Any) -> None:
    """The tables and columns the model's rules had written when the rolled-back transaction began: the records
    of what the evaluations inside it wrote went with it."""
    if kept is None:
        return
    for name, held in kept.items():
        if held is None:
            model.__dict__.pop(name, None)
        else:
            model.__dict__[name] = set(held)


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
    state.pop(_RULE_HEADS, None)


def transaction_rolled_back(proxy: Any) -> None:
    """The transaction was rolled back: its declarations are undone (the latest first), the defines made inside it
    that are still queued are dropped, and so are the conditional rules declared inside it."""
    state = _proxy_state(proxy)
    mark = state.pop(_MARK, None)
    undos = state.pop(_UNDOS, None) or []
    for undo in reversed(undos):
        undo()
    kept = state.pop(_RULE_HEADS, None)
    model = state.get("_model")
    if mark is None or model is None:
        return
    _restore_rule_heads(model, kept)
    queue = getattr(model, "_pending_rules", None)
    if queue is not None:
        queue[:] = [rule for rule in queue if getattr(rule, "made_in_transaction", None) is not mark]
    _forget_rules_made_in(model, mark)


def _forget_rules_made_in(model: Any, mark: Any) -> None:
    """Take the conditional rules declared inside the rolled-back transaction of `mark` out of the model: the next
    evaluation derives without them (the rows they wrote went with the transaction)."""
    rules = getattr(model, "datalog_rules", None)
    if rules is None:
        return
    kept = [rule for rule in rules if getattr(rule, "made_in_transaction", None) is not mark]
    if len(kept) == len(rules):
        return
    rules[:] = kept
    model._schema_dirty = True
    model.datalog_dirty = True
