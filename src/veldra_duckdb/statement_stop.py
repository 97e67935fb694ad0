"""Stopping the statements of a thread whose work was given up: the one it runs now and every one after it.

DuckDB forgets an interrupt that finds nothing running, and a thread that holds the connection between two statements
would start the second after the interrupt: so while the thread holds the connection the interrupt is sent again,
each time under the statement lock's guard, where the thread cannot let go of the connection and another thread's
statement cannot be the one interrupted. Once it lets go it is refused the connection. The engine's native loops are
stopped from that same helper thread, since that goes through a second connection and may take a while; it is not a
daemon, so an interpreter that ends meanwhile waits for it instead of ending it inside DuckDB.
"""

from __future__ import annotations

import threading
import time
from typing import Any, Callable

__all__ = ["stop_statements_of"]

# How often the interrupt is sent again while the stopped thread still holds the connection.
_REPEAT_SECONDS = 0.1


def stop_statements_of(
    lock: Any, raw_con: Any, interrupt_native_runs: Callable[[int], None], thread: threading.Thread
) -> None:
    """Refuse ``thread`` the connection guarded by ``lock`` and interrupt the statement it runs there; return at once.

    ``interrupt_native_runs(asked_ns)`` stops the engine loops the connection started before ``asked_ns``.
    """
    lock.refuse(thread)
    asked_ns = _interrupt_if_held(lock, raw_con, thread)
    if asked_ns is None:
        return
    stopper = threading.Thread(
        target=_keep_interrupting,
        args=(lock, raw_con, interrupt_native_runs, thread, asked_ns),
        name="vesk-statement-stop",
    )
    stopper.start()


def _interrupt_if_held(lock: Any, raw_con: Any, thread: threading.Thread) -> int | None:
    """DuckDB's interrupt, sent only while ``thread`` holds the connection; when it was asked, or None."""
    asked: list[int] = []

    def interrupt() -> None:
        asked.append(time.monotonic_ns())
        raw_con.interrupt()

    lock.call_while_held_by(thread, interrupt)
    return asked[0] if asked else None


def _keep_interrupting(
    lock: Any, raw_con: Any, interrupt_native_runs: Callable[[int], None], thread: threading.Thread, asked_ns: int
) -> None:
    while True:
        interrupt_native_runs(asked_ns)
        if not thread.is_alive():
            return
        time.sleep(_REPEAT_SECONDS)
        next_asked = _interrupt_if_held(lock, raw_con, thread)
        if next_asked is None:
            return
        asked_ns = next_asked
