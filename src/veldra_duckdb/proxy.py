"""The wrapper through which every statement of a model reaches its DuckDB connection.

Before a statement it settles rules and flushes queued engine registrations; after it, it keeps
the column cache, the sync epoch, the model's dirty flags, the engine's incremental views and the
engine's edge cache in step with what the statement did. Statement text is read with quote-aware
scanners; the proxy never executes SQL text taken from a caller's statement: rows it needs come
from RETURNING or from reads of a named table with bound parameters.

The statement path lives here; the statement patterns, the scanners, the incremental-view and
edge-cache interception, the keeping of a caller's unread result and the following of the other roads
by which data changes (transactions, relations, appends, cursors) live in their own modules
(statement_patterns, sql_scanning, view_interception, edge_interception, unread_result,
write_following), and every name they hold that this module used to define is still importable from it.
"""

import re
import sys
import time

import duckdb

from .followed_relation import calling_through, followed
from .native_interrupt import engine_connection_id, interrupt_native_runs
from .rule_inputs import note_statement, note_updated_columns, reads_no_derived_data
from .statement_effects import READ_ONLY, reads_no_table, statement_effect
from .statement_lock import StatementLock
from .statement_stop import stop_statements_of as _stop_statements_of
from .unread_result import _BufferedResult, _UnreadResultGuard  # noqa: F401  (re-exported)
from .write_following import _WriteFollowing
from .declarations_in_transaction import refuse_widening_after_rewrites, settles_before_declarations
from .rule_rows_release import may_move_valued_keys, release_before_users_write
from .subtype_membership import membership_follow_up
from .transaction_state import ABORTED
from .write_generation import note_write, only_reads

# The statement that reads a compiled query through the engine's scan: one quoted name, nothing after it.
_ENGINE_SCAN_PREFIX = 'SELECT * FROM "vesk_query_'


class CompiledRead(str):
    """The text of one statement the engine compiled for a query: a single read that writes nothing."""

from .edge_interception import (  # noqa: F401  (re-exported: the names this module has always offered)
    _ADD_EDGE_SQL,
    _EdgeInterception,
    _resolve_edge_placeholders,
    _strip_quotes,
)
from .sql_scanning import (  # noqa: F401  (re-exported: the names this module has always offered)
    _BARE_FROM_RE,
    _DOLLAR_QUOTE_RE,
    _end_of_quoted,
    _first_match_outside_literals,
    _has_comment_or_returning_outside_literals,
    _is_word_char,
    _matches_outside_literals,
    _positions_outside_literals,
    _scan_outside_literals,
    _skip_literal,
    _split_sql_tuple,
    _split_statements,
    _split_top_level_commas,
    _split_top_level_where,
    _strip_leading_ctes,
    _unquote_sql_literal,
    _word_at,
)
from .statement_patterns import (  # noqa: F401  (re-exported: the names this module has always offered)
    _ALTER_ADD_COLUMN_RE,
    _COLUMN_SAFE_LEADING_RE,
    _CREATE_TABLE_PLAIN_RE,
    _DDL_TABLE_RE,
    _FIVM_AND_SPLIT,
    _FIVM_ANY_WRITE_TARGET_RE,
    _FIVM_CREATE_VIEW_NAME_RE,
    _FIVM_CREATE_VIEW_RE,
    _FIVM_DELETE_PATTERN,
    _FIVM_EQUALITY_PATTERN,
    _FIVM_INSERT_PATTERN,
    _FIVM_INSERT_SELECT_PATTERN,
    _FIVM_RETURNING_TARGET_RE,
    _FIVM_UPDATE_PATTERN,
    _FIVM_UPDATE_TARGET_RE,
    _FIVM_UPSERT_DO_UPDATE_RE,
    _FIVM_VIEW_REGISTRATION_RE,
    _IDENT,
    _INSERT_INTO_RE,
    _INSERT_PATTERN,
    _INSERT_SELECT_PATTERN,
    _SCHEMA_CONTEXT_RE,
    _UPDATE_FROM_PATTERN,
    _UPDATE_PATTERN,
    _VESK_CLEAR_CATALOG_RE,
    _WRITE_STATEMENT_RE,
    _is_schema_only_ddl,
)
from .view_interception import (  # noqa: F401  (re-exported: the names this module has always offered)
    _MAX_RECORDED_FAILURES,
    _NO_PAYLOAD_REASON,
    _UNREAD_ROWS_REASON,
    _WRITE_WORD_RE,
    _ViewInterception,
    _quote_identifier,
    _resolve_placeholders,
)


