"""The write interception that keeps the engine's incremental views in step with a statement's writes."""

import re
import warnings
from typing import NamedTuple

from .sql_scanning import (
    _first_match_outside_literals,
    _has_top_level_from,
    _has_comment_or_returning_outside_literals,
    _matches_outside_literals,
    _split_sql_tuple,
    _split_statements,
    _split_top_level_commas,
    _split_top_level_where,
    _strip_leading_ctes,
    _unquote_sql_literal,
)
from .statement_patterns import (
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
    _OTHER_WRITE_TARGET_RE,
    _WRITE_STATEMENT_RE,
)
from .statement_effects import without_leading_comments as _without_leading_comments
from .write_targets import qualified_reference, qualifier_before, writes_home_table

# Every write shape above names its write with one of these words, so a text without any of them writes nothing the
# interception could read. Same letter-case rules as those patterns.
_WRITE_WORD_RE = re.compile(r"insert|update|delete", re.IGNORECASE)

_UNREAD_ROWS_REASON = (
    "vesk could not determine which rows this statement wrote, so the view was left unchanged. "
    "Shapes this affects include INSERT ... ON CONFLICT DO UPDATE, INSERT OR REPLACE, UPDATE ... FROM, "
    "and several statements passed to one execute() together with parameters. Write them as separate "
    "plain INSERT/UPDATE/DELETE statements, or re-seed the view with veldra_duckdb.fivm.fivm_bulk_load"
)
_NO_PAYLOAD_REASON = (
    "this view uses a non-Boolean semiring, and a plain INSERT/UPDATE/DELETE carries no payload for one "
    "-- no count, weight or lineage -- so vesk cannot maintain it automatically and left it unchanged. "
    "Call vesk_fivm_propagate with the payload value, or re-seed the view with "
    "veldra_duckdb.fivm.fivm_bulk_load(con, view, table, payload_column=...)"
)
_MAX_RECORDED_FAILURES = 100
# How many tables' view look-ups a memo keeps before it starts afresh (a model has far fewer tables of its own).
_VIEW_MEMO_TABLES = 256


def _quote_identifier(name):
    from .loader_helpers import quote_identifier

    return quote_identifier(name)


class ReturningTarget(NamedTuple):
    """A write whose rows the proxy may capture with RETURNING, and the Boolean views over its table.

    A write to another table of the same name as one of the model's (in another schema or database) is a target
    with no views: nothing the model derives reads it.
    """

    table: str
    op: int  # 1 insert, -1 delete, 0 update
    views: list
    qualifier: str | None  # the schema, or database and schema, written before the table's name; None for none
    alias: str | None
    weighted: list = []  # the weighted bridge's records of views over the table
    home: bool = True  # whether the table is the model's own (the one of that name its rules and views read)

    @property
    def captured(self):
        """Whether the statement's rows are read back for the views."""
        return bool(self.views) or bool(self.weighted)


