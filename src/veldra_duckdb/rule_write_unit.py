"""One rule's writes as one unit: all of them land, or the tables are left as they were."""

from __future__ import annotations

from contextlib import contextmanager
from typing import Any, Iterator


def in_open_transaction(con: Any) -> bool:
    """Whether the connection is inside a transaction its caller opened.

    Asked without a failing statement (a refused BEGIN would abort the caller's transaction): outside a
    transaction every statement runs in a transaction of its own, so two reads of the current transaction id differ.
    """
    first = con.execute("SELECT txid_current()").fetchone()[0]
    second = con.execute("SELECT txid_current()").fetchone()[0]
    return first == second


@contextmanager
def rule_write_unit(model: Any) -> Iterator[None]:
    """Run the block's statements in one transaction, rolled back when the block raises.

    Rules are settled by the opening statement, then held off until the block ends: settling inside the unit could
    apply another rule's writes (lost on a roll back) or commit the unit half-way. Inside a transaction the caller
    already holds, the block joins it and leaves the outcome to that caller.
    """
    from .compiler.main import connection_lock
    from .compiler.table_storage_repair import (check_after_commit, forget_counts, rebuild_after_refusal,
                                                take_counts)

    con = model.con
    # Held throughout: another thread's statements must neither join this transaction nor see the flag below.
    with connection_lock(model):
        owned = not in_open_transaction(con)
        if owned:
            con.execute("BEGIN TRANSACTION")
        deferring = getattr(model, "_deferring_evaluation", False)
        model._deferring_evaluation = True
        try:
            yield
        except BaseException as exc:
            if owned:
                forget_counts(con)  # rolled back below; in the caller's transaction they stand until it ends
                try:
                    con.rollback()
                except Exception:
                    pass  # no transaction left open to undo; the original error is raised below
                rebuild_after_refusal(model, con, exc)
            raise
        else:
            if owned:
                counted = take_counts(con)  # checked here: the COMMIT below is this unit's, not the caller's
                _commit_unit(con)
                check_after_commit(model, counted, con)
            else:
                _refuse_aborted_join(con)
        finally:
            model._deferring_evaluation = deferring


class WriteUnitAborted(RuntimeError):
    """A statement inside a write unit failed where its failure was not raised, and aborted the unit's
    transaction: none of the unit's writes were stored."""


def _commit_unit(con: Any) -> None:
    """Commit the unit's transaction; raise `WriteUnitAborted` (after rolling it back) when a statement inside it
    aborted it. DuckDB ends the COMMIT of an aborted transaction by rolling it back without a word, so the unit's
    writes would be lost with nothing said."""
    from .transaction_state import ABORTED, probed_transaction_state

    if probed_transaction_state(con) == ABORTED:
        try:
            con.rollback()
        except Exception:
            pass  # nothing left open to undo; the refusal below says what happened
        raise WriteUnitAborted(
            "The write was not stored: a statement run while writing it failed and aborted its transaction, "
            "which was rolled back. The tables are as they were before it.")
    con.execute("COMMIT")


def _refuse_aborted_join(con: Any) -> None:
    """Raise `WriteUnitAborted` when a statement of the unit aborted the caller's transaction it joined: the
    caller's COMMIT would roll back all of that transaction without a word. The transaction is left to the caller."""
    from .transaction_state import ABORTED, probed_transaction_state

    if probed_transaction_state(con) == ABORTED:
        raise WriteUnitAborted(
            "The write was not stored: a statement run while writing it failed and aborted the transaction it ran "
            "in. Roll that transaction back (its COMMIT would store none of it) and write again.")


def declare_missing_members(model: Any, consequences: Any) -> None:
    """Declare, as String members, the fields that entity creations give but their concepts lack.

    Declarations change the schema and the engine's catalog, which a roll back cannot take back, so they are made
    before a write unit opens; they stay when the writes fail.
    """
    from .concept_helpers import EntityCreation
    from .property import Property

    for cons in consequences:
        if not isinstance(cons, EntityCreation):
            continue
        concept = cons._concept
        for name in cons._properties:
            if name not in concept.properties:
                member = Property(model, f"{{Concept:{concept._concept_name}}} has {{Primitive:String:{name}}}")
                concept.properties.setdefault(name, member)
