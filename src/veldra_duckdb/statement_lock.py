"""The statement lock of a model's connection: reentrant, and kept by the thread whose transaction is open.

One DuckDB connection has one transaction. A lock taken per statement lets another thread's statements land in a
transaction some thread opened (and roll back with it, or abort it), so a thread that begins a transaction keeps the
connection until it commits or rolls back: other threads wait at their next statement. A transaction whose thread
has ended without closing it is rolled back by the next thread that needs the connection.

A thread can be refused the connection (a run abandoned at its time-out): its next statement raises DuckDB's
interrupt error instead of running, and the lock tells, under a guard the thread's release also takes, whether the
thread still holds the connection, so that an interrupt sent then can only reach that thread's statement.

The lock is fair: threads get it in the order they asked for it (a thread that already holds it takes it again at
once), so a thread that loops statements or transactions cannot take the connection back before one that waits.
A thread that waits for another's transaction lets the threads behind it that may run (the transaction's own) pass.
"""

from __future__ import annotations

import threading
import time
from collections import deque
from typing import Any, Callable, Self

import duckdb

_REFUSED_MESSAGE = "the run that issued this statement was stopped at its time-out"


class StatementLock:
    """A fair reentrant lock; `acquire` also waits while another thread has a transaction open on the connection."""

    # How often a waiting thread checks that the transaction's thread is still alive.
    _POLL_SECONDS = 0.5

    def __init__(self, abandon_transaction: Callable[[], None], hold_began: Callable[[], Any] | None = None,
                 hold_ended: Callable[[Any], None] | None = None) -> None:
        # `hold_began` is called as a thread's outermost hold begins (after any wait for another's transaction), and
        # `hold_ended` with what it returned as that hold ends, both while the lock is held.
        self._hold_began = hold_began
        self._hold_ended = hold_ended
        self._hold_token: Any = None
        self._owner: threading.Thread | None = None
        self._abandon_transaction = abandon_transaction
        # Who holds the lock and how deeply, the threads waiting for it in the order they came, and the threads
        # refused it; read and changed under the guard.
        self._holding_guard = threading.Lock()
        self._turn_changed = threading.Condition(self._holding_guard)
        self._holder: int | None = None
        self._depth = 0
        self._waiting: deque[threading.Thread] = deque()
        # The threads refused, by id; the thread itself is kept, since a new thread may be given an ended one's id.
        self._refused: dict[int, threading.Thread] = {}

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        me = threading.current_thread()
        with self._holding_guard:
            if self._holder == me.ident:
                if self._is_refused(me.ident):
                    raise duckdb.InterruptException(_REFUSED_MESSAGE)
                self._depth += 1
                return True
            if self._is_refused(me.ident):
                raise duckdb.InterruptException(_REFUSED_MESSAGE)  # before waiting for another's transaction
            if not self._wait_for_turn(me, blocking, timeout):
                return False
            self._holder = me.ident
            self._depth = 1
            owner = self._owner
        try:
            if owner is not None and owner is not me and not owner.is_alive():
                # Nobody can end this transaction any more (its thread has ended): undo it, as closing would.
                self._owner = None
                self._abandon_transaction()
        except BaseException:
            self.release()
            raise
        if self._hold_began is not None:
            try:
                self._hold_token = self._hold_began()
            except Exception:
                self._hold_token = None  # a look that failed leaves the model as the last one left it
            except BaseException:
                self.release()
                raise
        return True

    def _wait_for_turn(self, me: threading.Thread, blocking: bool, timeout: float) -> bool:
        """Under the guard: wait until the lock is free and ``me`` is the first waiting thread that may run (no other
        thread's transaction is open, or only an ended thread's); False when ``blocking`` is off or ``timeout`` ends
        first. Raises the refusal when the thread is refused while it waits."""
        if self._holder is None and len(self._waiting) == 0 and self._may_run(me):
            return True  # nobody holds or waits, and no other live thread's transaction is open: no queue to join
        deadline = None if timeout is None or timeout < 0 else time.monotonic() + timeout
        self._waiting.append(me)
        try:
            while not (self._holder is None and self._first_that_may_run() is me):
                if not blocking:
                    return False
                wait = self._POLL_SECONDS
                if deadline is not None:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return False
                    wait = min(wait, left)
                self._turn_changed.wait(wait)
                if self._is_refused(me.ident):
                    raise duckdb.InterruptException(_REFUSED_MESSAGE)
            return True
        finally:
            self._waiting.remove(me)
            self._turn_changed.notify_all()  # the next thread in line looks again

    def _first_that_may_run(self) -> threading.Thread | None:
        for thread in self._waiting:
            if self._may_run(thread):
                return thread
        return None

    def _may_run(self, thread: threading.Thread) -> bool:
        owner = self._owner
        return owner is None or owner is thread or not owner.is_alive()

    def release(self) -> None:
        if self._hold_ended is not None and self._depth == 1 and self._holder == threading.get_ident():
            token, self._hold_token = self._hold_token, None
            try:
                self._hold_ended(token)
            except Exception:
                pass  # the next hold looks at the files again
        with self._holding_guard:
            if self._holder != threading.get_ident():
                raise RuntimeError("cannot release un-acquired lock")
            self._depth -= 1
            if self._depth == 0:
                self._holder = None
                self._turn_changed.notify_all()

    def refuse(self, thread: threading.Thread) -> None:
        """From now on every statement of ``thread`` raises DuckDB's interrupt error instead of running."""
        with self._holding_guard:
            self._refused[thread.ident] = thread
            self._turn_changed.notify_all()  # a refused thread that waits gives up its place now

    def forget_refused(self, thread: threading.Thread) -> None:
        """``thread`` has ended: its id may be given to a new thread, which must not inherit the refusal."""
        with self._holding_guard:
            if self._refused.get(thread.ident) is thread:
                del self._refused[thread.ident]

    def call_while_held_by(self, thread: threading.Thread, call: Callable[[], Any]) -> bool:
        """Run ``call`` if ``thread`` holds the lock, before it can let go of it; tell whether it held it."""
        with self._holding_guard:
            # An ended thread holds nothing; its id may already be a new thread's, which must not be the one called.
            if self._holder != thread.ident or not thread.is_alive():
                return False
            call()
            return True

    def _is_refused(self, ident: int | None) -> bool:
        refused = self._refused.get(ident) if ident is not None else None
        return refused is not None and refused is threading.current_thread()

    def __enter__(self) -> Self:
        self.acquire()
        return self

    def __exit__(self, *exc_info: Any) -> bool:
        self.release()
        return False

    def in_transaction(self) -> bool:
        """Whether the calling thread has a transaction open on the connection."""
        return self._owner is threading.current_thread()

    def transaction_began(self) -> None:
        """The calling thread (which holds the lock) opened a transaction: it keeps the connection until it ends."""
        self._owner = threading.current_thread()

    def lend_transaction(self, lender: threading.Thread, borrower: threading.Thread) -> bool:
        """Let ``borrower`` run its statements in the transaction ``lender`` has open (``lender`` waits for it
        meanwhile); whether ``lender`` had one open to lend."""
        with self._holding_guard:
            if self._owner is not lender:
                return False
            self._owner = borrower
            self._turn_changed.notify_all()
            return True

    def take_back_transaction(self, borrower: threading.Thread, lender: threading.Thread) -> None:
        """The transaction lent to ``borrower`` is ``lender``'s again (if it is still open and still lent)."""
        with self._holding_guard:
            if self._owner is borrower:
                self._owner = lender
                self._turn_changed.notify_all()

    def transaction_ended(self) -> None:
        """The open transaction ended (the caller holds the lock): waiting threads may go on."""
        with self._holding_guard:
            self._owner = None
            self._turn_changed.notify_all()
