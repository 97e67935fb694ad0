"""The connection proxy's following of the changes no captured statement row carries: transactions (the journal of
view propagations, and the thread that keeps the connection while its transaction is open), roll backs, writes of
relations, appends and cursors, and the rule evaluation call; each marks the rules due again and has the kept views
over what it may have written rebuilt from their tables.

Mixed into ConnectionProxy; relies on its lock, `_shield_unread_results`, `_statement_parts`, the caches it drops and
the view journal of `_ViewInterception`.
"""

import sys

from .checkpoint_after_alter import checkpoint_if_due, note_alter
from .declarations_in_transaction import refuse_widening_after_rewrites
from .followed_relation import calling_through
from .rule_inputs import note_statement, widen_written_scope, written_scope
from .statement_effects import UNKNOWN, StatementEffect, statement_effect, writing_table
from .sibling_models import tell_other_models
from .transaction_belongings import transaction_began, transaction_committed, transaction_rolled_back
from .transaction_state import refuse_rolled_back_commit, refuses_aborted_transaction
from .write_generation import note_write


def _is_empty_parameter_list(arg):
    return arg is None or (isinstance(arg, (list, tuple, dict)) and len(arg) == 0)


class _WriteFollowing:
    """The roads besides a statement's own rows by which the connection's data changes."""

    def _wrap_transaction_call(self, attr, name):
        """`begin()` and `commit()`: the statements BEGIN TRANSACTION and COMMIT, on the road every statement takes
        (defines made before a BEGIN are written before the transaction opens; a COMMIT of an aborted transaction is
        refused). A `commit()` outside any transaction does nothing, as DuckDB's does."""
        def call(*args, **kwargs):
            if len(args) > 0 or len(kwargs) > 0:
                return attr(*args, **kwargs)  # DuckDB's own refusal of the arguments
            from .transaction_state import NO_TRANSACTION, probed_transaction_state

            with self._lock:
                if name == "commit" and probed_transaction_state(self) == NO_TRANSACTION:
                    self._shield_unread_results()
                    attr()
                    return self
                self.execute("BEGIN TRANSACTION" if name == "begin" else "COMMIT")
                return self

        return call

    def _cursor_maker(self, attr):
        """`cursor` or `duplicate`: a new connection to the database, wrapped so that the model follows its writes."""

        def make(*args, **kwargs):
            from .cursor_proxy import CursorProxy

            with self._lock:
                cursor = attr(*args, **kwargs)
            return CursorProxy(cursor, self.__dict__.get("_model"), self)

        return make

    def _wrap_append(self, attr):
        def append(table_name, *args, **kwargs):
            return self.follow_relation_write(calling_through(attr, self), (table_name, *args), kwargs,
                                              table_name if isinstance(table_name, str) else None)

        return append

    def _wrap_register(self, attr):
        def register(view_name, *args, **kwargs):
            self.refuse_hiding(view_name, f"register({view_name!r}, ...)")
            with self._lock:
                self._shield_unread_results()
                return attr(view_name, *args, **kwargs)

        return register

    def follow_relation_write(self, method, args, kwargs, text, statement=False):
        """Run a write that no statement text of ours carries (a relation's `insert_into`, an `append`) under the
        statement lock, then follow it: `text` names the written table, or is the statement run (`statement`), or is
        None when the table is the relation's own."""
        with self._lock:
            self._shield_unread_results()
            self._settle_rules()  # the write lands after the defines made before it
            note_write(self.__dict__.get("_model"))
            if text is None:
                effect = UNKNOWN._replace(kinds=("INSERT",))  # a relation's rows added to its own table
            else:
                effect = statement_effect(text) if statement else writing_table(text)
            if statement:
                note_statement(self.__dict__.get("_model"), effect)
                refuse_widening_after_rewrites(self, text, effect)
            from .rule_rows_release import release_before_users_write

            moved = release_before_users_write(self.__dict__.get("_model"), self._con, effect,
                                               text if statement else None)
            follow_up = self._membership_follow_up(effect, text if statement else None, moved)
            try:
                result = method(*args, **kwargs)
            except BaseException:
                if follow_up is not None:
                    follow_up.abandon()
                if moved is not None:
                    moved.forget()
                raise
            self._finish_write(moved, follow_up, effect)
            self._note_data_change(effect, False)
            self._after_membership_follow_up(follow_up)
            return result

    def _wrap_rollback(self, attr):
        """`rollback()`: the statement ROLLBACK, on the road every statement takes (defines held inside the
        transaction go with it)."""
        def rollback(*args, **kwargs):
            if len(args) > 0 or len(kwargs) > 0:
                return attr(*args, **kwargs)  # DuckDB's own refusal of the arguments
            self.execute("ROLLBACK")
            return self

        return rollback

    def _answer_evaluation_call(self, text, args, kwargs):
        """The result of "SELECT vesk_evaluate_datalog_rules();" (under a column name of the caller's choice, and in a
        script, where each statement runs on its own), or None for a text that is no such call."""
        from .rule_evaluation_call import answer_evaluation_call, evaluation_call_alias

        if kwargs or any(not _is_empty_parameter_list(arg) for arg in args):
            return None
        parts = self._statement_parts(text)
        if parts is None:
            return None
        if len(parts) > 1:
            if not any(evaluation_call_alias(part) is not None for part in parts):
                return None
            last = None
            for part in parts:
                last = self.execute(part)
            return last
        alias = evaluation_call_alias(text)
        if alias is None:
            return None
        self._shield_unread_results()
        return answer_evaluation_call(self._con, self.__dict__["_model"], alias)

    def _after_transaction_statement(self, effect):
        """Open, close or undo the journal of view propagations, and give the connection to the thread whose
        transaction is open, as each transaction statement of a successful text says."""
        rolled_back_commit = None
        for step in effect.transactions:
            self.__dict__.pop("_written_in_transaction", None)
            self.__dict__.pop("_rewritten_in_transaction", None)
            self.__dict__.pop("_own_failures", None)
            if step == "begin":
                from .compiler.table_storage_repair import forget_counts

                forget_counts(self)
                self.__dict__.pop("_transaction_aborted", None)
                self.__dict__.pop("_transaction_aborted_by", None)
                self._fivm_transaction_began()
                self._lock.transaction_began()
                transaction_began(self)
            elif step == "end" and not self.__dict__.get("_transaction_aborted", False):
                transaction_committed(self)
                self._fivm_transaction_committed()
                self._lock.transaction_ended()
                tell_other_models(self.__dict__.get("_model"), None)  # what it wrote is theirs to read only now
                from .compiler.table_storage_repair import check_after_callers_commit

                check_after_callers_commit(self.__dict__.get("_model"), self, self._con)
            else:
                if step == "end" and self._lock.in_transaction():
                    rolled_back_commit = self.__dict__.get("_transaction_aborted_by")
                    rolled_back_commit = "" if rolled_back_commit is None else rolled_back_commit
                self._transaction_undone()
        if len(effect.transactions) > 0 and not self._lock.in_transaction() and \
                self.__dict__.pop("_written_beside_transaction", False):
            self._note_data_change(UNKNOWN, False)  # a cursor's write the transaction's reads could not see
        if len(effect.transactions) > 0:
            checkpoint_if_due(self, self._con)
        if rolled_back_commit is not None:
            refuse_rolled_back_commit(rolled_back_commit)

    def _note_if_aborted_before_commit(self, effect):
        """Before a COMMIT of the transaction the proxy follows: ask the connection whether it is aborted (by a
        failure no step of the proxy saw), for DuckDB ends such a COMMIT by rolling back, without a word."""
        if "end" not in effect.transactions or not self._lock.in_transaction():
            return
        if self.__dict__.get("_transaction_aborted", False):
            return
        from .transaction_state import ABORTED, probed_transaction_state

        if probed_transaction_state(self) == ABORTED:
            self.__dict__["_transaction_aborted"] = True

    def _transaction_undone(self):
        from .compiler.table_storage_repair import forget_counts

        forget_counts(self)
        self.__dict__.pop("_transaction_aborted", None)
        self.__dict__.pop("_transaction_aborted_by", None)
        self.__dict__.pop("_written_in_transaction", None)
        self.__dict__.pop("_rewritten_in_transaction", None)
        transaction_rolled_back(self)  # the defines made inside it and the members declared inside it go with it
        self._invalidate_fivm_view_memo()
        self._fivm_transaction_rolled_back()
        self._lock.transaction_ended()
        self._note_data_change(UNKNOWN, False)

    def _after_failed_transaction_statement(self, effect):
        """After a failed statement: a failed COMMIT or ROLLBACK may still have ended the transaction, and another
        failure may have aborted it (so that its COMMIT rolls back). The connection is asked which."""
        ending = "end" in effect.transactions or "undo" in effect.transactions
        if not ending and not self._lock.in_transaction():
            return
        import duckdb

        from .rule_write_unit import in_open_transaction

        try:
            still_open = in_open_transaction(self._con)
        except duckdb.TransactionException:
            if not self.__dict__.get("_transaction_aborted", False):
                failure = sys.exc_info()[1].__context__  # the failure of the statement that aborted it
                if failure is not None and not refuses_aborted_transaction(failure):
                    self.__dict__["_transaction_aborted_by"] = f"{type(failure).__name__}: {failure}"
            self.__dict__["_transaction_aborted"] = True
            return
        except Exception:
            return  # the connection cannot answer; the transaction's thread keeps it until it ends one
        if not still_open and self._lock.in_transaction():
            self._transaction_undone()

    def _abandon_transaction(self):
        """Roll back the transaction of a thread that ended without closing it (the caller holds the lock)."""
        try:
            self._con.execute("ROLLBACK")
        except Exception:
            pass  # nothing was open any more
        self._invalidate_column_cache()
        self._transaction_undone()

    def _note_data_change(self, effect, followed):
        """After a text that changed data: the rules are due again, and the kept views that read a table it may have
        written are rebuilt from their tables at the next evaluation, unless its rows reached them (`followed`)."""
        if effect.changes_data and self._lock.in_transaction():
            self._note_written_in_transaction(effect.targets)
            self._note_rewritten_in_transaction(effect.rewritten)
        model = self.__dict__.get("_model")
        if model is None or not effect.changes_data:
            return
        # The write is counted again now it has run: what was checked or refused before it (a rule evaluation
        # settled before this very statement) is not taken as standing for the data it left.
        note_write(model)
        if not followed:
            from .compiler.datalog_fivm_bridge import rebuild_views, views_reading

            views = views_reading(model, effect.targets)
            if len(views) > 0:
                rebuild_views(model, views)
        if not getattr(model, "_evaluating_datalog", False):
            from .compiler.datalog_fivm_bridge import after_users_write

            after_users_write(model, effect.targets)
        model._datalog_data_dirty = True
        if not (getattr(model, "_evaluating_datalog", False) or getattr(model, "_writing_solution", False)):
            scope = written_scope(model)
            model.datalog_dirty = True
            widen_written_scope(model, scope, effect)
        tell_other_models(model, effect.targets)

    def _after_table_shapes_changed(self, effect):
        """After a successful text that added columns or made tables: what reads those tables follows them, and the
        write-ahead log is checkpointed past an ALTER it could not replay."""
        self._after_columns_added(effect)
        self._after_tables_created(effect)
        note_alter(self, effect)
        checkpoint_if_due(self, self._con)

    def _after_columns_added(self, effect):
        """After `ALTER TABLE ... ADD COLUMN`: the kept views over the table read its rows by the columns it had when
        they were built, so they are built afresh (a column added changes no row, so the rules are not due). A column
        DuckDB fills row by row (a default it computes for each row) rewrites the table's stored rows: inside a
        transaction, the table counts among those it rewrote."""
        if len(effect.widened) > 0 and self._lock.in_transaction():
            self._note_rewritten_in_transaction(effect.rewritten)
        model = self.__dict__.get("_model")
        if model is None or len(effect.widened) == 0:
            return
        from .compiler.datalog_fivm_bridge import rebuild_views, views_reading

        views = views_reading(model, effect.widened)
        if len(views) > 0:
            rebuild_views(model, views)

    def _after_tables_created(self, effect):
        """After a text that made tables anew: a rule evaluation refused while one of those names had no table (a
        table renamed away, then made again) is due again, as after a write to it."""
        model = self.__dict__.get("_model")
        if model is None or len(effect.created) == 0 or "_evaluation_failed_at" not in model.__dict__:
            return
        self._note_data_change(StatementEffect(True, effect.created, ()), False)

    def _note_written_in_transaction(self, targets):
        written = self.__dict__.get("_written_in_transaction", frozenset())
        if written is not None:
            self.__dict__["_written_in_transaction"] = None if targets is None else written | targets

    def _note_rewritten_in_transaction(self, targets):
        rewritten = self.__dict__.get("_rewritten_in_transaction", frozenset())
        if rewritten is not None and (targets is None or len(targets) > 0):
            self.__dict__["_rewritten_in_transaction"] = None if targets is None else rewritten | targets

    def note_rows_rewritten(self, tables):
        """A step of the library changed or removed stored rows of `tables` on the wrapped connection, by no
        statement of the proxy: inside this thread's open transaction they count among those it rewrote."""
        if self._lock.in_transaction():
            self._note_rewritten_in_transaction(tables)

    def tables_rewritten_in_transaction(self):
        """The tables (last name part, lower case) whose stored rows this thread's open transaction may have changed
        or removed through the connection (an UPDATE, a DELETE, an INSERT that replaces, rules' derived values);
        None when a write of unknown tables was among them. A plain INSERT only adds rows, and counts for none."""
        if not self._lock.in_transaction():
            return frozenset()
        return self.__dict__.get("_rewritten_in_transaction", frozenset())

    def tables_written_in_transaction(self):
        """The tables (last name part, lower case) this thread's open transaction has written through the
        connection, as far as it can be told; None when a write of unknown tables was among them."""
        if not self._lock.in_transaction():
            return frozenset()
        return self.__dict__.get("_written_in_transaction", frozenset())
