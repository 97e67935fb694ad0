"""The statement lock of a model's connection: reentrant, and kept by the thread whose transaction is open.

One DuckDB connection has one transaction. A lock taken per statement lets another thread's statements land in a
transaction some thread opened (and roll back with it, or abort it), so a thread that begins a transaction keeps the
connection until it commits or rolls back: other threads wait at their next statement. A transaction whose thread
has ended without closing it is rolled back by the next thread that needs the connection.
"""

from __future__ import annotations

import threading
from typing import Any, Callable, Self


class StatementLock:
    """A reentrant lock; `acquire` also waits while another thread has a transaction open on the connection."""

    # How often a waiting thread checks that the transaction's thread is still alive.
    _POLL_SECONDS = 0.5

    def __init__(self, abandon_transaction: Callable[[], None]) -> None:
        self._lock = threading.RLock()
        self._transaction_closed = threading.Condition(self._lock)
        self._owner: threading.Thread | None = None
        self._abandon_transaction = abandon_transaction

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        if not self._lock.acquire(blocking, timeout):
            return False
        try:
            self._wait_for_other_transaction()
        except BaseException:
            self._lock.release()
            raise
        return True

    def release(self) -> None:
        self._lock.release()

    def __enter__(self) -> Self:
        self.acquire()
        return self

    def __exit__(self, *exc_info: Any) -> bool:
        self.release()
        return False

    def _wait_for_other_transaction(self) -> None:
        current = threading.current_thread()
        while self._owner is not None and self._owner is not current:
            if not self._owner.is_alive():
                # Nobody can end this transaction any more: undo it, as closing the connection would.
                self._owner = None
                self._abandon_transaction()
                break
            self._transaction_closed.wait(self._POLL_SECONDS)

    def in_transaction(self) -> bool:
        """Whether the calling thread has a transaction open on the connection."""
        return self._owner is threading.current_thread()

    def transaction_began(self) -> None:
        """The calling thread (which holds the lock) opened a transaction: it keeps the connection until it ends."""
        self._owner = threading.current_thread()

    def transaction_ended(self) -> None:
        """The open transaction ended (the caller holds the lock): waiting threads may go on."""
        self._owner = None
        self._transaction_closed.notify_all()