_TRAILING_TERMINATORS_RE = re.compile(r"[\s;]+\Z")
# Connection methods that make relations, whose later writes the model must follow.
_RELATION_MAKERS = frozenset({
    "from_arrow", "from_csv_auto", "from_df", "from_parquet", "read_csv", "read_json", "read_parquet", "table",
    "table_function", "values", "view",
})


def _without_trailing_terminators(text):
    """`text` without the white space and semicolons that end it, so a clause can be appended."""
    return _TRAILING_TERMINATORS_RE.sub("", text)


def _holds_several(parameter_sets):
    """Whether the parameter sets given to executemany (a one-item tuple holding them, or empty) are more than one."""
    if len(parameter_sets) == 0:
        return False
    try:
        return len(parameter_sets[0]) > 1
    except TypeError:
        return True  # an iterator of sets: it cannot be told, so as many as may be


def _statement_as_text(query):
    """A statement DuckDB's parser handed back (a `duckdb.Statement`), as the text it was read from, so that it is
    followed and checked like that text; anything else as it is. A statement DuckDB made of another has no text of
    its own, and stays as it is."""
    if isinstance(query, duckdb.Statement) and len(query.query.strip()) > 0:
        return query.query
    return query


def _params_view(args):
    """Positional parameters of a statement: a single list or tuple, else all positional arguments."""
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        return args[0]
    return tuple(args)


