"""The flush of a model's queued engine registrations before a statement, made so that no registration can abort a
transaction the caller holds open.

Registrations are optional steps: one the engine refuses is recorded (a foreign key) or made again by the next
catalog resync, and the caller's statement runs. But a statement that fails inside an open transaction aborts it, and
DuckDB then ends the transaction's COMMIT by rolling it back without a word. So inside a transaction the registrations
go out on a cursor of the connection (the engine's catalog belongs to the database, so they land the same), where a
refusal fails alone. Foreign keys wait for the transaction's end: the engine checks them on committed data, which
holds none of the transaction's tables and rows. Inside a transaction the proxy did not see begin, a registration
that aborted it is reported to the caller in words.
"""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator

from .catalog_batch import CHECKED_ON_COMMITTED_DATA, _requeue_unissued, report_failures
from .transaction_state import (ABORTED, OPEN, _raw_connection, aborted_transaction_error, aborting_error,
                                refuses_aborted_transaction)

_STEP = "registering the model's declarations with the engine"


@contextmanager
def registration_connection(con: Any, state: str) -> Iterator[Any]:
    """Where registrations for `con`, whose transaction is in `state`, are issued: inside an open transaction a
    cursor of the connection (closed after the block), where a refusal cannot abort that transaction; else `con`."""
    if state != OPEN:
        yield con
        return
    cursor = _raw_connection(con).cursor()
    try:
        yield cursor
    finally:
        cursor.close()


def flush_registrations(proxy: Any, model: Any, batch: Any, state: str) -> None:
    """Issue `batch`, the model's pending registrations already taken off it, before a statement of `proxy`,
    whose transaction is in `state`; put back on the model whatever did not go out.

    Raises `duckdb.TransactionException` when a registration aborted the caller's transaction; any other failure
    is recorded (or left to the next resync), never raised.
    """
    held = batch.take(CHECKED_ON_COMMITTED_DATA) if state == OPEN else None
    try:
        if state == ABORTED:
            return  # nothing lands in an aborted transaction: the rows wait for its end
        with registration_connection(proxy, state) as target:
            failures = batch.flush(target)
        culprit = None if len(failures) == 0 else aborting_error(proxy, [error for _, _, error in failures])
        # Rows refused only because the transaction was aborted go out again once it has ended.
        unlanded = failures if culprit is not None else [f for f in failures if refuses_aborted_transaction(f[2])]
        for fn, row, _ in unlanded:
            batch.add(fn, row)
        if culprit is not None:
            raise aborted_transaction_error(_STEP, culprit) from culprit
        report_failures([f for f in failures if f not in unlanded], model)
    finally:
        for rest in (held, batch):
            if rest is not None:
                _requeue_unissued(model, rest)