class _ViewInterception:
    """The connection proxy's incremental-view upkeep, mixed into ConnectionProxy.

    Relies on the proxy's `_run_own` and on the model it keeps in `__dict__["_model"]`.
    """

    # -- row capture by RETURNING ---------------------------------------------------------------

    def _fivm_returning_target(self, query_str):
        if _WRITE_WORD_RE.search(query_str) is None:
            return None
        if _has_comment_or_returning_outside_literals(query_str):
            return None
        pieces = _split_statements(query_str)
        if any(piece.strip() for piece in pieces[1:]):
            return None
        stmt = _strip_leading_ctes(query_str)
        m = _FIVM_RETURNING_TARGET_RE.match(stmt)
        if m is not None:
            if _FIVM_UPSERT_DO_UPDATE_RE.search(stmt):
                return None
            op_type = 1 if m.group(1) is not None else -1
            return self._returning_target(m.group(3), op_type, qualifier_before(stmt, 0, m.start(3)), None)
        m = _FIVM_UPDATE_TARGET_RE.match(stmt)
        if m is None:
            return None
        alias = m.group(3) if m.group(3) else m.group(4)
        return self._returning_target(m.group(2), 0, qualifier_before(stmt, 0, m.start(2)), alias)

    def _returning_target(self, table, op_type, qualifier, alias):
        if not writes_home_table(self, qualifier, table):
            return ReturningTarget(table, op_type, [], qualifier, alias, [], False)
        return ReturningTarget(table, op_type, self._fivm_boolean_views_for(table), qualifier, alias,
                               self._fivm_weighted_entries_for(table))

    def _fivm_any_statement_is_intercepted(self, parts):
        for part in parts:
            try:
                target = self._fivm_returning_target(part)
            except Exception:
                continue
            if target is not None and target.captured:
                return True
        return False

    def _fivm_rows_matching_update(self, stmt, tbl, args, qualifier=None, alias=None, with_rowid=False):
        """The rows `stmt` (an UPDATE of `tbl`) will write, as they are now (each led by its rowid with
        `with_rowid`), or None when they cannot be told from its text."""
        before, predicate, placeholders = _split_top_level_where(stmt)
        if before is None:
            return None
        if _has_top_level_from(before):
            return None  # UPDATE ... FROM: the rows it writes depend on the other tables too
        params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args
        ref = qualified_reference(qualifier, tbl)
        if alias:
            ref += " AS " + _quote_identifier(alias)
        sql = ("SELECT rowid, * FROM " if with_rowid else "SELECT * FROM ") + ref
        query_params = None
        if predicate is not None:
            sql += " WHERE " + predicate
            if params:
                if len(params) < placeholders:
                    return None
                query_params = list(params[placeholders:])
        try:
            return self._run_own(sql, query_params).fetchall()
        except Exception:
            return None

    def _fivm_rows_at(self, tbl, qualifier, rowids):
        """The rows of `tbl` at `rowids`, after an UPDATE, or None when some of them moved: an UPDATE of a keyed
        column writes its rows anew, elsewhere."""
        try:
            rows = self._run_own("SELECT * FROM " + qualified_reference(qualifier, tbl) +
                                 " WHERE rowid IN (SELECT unnest(CAST(? AS BIGINT[])))", [list(rowids)]).fetchall()
        except Exception:
            return None
        return rows if len(rows) == len(rowids) else None

    def _fivm_views_lost_rows(self, target):
        """After an UPDATE whose new rows could not be read back: the views over its table are built afresh (the
        kept ones) or told they are out of step (those made directly)."""
        reason = RuntimeError("the UPDATE wrote its rows anew, a keyed column changing, and they were not read back")
        for view in target.views:
            self._record_fivm_propagation_failure(view, target.table, reason)
        model = self.__dict__.get("_model")
        if model is not None:
            from .compiler.datalog_fivm_bridge import rebuild_views, views_reading

            rebuild_views(model, views_reading(model, {target.table.strip('"').lower()}))

    def _fivm_propagate_rows(self, tbl, op_type, rows, views, weighted=()):
        if not rows:
            return
        columns = self._fivm_table_columns(tbl)
        if columns is None:
            return
        if any(len(row) != len(columns) for row in rows):
            self._fivm_rows_of_another_shape(tbl)
            return
        texts = [[None if value is None else str(value) for value in row] for row in rows]
        if views:
            self._fivm_propagate_boolean(tbl, op_type, texts, views)
        if weighted:
            self._fivm_propagate_weighted(tbl, op_type, texts, columns, weighted)

    def _fivm_rows_of_another_shape(self, table_name):
        """The written rows do not have the columns the table was last read with (a cursor or a script that failed
        part-way changed them): the columns are read again next time, and the views over the table are built afresh
        at the next evaluation instead of taking rows they cannot place."""
        from .column_cache import invalidate
        from .compiler.datalog_fivm_bridge import rebuild_views, views_reading

        model = self.__dict__.get("_model")
        invalidate(model, table_name)
        rebuild_views(model, views_reading(model, frozenset({str(table_name).lower()})))

    def _fivm_weighted_entries_for(self, table_name):
        model = self.__dict__.get("_model")
        meta = getattr(model, "_fivm_weighted_bridge_meta", None) if model is not None else None
        return list(meta.get(str(table_name).lower(), ())) if meta else []

    # -- Boolean interception from statement text -----------------------------------------------

    def _fivm_intercept(self, query_str, params, report_unread_rows=False):
        """Propagate the row a plain write pins down in its text to the table's Boolean views."""
        if _WRITE_WORD_RE.search(query_str) is None:
            return
        m = _first_match_outside_literals(_FIVM_INSERT_PATTERN, query_str)
        if m is not None:
            row = self._fivm_insert_values_row(m, params)
            if row is not None:
                table, values, _columns = row
                self._fivm_propagate_boolean(table, 1, [values], self._fivm_boolean_views_for(table))
            return
        m = _first_match_outside_literals(_FIVM_INSERT_SELECT_PATTERN, query_str)
        if m is not None:
            # Re-running the SELECT would execute caller text; the rows stay unknown here.
            if report_unread_rows:
                table = m.group(1)
                for view in self._fivm_boolean_views_for(table):
                    self._record_fivm_propagation_failure(view, table, RuntimeError(_UNREAD_ROWS_REASON))
            return
        m = _first_match_outside_literals(_FIVM_DELETE_PATTERN, query_str)
        if m is not None:
            table = m.group(1)
            values = self._fivm_row_from_equalities(table, None, m.group(2), params)
            if values is not None:
                self._fivm_propagate_boolean(table, -1, [values], self._fivm_boolean_views_for(table))
            return
        m = _first_match_outside_literals(_FIVM_UPDATE_PATTERN, query_str)
        if m is not None:
            table = m.group(1)
            values = self._fivm_row_from_equalities(table, m.group(2), m.group(3), params)
            if values is not None:
                self._fivm_propagate_boolean(table, 1, [values], self._fivm_boolean_views_for(table))

    def _fivm_insert_values_row(self, m, params):
        """(table, row in column order, table columns) of an INSERT ... VALUES match, or None."""
        table, column_list = m.group(1), m.group(2)
        items = _split_sql_tuple(m.group(3))
        if items is None:
            return None
        values = _resolve_placeholders([_unquote_sql_literal(item) for item in items], params)
        columns = self._fivm_table_columns(table)
        if columns is None:
            return None
        lowered = [column.lower() for column in columns]
        if column_list:
            names = [name.strip().strip('"').lower() for name in column_list.split(",")]
            if len(names) != len(values) or set(names) != set(lowered):
                return None
            by_name = dict(zip(names, values))
            return table, [by_name[column] for column in lowered], columns
        if len(values) != len(columns):
            return None
        return table, values, columns

    def _fivm_row_from_equalities(self, table, set_list, where, params):
        """The whole row that SET and WHERE equalities fix, in column order, or None."""
        next_idx = 0
        assigned = {}
        if set_list is not None:
            parsed = self._fivm_parse_equalities(_split_top_level_commas(set_list), params, 0)
            if parsed is None:
                return None
            assigned, next_idx = parsed
        parsed = self._fivm_parse_equalities(_FIVM_AND_SPLIT.split(where), params, next_idx)
        if parsed is None:
            return None
        row = dict(parsed[0])
        row.update(assigned)
        columns = self._fivm_table_columns(table)
        if columns is None:
            return None
        lowered = [column.lower() for column in columns]
        if set(lowered) != set(row):
            return None
        return [row[column] for column in lowered]

    # -- weighted interception ------------------------------------------------------------------

    def _fivm_weighted_intercept(self, query_str, params):
        model = self.__dict__.get("_model")
        meta = getattr(model, "_fivm_weighted_bridge_meta", None) if model is not None else None
        if not meta:
            return
        m = _first_match_outside_literals(_FIVM_INSERT_PATTERN, query_str)
        if m is not None:
            entries = meta.get(m.group(1).lower())
            if not entries:
                return
            row = self._fivm_insert_values_row(m, params)
            if row is not None:
                table, values, columns = row
                self._fivm_propagate_weighted(table, 1, [values], columns, entries)
            return
        m = _first_match_outside_literals(_FIVM_DELETE_PATTERN, query_str)
        if m is not None:
            set_list, where, op_type = None, m.group(2), -1
        else:
            m = _first_match_outside_literals(_FIVM_UPDATE_PATTERN, query_str)
            if m is None:
                return
            set_list, where, op_type = m.group(2), m.group(3), 1
        table = m.group(1)
        entries = meta.get(table.lower())
        if not entries:
            return
        values = self._fivm_row_from_equalities(table, set_list, where, params)
        if values is not None:
            self._fivm_propagate_weighted(table, op_type, [values], self._fivm_table_columns(table), entries)

    def _fivm_propagate_weighted(self, table_name, op_type, rows, table_cols, views):
        """Give each weighted view over the table the written rows (value texts), in one statement a view: a row
        carries its weight column's value as its payload, or the step the view's rule computes from it."""
        lowered = [column.lower() for column in table_cols]
        for entry in views:
            weight_col = entry["weight_col"].lower()
            if weight_col not in lowered or self._fivm_view_awaits_rebuild(entry["fivm_name"]):
                continue
            weight = f"vesk_row[{lowered.index(weight_col) + 1}]"
            payload_sql = entry.get("payload_sql")
            rows_sql = "unnest(CAST(? AS VARCHAR[][])) AS t(vesk_row)"
            if payload_sql is None:
                payloads = f"SELECT vesk_row, {weight} AS vesk_payload FROM {rows_sql}"
            else:
                column = _quote_identifier(entry["weight_col"])
                payloads = (f"SELECT vesk_row, CAST({payload_sql} AS VARCHAR) AS vesk_payload "
                            f"FROM (SELECT vesk_row, CAST({weight} AS DOUBLE) AS {column} FROM {rows_sql})")
            # A row without a weight contributes nothing, so it is neither added nor removed.
            try:
                applied = self._run_on_views(
                    "SELECT vesk_row, vesk_payload, vesk_fivm_propagate(?, ?, ?, vesk_row, vesk_payload, false) "
                    f"FROM ({payloads}) AS w WHERE {weight} IS NOT NULL",
                    [entry["fivm_name"], table_name, op_type, rows],
                )
            except Exception as exc:
                self._record_fivm_propagation_failure(entry["fivm_name"], table_name, exc)
                continue
            for values, payload, _ in applied:
                self._fivm_journal_write(entry["fivm_name"], table_name, op_type, values, payload,
                                         (entry["weight_col"], payload_sql))

    # -- base-rule reseed -----------------------------------------------------------------------

    def _fivm_base_rule_reseed_intercept(self, query_str, params):
        model = self.__dict__.get("_model")
        meta = getattr(model, "_fivm_base_rule_reseed_meta", None) if model is not None else None
        if not meta:
            return
        m = _first_match_outside_literals(_FIVM_INSERT_PATTERN, query_str)
        if m is None:
            return
        table = m.group(1)
        entries = meta.get(table.lower())
        if not entries:
            return
        items = _split_sql_tuple(m.group(3))
        if items is None:
            return
        values = _resolve_placeholders([_unquote_sql_literal(item) for item in items], params)
        if m.group(2) is not None:
            names = [name.strip().strip('"') for name in m.group(2).split(",")]
        else:
            names = self._fivm_table_columns(table)
            if names is None:
                return
        if len(names) != len(values):
            return
        col_to_val = {name.lower(): value for name, value in zip(names, values)}
        for entry in entries:
            key = entry["pk_col"].lower()
            if key not in col_to_val or col_to_val[key] != str(entry["filter_literal"]):
                continue
            if self._fivm_view_awaits_rebuild(entry["fivm_name"]):
                continue
            try:
                self._run_on_views(
                    "SELECT vesk_fivm_propagate(?, ?, 1, ?, ?)",
                    [entry["fivm_name"], entry["fivm_name"], [col_to_val[key]], str(entry["payload"])],
                )
            except Exception:
                continue
            self._fivm_journal_write(entry["fivm_name"], entry["fivm_name"], 1, [col_to_val[key]],
                                     str(entry["payload"]), None)

    def _fivm_parse_equalities(self, conjuncts, params, start_idx):
        """({column: value text}, next parameter index) of "col = value" fragments, or None."""
        col_to_val = {}
        idx = start_idx
        for fragment in conjuncts:
            m = _FIVM_EQUALITY_PATTERN.match(fragment)
            if m is None:
                return None
            value = _unquote_sql_literal(m.group(2))
            if value == "?":
                if idx >= len(params):
                    return None
                value = str(params[idx])
                idx += 1
            col_to_val[m.group(1).lower()] = value
        return col_to_val, idx

    # -- incremental-view lookup ----------------------------------------------------------------

    def _fivm_table_columns(self, table_name):
        model = self.__dict__.get("_model")
        if model is None:
            return None
        from .column_cache import get_columns

        # Read past rule settling: this runs in the middle of a write's upkeep, inside the writer's transaction when
        # one is open, where an evaluation would run before the views have the write, and its failure would abort
        # that transaction.
        return get_columns(model, table_name, run=self._run_own)

    def views_read(self, table_name):
        """Whether incremental views read `table_name`: a write to it must be one whose rows can be read."""
        return len(self._fivm_all_views_for(table_name)) > 0 or len(self._fivm_weighted_entries_for(table_name)) > 0

    def _fivm_boolean_views_for(self, table_name):
        return self._fivm_views_for(table_name, "vesk_fivm_boolean_views_for_table", "_fivm_views_memo")

    def _fivm_all_views_for(self, table_name):
        return self._fivm_views_for(table_name, "vesk_fivm_views_for_table", "_fivm_all_views_memo")

    def _view_memo(self, memo_key):
        """The memo of view look-ups under `memo_key`, started afresh once it holds many tables: the names of the
        short-lived tables each rule evaluation writes would otherwise pile up in it for good."""
        memo = self.__dict__.get(memo_key)
        if memo is None or len(memo) >= _VIEW_MEMO_TABLES:
            memo = {}
            self.__dict__[memo_key] = memo
        return memo

    def _fivm_views_for(self, table_name, function_name, memo_key):
        memo = self._view_memo(memo_key)
        key = table_name.lower()
        if key in memo:
            return memo[key]
        try:
            row = self._run_own("SELECT " + function_name + "(?)", [table_name]).fetchone()
        except Exception:
            return []
        views = list(row[0]) if row is not None and row[0] else []
        memo[key] = views
        return views

    def prefetch_view_lookups(self, table_names):
        """Look up, in one statement, the incremental views of each table a coming run of writes will touch: the
        lookups each write would make one by one then find their answers kept. The caller holds the lock."""
        boolean_memo = self._view_memo("_fivm_views_memo")
        all_memo = self._view_memo("_fivm_all_views_memo")
        wanted = [name for name in dict.fromkeys(table_names)
                  if name.lower() not in boolean_memo or name.lower() not in all_memo]
        if len(wanted) == 0:
            return
        try:
            rows = self._run_own(
                "SELECT t, vesk_fivm_boolean_views_for_table(t), vesk_fivm_views_for_table(t) FROM (VALUES "
                + ", ".join(["(?)"] * len(wanted)) + ") AS names(t)", wanted).fetchall()
        except Exception:
            return  # each write looks its tables up again by itself
        for name, boolean_views, all_views in rows:
            boolean_memo.setdefault(name.lower(), list(boolean_views) if boolean_views else [])
            all_memo.setdefault(name.lower(), list(all_views) if all_views else [])

    def _run_on_views(self, sql, params):
        """The rows of `sql`, a statement that changes only the engine's incremental views (it reads and writes no
        table), run on a cursor of its own. The views belong to the database, so the change reaches them all the
        same; and a view refusing it (a row of another shape than its table had when it was built, a payload that is
        no number) fails that statement alone. On the connection, the refusal would abort the transaction open
        there, whose COMMIT DuckDB then ends by rolling back every write of it without a word."""
        cursor = self._con.cursor()
        try:
            return cursor.execute(sql, params).fetchall()
        finally:
            cursor.close()

    def _invalidate_fivm_view_memo(self):
        self.__dict__.pop("_fivm_views_memo", None)
        self.__dict__.pop("_fivm_all_views_memo", None)

    # -- propagation failures and warnings ------------------------------------------------------

    def _record_fivm_propagation_failure(self, view_name, table_name, exc):
        model = self.__dict__.get("_model")
        if model is not None and _kept_view(model, view_name):
            # The bridge builds its views afresh from their tables at the next evaluation: nothing stays wrong.
            from .compiler.datalog_fivm_bridge import rebuild_views

            rebuild_views(model, [view_name])
            return
        detail = type(exc).__name__ + ": " + str(exc)
        try:
            if model is not None:
                failures = getattr(model, "fivm_propagation_failures", None)
                if failures is None:
                    failures = []
                    model.fivm_propagation_failures = failures
                if len(failures) < _MAX_RECORDED_FAILURES:
                    failures.append({"view": view_name, "table": table_name, "error": detail})
        except Exception:
            pass  # a model that refuses attributes keeps no record; the warning below still goes out
        warned = self.__dict__.setdefault("_fivm_warned", set())
        key = (view_name, table_name, type(exc).__name__)
        if key in warned:
            return
        warned.add(key)
        warnings.warn(
            "vesk: F-IVM view " + repr(view_name) + " was not maintained for a write to " + repr(table_name)
            + " and is now out of step with it (" + detail + "). Further failures for this view/table are"
            " recorded in model.fivm_propagation_failures rather than warned again.",
            RuntimeWarning,
            stacklevel=2,
        )

    def _warn_if_fivm_write_was_not_intercepted(self, query_str, intercepted, effect):
        if not effect.changes_data:
            return
        stmt = _strip_leading_ctes(_without_leading_comments(query_str)).lstrip()
        if _WRITE_STATEMENT_RE.match(stmt):
            targets = _FIVM_ANY_WRITE_TARGET_RE
        else:
            targets, intercepted = _OTHER_WRITE_TARGET_RE, False  # no rows of these writes are ever read
        tables = []
        for m in _matches_outside_literals(targets, query_str):
            group = next((g for g in (1, 2, 3) if m.group(g)), None)
            if group is None:
                continue
            table = m.group(group)
            if table not in tables and writes_home_table(self, qualifier_before(query_str, m.start(), m.start(group)),
                                                         table):
                tables.append(table)
        for table in tables:
            boolean_views = self._fivm_boolean_views_for(table)
            all_views = self._fivm_all_views_for(table)
            weighted = [entry["fivm_name"] for entry in self._fivm_weighted_entries_for(table)]
            if not intercepted:
                for view in boolean_views + weighted:
                    self._record_fivm_propagation_failure(view, table, RuntimeError(_UNREAD_ROWS_REASON))
            boolean_lowered = {str(view).lower() for view in boolean_views + weighted}
            for view in all_views:
                if str(view).lower() not in boolean_lowered:
                    self._record_fivm_propagation_failure(view, table, RuntimeError(_NO_PAYLOAD_REASON))

    def _warn_if_fivm_view_created_over_populated_tables(self, query_str):
        if not _FIVM_CREATE_VIEW_RE.search(query_str):
            return
        created = {name.lower() for name in _FIVM_CREATE_VIEW_NAME_RE.findall(query_str)}
        if not created:
            return
        listed = self._run_own(
            "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()"
        ).fetchall()
        populated = []
        for (name,) in listed:
            if name.lower() in created:
                continue
            try:
                row = self._run_own("SELECT vesk_fivm_boolean_views_for_table(?)", [name]).fetchone()
            except Exception:
                continue
            views = row[0] if row is not None else None
            if not views or not any(str(view).lower() in created for view in views):
                continue
            try:
                count = self._run_own("SELECT count(*) FROM " + _quote_identifier(name)).fetchone()[0]
            except Exception:
                continue
            if count:
                populated.append((name, count))
        if not populated:
            return
        populated.sort()
        views = sorted(created)
        warnings.warn(
            "vesk: F-IVM view(s) [" + ", ".join(repr(view) for view in views) + "]"
            " were created over base tables that already hold rows -- "
            + ", ".join(f"{name} ({count} rows)" for name, count in populated)
            + ". F-IVM is incremental, so those rows were never propagated and the view starts EMPTY rather"
            " than matching its own query. Seed it with veldra_duckdb.fivm.fivm_bulk_load, once per base"
            " table: "
            + "; ".join(f"fivm_bulk_load(con, {views[0]!r}, {name!r})" for name, _count in populated)
            + " (pass payload_column= for a non-Boolean semiring). This warning is what distinguishes a"
            " view that was never seeded from one that has diverged.",
            RuntimeWarning,
            stacklevel=2,
        )

    def _fivm_propagate_boolean(self, table_name, op_type, rows, view_names):
        """Give each Boolean view over the table the written rows (value texts), in one statement a view."""
        for view in view_names:
            if self._fivm_view_awaits_rebuild(view):
                continue
            try:
                self._run_on_views(
                    "SELECT vesk_fivm_propagate(?, ?, ?, r, 'true', false) FROM unnest(CAST(? AS VARCHAR[][])) AS t(r)",
                    [view, table_name, op_type, rows],
                )
            except Exception as exc:
                self._record_fivm_propagation_failure(view, table_name, exc)
                continue
            for values in rows:
                self._fivm_journal_write(view, table_name, op_type, values, "true", None)

    def _fivm_view_awaits_rebuild(self, view):
        """Whether every model of the database that keeps `view` builds it afresh at its next registration."""
        model = self.__dict__.get("_model")
        if model is None:
            return False
        from .compiler.datalog_fivm_bridge import awaits_rebuild, is_kept_view
        from .sibling_models import other_models

        keepers = [keeper for keeper in [model, *other_models(model)] if is_kept_view(keeper, view)]
        return len(keepers) > 0 and all(awaits_rebuild(keeper, view) for keeper in keepers)

    # -- transactions ---------------------------------------------------------------------------
    # The engine's views are not transactional: a write propagates when its statement succeeds, and
    # a later ROLLBACK does not reach the engine. So the propagations of an open transaction are
    # journaled; a rollback undoes them in reverse and then re-seeds each touched view from its table
    # as it now stands, which also restores rows whose re-insert was a no-op in the view.

    def _fivm_transaction_began(self):
        self.__dict__["_fivm_journal"] = []

    def _fivm_transaction_committed(self):
        self.__dict__.pop("_fivm_journal", None)

    def _fivm_journal_write(self, view, table, op_type, values, payload, payload_column):
        journal = self.__dict__.get("_fivm_journal")
        if journal is not None:
            journal.append((view, table, op_type, list(values), payload, payload_column))

    def _fivm_transaction_rolled_back(self):
        """Bring every view the rolled-back transaction propagated to back in step with its tables."""
        model = self.__dict__.get("_model")
        in_step = getattr(model, "_fivm_views_in_step", None) if model is not None else None
        if in_step is not None:
            in_step.clear()  # the rollback may have undone rows copied back from views: copy them whole next time
        journal = self.__dict__.pop("_fivm_journal", None)
        if not journal:
            return
        from .fivm import fivm_bulk_load

        touched = {}
        for view, table, op_type, values, payload, payload_column in reversed(journal):
            touched[(view, table)] = payload_column
            try:
                self._run_on_views(
                    "SELECT vesk_fivm_propagate(?, ?, ?, ?, ?, false)", [view, table, -op_type, values, payload]
                )
            except Exception as exc:
                self._record_fivm_propagation_failure(view, table, exc)
        for (view, table), payload_column in touched.items():
            if str(view).lower() == str(table).lower():
                continue
            payload_sql = None
            if isinstance(payload_column, tuple):
                payload_column, payload_sql = payload_column
            try:
                self._shield_unread_results()
                fivm_bulk_load(self._con, view, table, payload_column, payload_sql=payload_sql)
            except Exception as exc:
                self._record_fivm_propagation_failure(view, table, exc)


def _kept_view(model, view_name):
    """Whether the model, or another model of its database file (which follows this write), keeps the view."""
    from .compiler.datalog_fivm_bridge import is_kept_view
    from .sibling_models import other_models

    return any(is_kept_view(keeper, view_name) for keeper in [model, *other_models(model)])


def _resolve_placeholders(values, params):
    """Replace "?" items by the text form of the parameters, in order, while parameters last."""
    resolved = []
    idx = 0
    for value in values:
        if value == "?" and idx < len(params):
            value = str(params[idx])
            idx += 1
        resolved.append(value)
    return resolved
