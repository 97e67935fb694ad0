"""Rule evaluation inside a caller's open transaction runs on one thread.

DuckDB reads the rows a transaction has written (and not yet committed) wrongly in the later rounds of a recursive
statement run on several threads: a DISTINCT or GROUP BY over such a table inside the recursion sees part of its
rows, or none, so the rounds stop early and a least distance or a closure comes out short, without an error. On one
thread the same statement is right. So while the caller's transaction is open, the evaluation sets the database's
threads to one and gives the setting back at its end; where the evaluation aborted the transaction (a SET cannot run
there), the proxy gives it back at its first statement after the transaction ends.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator

_PENDING = "_threads_to_restore"


@contextmanager
def one_thread_inside_transaction(con: Any) -> Iterator[None]:
    """Run the block on one thread when `con` holds an open transaction; otherwise as it is."""
    from .transaction_state import OPEN, transaction_state

    if con is None or transaction_state(con) != OPEN:
        yield
        return
    with one_thread(con):
        yield


@contextmanager
def one_thread(con: Any) -> Iterator[None]:
    """Run the block on one thread: for a recursive statement over rows of the transaction it runs in (the
    evaluation's own unit writes the copies its recursion reads), whose later rounds DuckDB reads wrongly on several
    threads (see the module's text)."""
    from .transaction_state import _raw_connection

    raw = _raw_connection(con)
    try:
        threads = int(raw.execute("SELECT current_setting('threads')").fetchone()[0])
    except Exception:
        threads = 1  # a setting that cannot be read is left as it is
    if threads <= 1:
        yield
        return
    raw.execute("SET threads = 1")
    try:
        yield
    finally:
        try:
            raw.execute(f"SET threads = {threads}")
        except Exception:
            con.__dict__[_PENDING] = threads  # the transaction is aborted: given back once it ends


def restore_threads_if_due(proxy: Any) -> None:
    """Give back the threads an evaluation inside an aborted transaction could not (see the module's text)."""
    threads = proxy.__dict__.get(_PENDING)
    if threads is None:
        return
    try:
        proxy.__dict__["_con"].execute(f"SET threads = {int(threads)}")
    except Exception:
        return  # still inside the aborted transaction
    proxy.__dict__.pop(_PENDING, None)
