"""Where the transaction of a model's connection stands, for the engine work that cannot see inside it.

Some engine functions check or read data on a connection of the engine's own (foreign-key checks, the solver, native
inference): that connection sees committed data only. Inside a transaction the caller holds open, such a function
misses the transaction's tables and rows: a check refuses what the caller can see, which aborts the caller's
transaction; a read answers from rows the caller has already changed. So that work waits for the transaction's end,
or is refused in words before anything of it runs; and where an optional step of the library did abort the caller's
transaction, the caller is told at once, not at a COMMIT that would silently store nothing.
"""

from __future__ import annotations

from contextlib import nullcontext
from typing import Any

import duckdb

NO_TRANSACTION = "none"
OPEN = "open"
ABORTED = "aborted"

_ABORTED_WORDS = "Current transaction is aborted"


def _raw_connection(con: Any) -> Any:
    """The DuckDB connection a proxy wraps (a cursor's own, for a cursor), or `con` itself."""
    inner = getattr(con, "__dict__", {}).get("_con")
    return con if inner is None else inner


def probed_transaction_state(con: Any) -> str:
    """NO_TRANSACTION, OPEN or ABORTED, asked of the connection itself.

    Asked as `in_open_transaction` asks, by no statement that could fail and abort the caller's transaction. Through
    a proxy the reads run under its statement lock, after a caller's unread result is kept, and settle nothing.
    """
    from .rule_write_unit import in_open_transaction

    lock = getattr(con, "statement_lock", None)
    with nullcontext() if lock is None else lock():
        keep_unread = getattr(con, "_shield_unread_results", None)
        if keep_unread is not None:
            keep_unread()
        try:
            still_open = in_open_transaction(_raw_connection(con))
        except duckdb.TransactionException:
            return ABORTED
        except Exception:
            return NO_TRANSACTION  # a closed connection holds no transaction: the caller's own statement says why
    return OPEN if still_open else NO_TRANSACTION


def transaction_state(con: Any) -> str:
    """NO_TRANSACTION, OPEN or ABORTED: as a proxy followed it (no statement runs), else asked of the connection."""
    if con is None:
        return NO_TRANSACTION
    known = getattr(con, "_known_transaction_state", None)
    return probed_transaction_state(con) if known is None else known()


def refuse_inside_transaction(con: Any, call: str, reason: str) -> None:
    """Raise RuntimeError when `con` holds an open (or aborted) transaction: `call` reads or checks data on the
    engine's own connection, for `reason`, and would answer from what the transaction cannot see."""
    if probed_transaction_state(con) == NO_TRANSACTION:
        return
    raise RuntimeError(
        f"{call} cannot run inside an open transaction: {reason} Commit or roll back the transaction first; it is "
        "left as it was.")


def refuses_aborted_transaction(error: BaseException) -> bool:
    """Whether `error` is DuckDB's refusal of a statement in a transaction already aborted (which it did not abort)."""
    return _ABORTED_WORDS in str(error)


def aborting_error(con: Any, errors: list) -> BaseException | None:
    """Among `errors`, the failures of a step of the library in their order, the one that aborted the transaction of
    `con`; None when the transaction is not aborted, or was aborted before them (each is then DuckDB's refusal of
    an aborted transaction).

    Once a statement aborts a transaction, every later one is refused with DuckDB's words, so the culprit is the last
    failure that is not such a refusal.
    """
    culprit = next((error for error in reversed(errors) if not refuses_aborted_transaction(error)), None)
    if culprit is None or probed_transaction_state(con) != ABORTED:
        return None
    return culprit


def aborted_transaction_error(step: str, error: BaseException) -> duckdb.TransactionException:
    """The error that tells the caller `step` failed and aborted the caller's transaction.

    DuckDB ends an aborted transaction's COMMIT by rolling it back without a word, so a failure swallowed there
    would report success for the caller's writes and then lose them.
    """
    return duckdb.TransactionException(
        f"vesk: {step} failed inside the open transaction, and DuckDB aborted the transaction: roll it back (a "
        f"COMMIT would store none of its writes). The failure: {error}")


def raise_if_step_aborted(con: Any, step: str, errors: list) -> None:
    """After `step` failed with `errors` inside the caller's transaction: raise when one of them aborted it."""
    culprit = aborting_error(con, errors)
    if culprit is not None:
        raise aborted_transaction_error(step, culprit) from culprit


def refuse_rolled_back_commit(aborted_by: str) -> None:
    """Raise the error of a COMMIT that DuckDB ended by rolling back: its transaction had been aborted (by the failure
    `aborted_by` describes, when known). DuckDB returns from such a COMMIT as from one that stored its writes; the
    caller must not take it for one."""
    cause = f" by this failure: {aborted_by.rstrip('. ')}" if len(aborted_by) > 0 else " by an earlier failure"
    raise duckdb.TransactionException(
        f"vesk: COMMIT stored nothing: the transaction had been aborted{cause}. DuckDB ended it by rolling it back, so "
        "none of its writes were stored. The connection is out of the transaction; run its writes again.")


def _what_aborted(con: Any) -> str:
    """The failure that aborted the transaction of `con`, as the proxy recorded it, for a refusal's words."""
    cause = getattr(con, "__dict__", {}).get("_transaction_aborted_by")
    return "an earlier failure" if cause is None or len(cause) == 0 else f"this failure: {cause.rstrip('. ')}"


def refuse_write_in_aborted_transaction(con: Any, write: str) -> None:
    """Raise, before anything of it is kept, when `write` (a define, as written) is made inside a transaction of `con`
    that a failure has aborted: DuckDB refuses every write there, as it refuses the caller's own statements, and a
    define kept for later would be written after the roll back, outside the transaction it was made in."""
    if transaction_state(con) != ABORTED:
        return
    by = _what_aborted(con)
    raise duckdb.TransactionException(
        f"vesk: {write} was not written, and nothing of it is kept: the open transaction was aborted by {by}. DuckDB "
        "refuses every write until the transaction ends (a COMMIT would store none of its writes). Roll it back, "
        "then define again.")


def refuse_query_in_aborted_transaction(con: Any) -> None:
    """Raise, before the query is compiled or run, when it is asked inside a transaction of `con` that a failure has
    aborted: DuckDB refuses every statement there until the transaction is rolled back."""
    if transaction_state(con) != ABORTED:
        return
    by = _what_aborted(con)
    raise duckdb.TransactionException(
        f"vesk: the query was not run: the open transaction was aborted by {by}. DuckDB refuses every statement until "
        "the transaction ends, and a COMMIT would store none of its writes. Roll it back (ROLLBACK, or the "
        "connection's rollback()), then query again.")
