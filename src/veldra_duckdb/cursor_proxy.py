"""Cursors of a model's connection: connections of their own to the same database, whose writes the model follows.

A cursor runs its statements in transactions of its own, which the model's connection sees only once they commit.
So a cursor's writes are not sent to the incremental views row by row (the model's evaluation could copy back rows of a
transaction that then rolls back): the views over a table a cursor wrote are rebuilt from the committed tables at the
next evaluation, and a cursor's commit marks the rules due again. Rules are settled, and the model's flags changed,
under the model connection's statement lock, as for its own statements.
"""

from __future__ import annotations

from typing import Any, Self

from .open_cursor_transactions import cursor_transaction_ended, note_cursor_write
from .proxy import ConnectionProxy
from .statement_effects import UNKNOWN


class CursorProxy(ConnectionProxy):
    """A cursor of the model's connection `parent`, wrapped like the connection itself."""

    def __init__(self, con: Any, model: Any, parent: ConnectionProxy) -> None:
        super().__init__(con, model)
        self._parent = parent

    def _model_transaction_open(self) -> bool:
        # The model reads through its own connection: a transaction open there does not see the cursor's commits.
        return self._lock._owner is not None or self._parent._model_transaction_open()

    def close(self) -> Any:
        with self._lock:
            closed = self._con.close()
            cursor_transaction_ended(self.__dict__.get("_model"), self)  # DuckDB rolled back what was open
            return closed

    def __enter__(self) -> Self:
        return self

    def __exit__(self, exc_type: Any, exc: Any, traceback: Any) -> bool:
        # As a DuckDB cursor does: the block's end closes it, and an error raised in the block goes on.
        self.close()
        return False

    def _refuse_scope_changes(self, effect: Any) -> None:
        return None  # a cursor's names are its own: USE on it leaves the model's connection as it is

    def refuse_hiding(self, name: Any, call: str) -> None:
        return None  # a cursor's temporary tables and registered frames are its own as well

    def _settle_rules(self) -> None:
        with self._parent.statement_lock():
            super()._settle_rules()

    def _flush_pending_registrations(self) -> None:
        with self._parent.statement_lock():
            super()._flush_pending_registrations()

    def _note_data_change(self, effect: Any, followed: bool) -> None:
        from .sibling_models import took_own_write

        # The cursor's hold looked at the files before it wrote: the model's connection, whose lock is taken next,
        # must not take the cursor's write for another connection's.
        took_own_write(self.__dict__.get("_model"), self._model_transaction_open())
        if effect.changes_data and self._lock.in_transaction():
            note_cursor_write(self.__dict__.get("_model"), self, effect.targets)  # locked to the model's connection
        with self._parent.statement_lock():
            super()._note_data_change(effect, False)
            if effect.changes_data and self._parent._lock.in_transaction():
                # The connection's open transaction reads from before this write: rules it settles there miss it,
                # so they are due again once that transaction has ended.
                self._parent.__dict__["_written_beside_transaction"] = True

    def _after_transaction_statement(self, effect: Any) -> None:
        super()._after_transaction_statement(effect)
        if "end" in effect.transactions:
            cursor_transaction_ended(self.__dict__.get("_model"), self)
            # What the cursor wrote inside its transaction reaches the model's connection only now.
            self._note_data_change(UNKNOWN, False)

    def _transaction_undone(self) -> None:
        super()._transaction_undone()
        cursor_transaction_ended(self.__dict__.get("_model"), self)

    # Rows are never sent to the views from a cursor: its transaction is not the one the views are read in.

    def _fivm_returning_target(self, query_str: str) -> None:
        return None

    def _fivm_intercept(self, query_str: str, params: Any, report_unread_rows: bool = False) -> None:
        return None

    def _fivm_weighted_intercept(self, query_str: str, params: Any) -> None:
        return None

    def _fivm_base_rule_reseed_intercept(self, query_str: str, params: Any) -> None:
        return None