class ConnectionProxy(_WriteFollowing, _ViewInterception, _EdgeInterception):
    def __init__(self, con, model):
        self._con = con
        self._model = model
        self._lock = StatementLock(self._abandon_transaction, self._look_at_the_file, self._took_the_file)

    def _model_transaction_open(self):
        """Whether a transaction is open on the model's connection, whichever thread opened it."""
        return self._lock._owner is not None

    def _look_at_the_file(self):
        from .sibling_models import look_at_the_file

        return look_at_the_file(self.__dict__.get("_model"), self._model_transaction_open())

    def _took_the_file(self, look):
        from .sibling_models import took_the_file

        took_the_file(self.__dict__.get("_model"), look, self._model_transaction_open())

    def statement_lock(self):
        """The proxy's reentrant statement lock; hold it across execute-then-fetch sequences."""
        return self._lock

    def remember_engine_connection(self):
        """Record the engine's id of this connection, so that `interrupt` can reach the engine's loops."""
        self._engine_connection_id = engine_connection_id(self.__dict__["_con"])

    def interrupt(self):
        """Interrupt the running statement, and the engine's native loops that run inside it."""
        con = self.__dict__["_con"]
        asked_ns = time.monotonic_ns()
        con.interrupt()
        interrupt_native_runs(con, self.__dict__.get("_engine_connection_id"), asked_ns)

    def stop_statements_of(self, thread):
        """Interrupt the statement ``thread`` runs on this connection and refuse it every later one; returns at
        once, whatever that statement is doing."""
        con = self.__dict__["_con"]
        connection_id = self.__dict__.get("_engine_connection_id")
        _stop_statements_of(self._lock, con, lambda asked_ns: interrupt_native_runs(con, connection_id, asked_ns), thread)

    _SQL_PASSTHROUGHS = frozenset(
        {"begin", "commit", "cursor", "execute_many", "executemany", "from_query", "query", "rollback", "sql"}
    )
    _WRITE_CAPABLE_PASSTHROUGHS = frozenset({"execute_many", "executemany", "from_query", "query", "sql"})

    def __getattr__(self, name):
        # Only reached for names the proxy lacks; anything stored here is read via __dict__.
        try:
            con = self.__dict__["_con"]
        except KeyError:
            raise AttributeError(name) from None
        if name in ConnectionProxy._UNLOCKED_PASSTHROUGHS:
            return getattr(con, name)
        with self._lock:
            return self._connection_attribute(con, name)

    def _connection_attribute(self, con, name):
        """The connection's attribute `name`, looked up under the statement lock; a method comes back wrapped so
        that its call, too, runs under the lock."""
        if name in ConnectionProxy._SQL_PASSTHROUGHS:
            try:
                self._flush_pending_registrations()
            except (duckdb.InterruptException, duckdb.TransactionException):
                raise  # an interrupt, or a flush that aborted the caller's transaction
            except Exception:
                pass  # a failed flush requeues its rows; the statement the caller asked for still runs
        if name in _BufferedResult._SERVED:
            # A read on the connection itself reads the result its last statement left there.
            live = self._current_live_result()
            if live is not None:
                return getattr(live, name)
        attr = getattr(con, name)
        if not callable(attr):
            return attr
        # Any other method of the connection (a cursor, executemany, a transaction end) may change the data.
        note_write(self.__dict__.get("_model"))
        if name in ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS:
            return self._wrap_write_capable(name, attr)
        if name == "rollback":
            return self._wrap_rollback(attr)
        if name in ("begin", "commit"):
            return self._wrap_transaction_call(attr, name)
        if name in ("cursor", "duplicate"):
            return self._cursor_maker(attr)
        if name == "append":
            return self._wrap_append(attr)
        if name == "register":
            return self._wrap_register(attr)
        if name in _RELATION_MAKERS:
            return calling_through(attr, self)
        return self._locked_call(attr, name not in ConnectionProxy._RESULT_NEUTRAL_PASSTHROUGHS)

    def _locked_call(self, method, replaces_result):
        """`method` of the connection, called under the statement lock. A call that may run a statement first
        buffers the caller's unread result, which the call would replace."""

        def call(*args, **kwargs):
            with self._lock:
                if replaces_result:
                    self._shield_unread_results()
                return method(*args, **kwargs)

        call.__name__ = getattr(method, "__name__", "call")
        call.__doc__ = getattr(method, "__doc__", None)
        return call

    # Methods that must not wait for the statement lock: they come from another thread while a statement runs.
    _UNLOCKED_PASSTHROUGHS = frozenset({"interrupt", "query_progress"})

    # Methods that run nothing on the connection (or must not wait for its statement lock: an interrupt comes
    # from another thread while a statement runs); any other may run a statement that replaces a caller's result.
    _RESULT_NEUTRAL_PASSTHROUGHS = frozenset(
        {"close", "cursor", "duplicate", "interrupt", "query_progress", "get_table_names", "extract_statements",
         "array_type", "decimal_type", "dtype", "enum_type", "list_type", "map_type", "row_type", "sqltype",
         "string_type", "struct_type", "type", "union_type", "tf", "torch"}
        | _BufferedResult._SERVED
    )

    def _current_live_result(self):
        ref = self.__dict__.get("_live_result")
        return None if ref is None else ref()

    def _wrap_write_capable(self, name, attr):
        def wrapper(*args, **kwargs):
            return self._wrapped_locked(name, attr, *args, **kwargs)

        wrapper.__name__ = name
        return wrapper

    def _wrapped_locked(self, name, attr, *args, **kwargs):
        if len(args) > 0:
            args = (_statement_as_text(args[0]), *args[1:])
        with self._lock:
            self._shield_unread_results()
            stmt = args[0] if args and isinstance(args[0], str) else ""
            effect = statement_effect(stmt) if stmt else READ_ONLY
            self._refuse_scope_changes(effect)
            # The statement runs now, or its relation reads when it is run: either way after the defines before it.
            self._settle_before(stmt, effect)
            refuse_widening_after_rewrites(self, stmt, effect)
            self._note_if_aborted_before_commit(effect)
            is_write = effect.changes_data
            if is_write and name in ("executemany", "execute_many") and len(args) >= 2:
                try:
                    target = self._fivm_returning_target(stmt)
                except Exception:
                    target = None
                if (target is not None and target.captured) or may_move_valued_keys(self.__dict__.get("_model"),
                                                                                     self._con, stmt):
                    # Each parameter set runs as a statement of its own, followed as one.
                    result = None
                    for param_set in args[1]:
                        result = self.execute(stmt, param_set)
                    return result
            moved = release_before_users_write(self.__dict__.get("_model"), self._con, effect, stmt or None,
                                               None if name in ("executemany", "execute_many") else
                                               kwargs.get("params"))
            follow_up = self._membership_follow_up(effect, stmt or None, moved)
            try:
                result = attr(*args, **kwargs)
                if follow_up is not None and result is self._con:
                    result = _BufferedResult.read(self, result)  # the follow-up's statements run next
            except Exception:
                if follow_up is not None:
                    follow_up.abandon()
                if moved is not None:
                    moved.forget()
                self._after_failed_transaction_statement(effect)
                # Each statement of a script, and each parameter set of executemany, commits on its own.
                several_runs = name in ("executemany", "execute_many") and _holds_several(args[1:2])
                self._after_part_of_a_script(effect, effect.statements > 1 or several_runs)
                raise
            self._finish_write(moved, follow_up, effect)
            if not stmt:
                self._after_membership_follow_up(follow_up)
                return followed(result, self)
            own_failures = self._own_failure_mark()
            with self._unread_result_kept(result) as unread:
                try:
                    self._track_column_schema(stmt)
                except Exception:
                    pass  # the column cache is only a shortcut; an untracked change is read again from the catalog
                self._after_table_shapes_changed(effect)
                try:
                    if _FIVM_VIEW_REGISTRATION_RE.search(stmt):
                        self._invalidate_fivm_view_memo()
                except Exception:
                    pass  # the view memo is only a shortcut; the caller's statement already succeeded
                self._after_transaction_statement(effect)
                if is_write:
                    self._after_external_write(stmt, args, effect)
                self._after_membership_follow_up(follow_up)
                self._raise_if_step_aborted("Keeping the incremental views in step with this statement",
                                            self._own_failures_since(own_failures))
            return followed(unread.result(), self)

    def _membership_follow_up(self, effect, text, moved):
        """The follow-up that keeps subtypes' entities their parents' after the write of `effect` (`text`), begun:
        its transaction is open when the caller has none. None when the write needs none. A script that holds
        transaction statements and needs one is refused before it runs."""
        from .subtype_membership import refuse_script_with_transactions

        follow_up = membership_follow_up(self.__dict__.get("_model"), self._con, effect, text)
        if follow_up is None:
            return None
        try:
            if len(effect.transactions) > 0:
                refuse_script_with_transactions(follow_up)
            follow_up.begin(self._lock.in_transaction())
        except BaseException:
            if moved is not None:
                moved.forget()
            raise
        return follow_up

    def _finish_write(self, moved, follow_up, effect):
        """After the caller's write succeeded: move the rule-written values with the keys it moved, and keep the
        subtypes' entities their parents', all in the write's unit. When the follow-up fails, the write fails with
        it (its own transaction rolled back, or the caller's aborted)."""
        try:
            if moved is not None:
                moved()
        except BaseException:
            if follow_up is not None:
                follow_up.abandon()
            raise
        if follow_up is None:
            return
        try:
            follow_up.finish()
        except Exception:
            self._invalidate_column_cache()
            self._invalidate_fivm_view_memo()
            self._after_failed_transaction_statement(effect)
            raise

    def _after_membership_follow_up(self, follow_up):
        """The tables the follow-up wrote besides the caller's are followed as any write of theirs."""
        if follow_up is None or len(follow_up.written) == 0:
            return
        from .statement_effects import StatementEffect

        self._note_data_change(StatementEffect(True, follow_up.written, (), kinds=("DELETE",),
                                               rewritten=follow_up.written), False)

    def _refuse_scope_changes(self, effect):
        """Refuse, before it runs, a text that would move the connection's name scope away from the model's tables,
        or make one of their names stand for another table or view."""
        if len(effect.scope_changes) > 0:
            from .write_targets import refuse_scope_changes

            refuse_scope_changes(self, effect.scope_changes)
        if len(effect.shadowing) > 0:
            from .write_targets import refuse_hiding_model_tables

            refuse_hiding_model_tables(self, effect.shadowing)

    def refuse_hiding(self, name, call):
        """Refuse `call` (a registration or a view of a relation, as written) when it would give `name`, a name of
        the model's tables, to another object on this connection."""
        from .write_targets import refuse_hiding_name

        refuse_hiding_name(self, name, call)

    def _after_part_of_a_script(self, effect, partly_run):
        """After a failed text: when statements of it before the failing one may have committed (`partly_run`), what
        they changed is marked as any write's, so that rules and views follow it. The caller's error propagates."""
        if not partly_run or not effect.changes_data:
            return
        try:
            self._note_data_change(effect, False)
        except Exception:
            pass  # the caller's own error is the one to report; the next write marks the rules due again

    def _after_external_write(self, stmt, args, effect):
        try:
            params = args[1] if len(args) >= 2 and isinstance(args[1], (list, tuple)) else ()
            self._fivm_intercept(stmt.strip(), params, report_unread_rows=True)
        except Exception:
            pass  # view upkeep is optional (each view records and warns of its own failure); the write succeeded
        self._note_data_change(effect, False)

    def _execute_read(self, query, *args, **kwargs):
        """The query road's read of a compiled query: one statement that writes nothing, so no write upkeep follows
        it. The caller holds the lock."""
        self._shield_unread_results()
        self._settle_rules()
        self._flush_pending_registrations()
        if type(query) is CompiledRead and "RECURSIVE" in query.upper():
            from .recursion_threads import one_thread_inside_transaction

            with one_thread_inside_transaction(self):
                return self._con.execute(query, *args, **kwargs)
        return self._con.execute(query, *args, **kwargs)

    def execute(self, query, *args, **kwargs):
        """Run one statement (or a split script) with rule settling, flush and write upkeep."""
        query = _statement_as_text(query)
        with self._lock:
            if "_threads_to_restore" in self.__dict__:
                from .recursion_threads import restore_threads_if_due

                restore_threads_if_due(self)
            if type(query) is CompiledRead:
                return self._execute_read(query, *args, **kwargs)
            text = str(query)
            if (text.startswith(_ENGINE_SCAN_PREFIX) and text.endswith('"')
                    and '"' not in text[len(_ENGINE_SCAN_PREFIX):-1]):
                return self._execute_read(query, *args, **kwargs)
            model = self.__dict__.get("_model")
            if model is not None and "vesk_evaluate_datalog_rules" in text:
                answered = self._answer_evaluation_call(text, args, kwargs)
                if answered is not None:
                    return answered
            reads_only = only_reads(text)
            effect = READ_ONLY if reads_only else statement_effect(text)
            if not reads_only:
                self._refuse_scope_changes(effect)
                note_write(self.__dict__.get("_model"))
            self._shield_unread_results()
            catalog_neutral = self.__dict__.pop("_suppress_registration_flush", False)
            self._settle_before(text, effect)
            refuse_widening_after_rewrites(self, text, effect)
            self._note_if_aborted_before_commit(effect)
            text = str(query)
            if not catalog_neutral and not _is_schema_only_ddl(text):
                self._flush_pending_registrations()

            parts = None
            if not args and not kwargs and ";" in text and _WRITE_WORD_RE.search(text) is not None:
                # Only a text with a semicolon holds several statements, and only one that writes can need
                # splitting.
                parts = self._statement_parts(text)
            if parts is not None and len(parts) >= 2 and (self._fivm_any_statement_is_intercepted(parts) or any(
                    may_move_valued_keys(model, self._con, part) for part in parts)
                    or membership_follow_up(model, self._con, effect, text) is not None):
                last = None
                for part in parts:
                    if catalog_neutral:
                        self.__dict__["_suppress_registration_flush"] = True
                    last = self.execute(part)
                return last

            moved = release_before_users_write(model, self._con, effect, text,
                                               args[0] if len(args) > 0 else kwargs.get("parameters"))
            try:
                target = self._fivm_returning_target(text)
            except Exception:
                target = None
            fivm_old_rows = []
            old_rowids = None
            own_failures = self._own_failure_mark()
            if target is not None and target.op == 0 and target.captured:
                stmt = _strip_leading_ctes(_without_trailing_terminators(text))
                matching = self._fivm_rows_matching_update(stmt, target.table, args, target.qualifier, target.alias,
                                                           with_rowid=True)
                if matching is None:
                    self._raise_if_step_aborted("Reading the rows this UPDATE changes, for the incremental views",
                                                self._own_failures_since(own_failures))
                    target = None
                else:
                    old_rowids = [row[0] for row in matching]
                    fivm_old_rows = [tuple(row[1:]) for row in matching]
            intercepted = target is not None and target.captured
            edge_capture = target is not None and target.op == 1 and self._edge_insert_select_match(text) is not None

            follow_up = self._membership_follow_up(effect, text, moved)
            fivm_rows = None
            try:
                if old_rowids is not None:
                    # Not UPDATE ... RETURNING: inside a transaction, on a keyed table, DuckDB writes the whole row
                    # from the transaction's snapshot there, undoing columns another connection committed since.
                    # The rows are read again at their rowids.
                    counted = self._con.execute(query, *args, **kwargs).fetchall()
                    res = _BufferedResult.row_count(self, counted[0][0] if len(counted) > 0 else 0)
                    fivm_rows = self._fivm_rows_at(target.table, target.qualifier, old_rowids)
                    if fivm_rows is None:
                        self._fivm_views_lost_rows(target)
                        fivm_old_rows, fivm_rows = [], []
                elif intercepted or edge_capture:
                    stmt = _without_trailing_terminators(text)
                    raw = self._con.execute(stmt + " RETURNING *", *args, **kwargs)
                    fivm_rows = raw.fetchall()
                    res = _BufferedResult.row_count(self, len(fivm_rows))
                else:
                    res = self._con.execute(query, *args, **kwargs)
                    if follow_up is not None:
                        res = _BufferedResult.read(self, res)  # the follow-up's statements run next
            except Exception:
                if follow_up is not None:
                    follow_up.abandon()
                if moved is not None:
                    moved.forget()
                self._invalidate_column_cache()
                self._invalidate_fivm_view_memo()
                self._after_failed_transaction_statement(effect)
                self._after_part_of_a_script(effect, effect.statements > 1)
                raise
            self._finish_write(moved, follow_up, effect)

            with self._unread_result_kept(res) as unread:
                self._after_transaction_statement(effect)
                self._after_statement(text, intercepted, effect)
                self._after_table_shapes_changed(effect)
                self._after_write(text.strip(), _params_view(args), target, fivm_old_rows, fivm_rows, edge_capture,
                                  effect)
                self._after_membership_follow_up(follow_up)
                self._raise_if_step_aborted("Keeping the incremental views in step with this statement",
                                            self._own_failures_since(own_failures))
            return unread.result()

    def _after_write(self, query_str, params, target, fivm_old_rows, fivm_rows, edge_capture, effect):
        """Dirty flags, incremental-view propagation and edge notification after a successful statement.

        Only the view propagations are optional (each fails on its own); a failure of the dirty flags or of
        the edge step would leave rules unsettled or the graph cache stale, so it propagates. The write is marked
        only after the views have it: a statement of the propagation settles rules, and a pass run before a view
        had the write would copy the view back without it. A text that names no write has none of these to do.
        """
        if target is None and not effect.changes_data and _WRITE_WORD_RE.search(query_str) is None:
            return
        try:
            if target is not None and target.captured:
                if target.op == 0:
                    self._fivm_propagate_rows(target.table, -1, fivm_old_rows, target.views, target.weighted)
                    self._fivm_propagate_rows(target.table, 1, fivm_rows, target.views, target.weighted)
                else:
                    self._fivm_propagate_rows(target.table, target.op, fivm_rows, target.views, target.weighted)
            elif target is None:
                self._fivm_intercept(query_str, params)
        except Exception:
            pass  # view upkeep is optional (each view records and warns of its own failure); the write succeeded
        try:
            if target is None or not target.captured:
                self._fivm_weighted_intercept(query_str, params)
        except Exception:
            pass  # view upkeep is optional (each view records and warns of its own failure); the write succeeded
        try:
            self._fivm_base_rule_reseed_intercept(query_str, params)
        except Exception:
            pass  # view upkeep is optional (each view records and warns of its own failure); the write succeeded
        # A write to another table of a model table's name (another schema or database) leaves every view in step.
        note_updated_columns(self.__dict__.get("_model"), query_str, effect)
        self._note_data_change(effect, target is not None and (target.captured or not target.home))
        self._edge_cache_intercept(query_str, params, fivm_rows if edge_capture else None)

    def close(self):
        """Settle the model's rules as before any statement, then close the connection.

        A `define` whose values are read from other entities is only queued, and is written when rules are next
        settled; closing without settling would lose those rows. When a queued define cannot be written, raises
        `ValueError` and leaves the connection open, so nothing queued is lost.
        """
        with self._lock:
            self._settle_rules()
            self._raise_if_defines_still_queued()
            closed = self._con.close()
            model = self.__dict__.get("_model")
            if model is not None:
                from .sibling_models import leave_database

                leave_database(model)  # everything it accepted is written; later writes of others are theirs
            return closed

    def _raise_if_defines_still_queued(self):
        model = self.__dict__.get("_model")
        queued = getattr(model, "_pending_rules", None) if model is not None else None
        if not queued:
            return
        count = len(queued)
        try:
            # Not held back by a deferred-evaluation block, nor by a failed rule evaluation before it.
            model.flush_pending_rules()
        except duckdb.InterruptException:
            raise
        except Exception as exc:
            raise ValueError(
                f"The connection of model {getattr(model, 'name', None)!r} was not closed: {count} queued define(s) "
                f"could not be written ({exc}). Fix what they read, or drop the failing ones with "
                "model.flush_pending_rules('skip'), then close again."
            ) from exc

    def _settle_before(self, text, effect):
        """Write the held defines, and settle the rules, before the caller's statement `text` (of `effect`) runs."""
        note_statement(self.__dict__.get("_model"), effect)
        if self._known_transaction_state() == ABORTED:
            return  # nothing lands in an aborted transaction: what is queued waits for its end, or goes with it
        if not settles_before_declarations(self):
            return  # a member's storage is made inside the caller's transaction: the rules settle after it
        if self._lock.in_transaction() and reads_no_table(text, effect):
            # A failed evaluation would abort the caller's transaction (its COMMIT then rolls back without a
            # word): the rules settle before the next statement that may read what they derive.
            self._write_queued_defines_of(self.__dict__.get("_model"))
        elif self._own_write_reading_no_derived_data(text, effect):
            pass  # the rules, due again, settle before whatever reads what they derive
        else:
            self._settle_rules()

    def _own_write_reading_no_derived_data(self, text, effect):
        """Whether `text`, a write on the model's own connection, needs no rule settled before it (a cursor's
        statements settle as before: their connection reads another transaction)."""
        model = self.__dict__.get("_model")
        if model is None or model.con is not self:
            return False
        return reads_no_derived_data(model, self._con, text, effect)

    def settle_before_relation(self):
        """Settle the rules before a relation of this connection is made, run, read or written: a relation reads
        the tables when it runs, which may be long after it was made, so it finds the defines held until then."""
        with self._lock:
            self._settle_rules()

    def _settle_rules(self):
        """Bring rule-derived data up to date for the statement that follows.

        The statement is the caller's own, whatever a rule did: a pending define that cannot be written is held and
        warned of by the settle (queries that read what it writes refuse), and a failing rule evaluation is warned
        of here, the statement running on the data as they are (a query that reads what the failure leaves out of
        date is refused by the query road, which warns of it itself).
        """
        model = self.__dict__.get("_model")
        if model is None or getattr(model, "_evaluating_datalog", False):
            return
        if self._known_transaction_state() == ABORTED:
            return  # nothing runs in an aborted transaction: the caller's statement is refused in DuckDB's words
        if getattr(model, "_deferring_evaluation", False) and model.__dict__.get("_in_deferred_block", False):
            self._write_queued_defines(model)
            return
        flush_and_evaluate = getattr(model, "flush_and_evaluate", None)
        if flush_and_evaluate is None:
            return
        from .model_requirements import RulesNotEvaluated, is_answering_query, settling_automatically

        try:
            with settling_automatically():
                flush_and_evaluate()
        except duckdb.InterruptException:
            raise  # an interrupt ends the user's call; the statement does not run
        except Exception as exc:
            self._raise_if_step_aborted("Settling the rules before this statement", [exc])
            if isinstance(exc, RulesNotEvaluated) and is_answering_query():
                return  # the query being answered refuses or warns of it itself
            from .held_rules import warn_user

            warn_user(f"Rules could not be settled before this statement, which runs on the data as they are: {exc}")

    def _raise_if_step_aborted(self, step, errors):
        """After a step of the library failed with `errors` inside the caller's transaction: when the failure aborted
        it, the caller is told now, by an error on the statement, instead of a COMMIT that would store nothing."""
        if len(errors) == 0 or not self._lock.in_transaction():
            return
        from .transaction_state import (ABORTED, aborted_transaction_error, probed_transaction_state,
                                        refuses_aborted_transaction)

        if probed_transaction_state(self) != ABORTED:
            return
        # Once a statement aborts a transaction, DuckDB refuses every later one in the same words: the culprit is
        # the last failure that is not such a refusal (none: the step found it aborted by one it did not see).
        culprit = next((error for error in reversed(errors) if not refuses_aborted_transaction(error)), None)
        self.__dict__["_transaction_aborted"] = True
        if culprit is None:
            raise duckdb.TransactionException(
                f"vesk: the open transaction had been aborted by an earlier failure, which {step[0].lower()}{step[1:]} "
                "found: roll it back (a COMMIT would store none of its writes).") from errors[-1]
        self.__dict__["_transaction_aborted_by"] = f"{step} failed: {type(culprit).__name__}: {culprit}"
        raise aborted_transaction_error(step, culprit) from culprit

    def _own_failures_since(self, mark):
        """The failures of the proxy's own statements since `mark` (a count `_own_failure_mark` gave), forgotten."""
        failures = self.__dict__.get("_own_failures", [])
        since = failures[mark:]
        del failures[mark:]
        return since

    def _own_failure_mark(self):
        return len(self.__dict__.setdefault("_own_failures", []))

    def _write_queued_defines_of(self, model):
        if model is not None and not getattr(model, "_evaluating_datalog", False):
            self._write_queued_defines(model)

    @staticmethod
    def _write_queued_defines(model):
        """Inside a deferred block the rules settle when it ends, but the defines queued before this statement are
        written before it runs: writes take effect in the order they are made."""
        if not getattr(model, "_pending_rules", None):
            return
        from .model_requirements import settling_automatically
        from .model_rules import flush_pending_rules

        with settling_automatically():
            flush_pending_rules(model, automatic=True)
        if getattr(model, "datalog_rules", None):
            model.datalog_dirty = True

    def _statement_parts(self, text):
        try:
            return [statement.query for statement in self._con.extract_statements(text)]
        except Exception:
            return None

    def _after_statement(self, text, intercepted, effect):
        """Upkeep after a successful statement; each step is optional and fails on its own."""
        try:
            if _FIVM_VIEW_REGISTRATION_RE.search(text):
                self._invalidate_fivm_view_memo()
        except Exception:
            pass  # the view memo is only a shortcut; the statement already succeeded
        try:
            internal = self.__dict__.pop("_vesk_internal_catalog_clear", False)
            if internal is not True and _first_match_outside_literals(_VESK_CLEAR_CATALOG_RE, text):
                from .compiler.catalog_sync import invalidate_sync_epoch

                invalidate_sync_epoch()
        except Exception:
            pass  # the statement already succeeded; models check the catalog again at their next compile
        try:
            self._warn_if_fivm_view_created_over_populated_tables(text)
        except Exception:
            pass  # the warning is advice only; the statement already succeeded
        try:
            self._warn_if_fivm_write_was_not_intercepted(text, intercepted, effect)
        except Exception:
            pass  # the warning is advice only; the statement already succeeded
        try:
            self._track_column_schema(text)
        except Exception:
            pass  # the column cache is only a shortcut; an untracked change is read again from the catalog

    # -- keeping a caller's unread result alive -------------------------------------------------

    def _unread_result_kept(self, result):
        return _UnreadResultGuard(self, result)

    def _shield_unread_results(self):
        """Buffer the result a caller may still read before another statement replaces it."""
        ref = self.__dict__.pop("_live_result", None)
        live = None if ref is None else ref()
        if live is not None:
            live.buffer()

    def _run_own(self, sql, params=None):
        """Run one of the proxy's own bookkeeping statements on the wrapped connection; a failure is noted, so that
        one that aborted the caller's transaction is told on the caller's statement (see `_own_failures_since`)."""
        self._shield_unread_results()
        try:
            if params is None:
                return self._con.execute(sql)
            return self._con.execute(sql, params)
        except Exception as exc:
            if self._lock.in_transaction():
                self.__dict__.setdefault("_own_failures", []).append(exc)
            raise

    # -- registration flush and column cache ----------------------------------------------------

    def execute_catalog_neutral(self, query, *args, **kwargs):
        """`execute` without the registration flush, for statements that cannot read the catalog."""
        with self._lock:
            self._suppress_registration_flush = True
            return self.execute(query, *args, **kwargs)

    def _flush_pending_registrations(self):
        model = self.__dict__.get("_model")
        if model is None:
            return
        model_state = getattr(model, "__dict__", {})
        batch = model_state.get("_pending_catalog_batch")
        if not batch:
            return
        from .catalog_batch import CHECKED_ON_COMMITTED_DATA
        from .registration_flush import flush_registrations
        from .transaction_state import OPEN

        state = self._known_transaction_state()
        if state == OPEN and batch.holds_only(CHECKED_ON_COMMITTED_DATA):
            return  # foreign keys wait for the transaction's end
        model_state.pop("_pending_catalog_batch", None)
        try:
            flush_registrations(self, model, batch, state)
        except (duckdb.InterruptException, duckdb.TransactionException):
            raise  # an interrupt, or a registration that aborted the caller's transaction
        except Exception:
            pass  # a failed flush put its rows back; the caller's statement still runs

    def _known_transaction_state(self):
        """The state of this thread's transaction as the proxy followed it, asked of no statement: a transaction
        begun by a road the proxy does not follow counts as none (a failure inside it is found by asking then)."""
        from .transaction_state import ABORTED, NO_TRANSACTION, OPEN

        if not self._lock.in_transaction():
            return NO_TRANSACTION
        return ABORTED if self.__dict__.get("_transaction_aborted", False) else OPEN

    def _invalidate_column_cache(self):
        try:
            from .column_cache import invalidate_all

            invalidate_all(self)
        except Exception:
            pass  # the column cache is only a shortcut; the write that asked for this already succeeded

    def _track_column_schema(self, query_str):
        from .column_cache import invalidate, invalidate_all, note_column_added

        for piece in _split_statements(query_str):
            if not piece.strip():
                continue
            m = _ALTER_ADD_COLUMN_RE.match(piece)
            if m is not None:
                note_column_added(self, m.group(1) or m.group(2), m.group(3) or m.group(4))
                continue
            m = _DDL_TABLE_RE.match(piece)
            if m is not None:
                invalidate(self, m.group(1) or m.group(2))
                continue
            if _SCHEMA_CONTEXT_RE.match(piece) or not _COLUMN_SAFE_LEADING_RE.match(piece):
                invalidate_all(self)
                return
