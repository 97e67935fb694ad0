"""Deferred-evaluation blocks of a model, counted: settling stays suspended while any block is open, on any thread.

The suspension is one flag of the model, shared by every thread. A block that restored the value it found on entry
would, when two threads' blocks overlap, put back the other block's "suspended" after that block had ended, and leave
settling suspended for good. So the open blocks are counted: the first to open remembers what the flag was, the last
to close puts it back and settles. Opening and closing run under the statement lock, which the library's own
sections that raise the flag hold for as long as they keep it raised, so that no such section's restore falls
between a block's open and its close.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator

__all__ = ["deferred_block", "forget_open_blocks"]

_OPEN = "_open_deferred_blocks"
_FOUND = "_deferral_found_at_first_open"


@contextmanager
def deferred_block(model: Any) -> Iterator[Any]:
    """Suspend rule settling while the block runs; the last open block to end normally settles once."""
    from .compiler.main import connection_lock

    with connection_lock(model):
        state = model.__dict__
        if state.get(_OPEN, 0) == 0:
            state[_FOUND] = (getattr(model, "_deferring_evaluation", False), state.get("_in_deferred_block", False))
        state[_OPEN] = state.get(_OPEN, 0) + 1
        model._deferring_evaluation = True
        state["_in_deferred_block"] = True  # the user's writes still take effect in the order they are made
    try:
        yield model
    except BaseException:
        with connection_lock(model):
            _close(model)
        raise
    with connection_lock(model):
        found_deferring = _close(model)
        if found_deferring is False:
            model.flush_and_evaluate()


def _close(model: Any) -> Any:
    """Count one block closed; when it was the last, restore the flags and return the deferral found at the first
    open (None while other blocks stay open)."""
    state = model.__dict__
    remaining = max(state.get(_OPEN, 1) - 1, 0)
    state[_OPEN] = remaining
    if remaining > 0:
        return None
    deferring, in_block = state.pop(_FOUND, (False, False))
    model._deferring_evaluation = deferring
    state["_in_deferred_block"] = in_block
    return deferring


def forget_open_blocks(model: Any) -> None:
    """The interpreter is ending inside open blocks: none of them will close, and their writes are due now."""
    state = model.__dict__
    state.pop(_OPEN, None)
    state.pop(_FOUND, None)
    model._deferring_evaluation = False
    state["_in_deferred_block"] = False
