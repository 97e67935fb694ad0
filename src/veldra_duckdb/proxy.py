"""The wrapper through which every statement of a model reaches its DuckDB connection.

Before a statement it settles rules and flushes queued engine registrations; after it, it keeps
the column cache, the sync epoch, the model's dirty flags, the engine's incremental views and the
engine's edge cache in step with what the statement did. Statement text is read with quote-aware
scanners; the proxy never executes SQL text taken from a caller's statement: rows it needs come
from RETURNING or from reads of a named table with bound parameters.
"""

import re
import sys
import threading
import traceback
import warnings

_INSERT_INTO_RE = r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into"

# Edge-cache write shapes.
_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r"\s*values\s*\(\s*(.*?)\s*\)",
    re.IGNORECASE,
)
_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*([^\s;]+)\s+where\s+'
    r'"?([a-zA-Z0-9_-]+)"?\s*=\s*(.*)',
    re.IGNORECASE,
)
_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE
    + r'\s+"?([a-zA-Z0-9_-]+)"?\s*\(\s*"?([a-zA-Z0-9_-]+)"?\s*,\s*"?([a-zA-Z0-9_-]+)"?\s*\)'
    r'\s*select\s+("?[a-zA-Z0-9_-]+"?)\s*,\s*("?[a-zA-Z0-9_-]+"?)\s+from\s+(.*)',
    re.IGNORECASE,
)
_UPDATE_FROM_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+"?([a-zA-Z0-9_-]+)"?\s*=\s*"?([a-zA-Z0-9_-]+)"?\s+'
    r'from\s+([a-zA-Z0-9_-]+)\s+where\s+.*?\."?([a-zA-Z0-9_-]+)"?\s*=\s*.*?\."?([a-zA-Z0-9_-]+)"?',
    re.IGNORECASE,
)

# Boolean and weighted text interception shapes.
_FIVM_INSERT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*values\s*(\(.*)$',
    re.IGNORECASE | re.DOTALL,
)
_FIVM_INSERT_SELECT_PATTERN = re.compile(
    _INSERT_INTO_RE + r'\s+"?([a-zA-Z0-9_-]+)"?\s*(?:\(\s*([^)]+?)\s*\))?\s*(select\s+.+?)\s*;?\s*$',
    re.IGNORECASE | re.DOTALL,
)
_FIVM_DELETE_PATTERN = re.compile(
    r'delete\s+from\s+"?([a-zA-Z0-9_-]+)"?\s+where\s+(.+?)\s*;?\s*$', re.IGNORECASE
)
_FIVM_UPDATE_PATTERN = re.compile(
    r'update\s+"?([a-zA-Z0-9_-]+)"?\s+set\s+((?:(?!\bfrom\b|\bwhere\b).)+?)\s+where\s+(.+?)\s*;?\s*$',
    re.IGNORECASE,
)
_FIVM_EQUALITY_PATTERN = re.compile(r'^\s*"?([a-zA-Z0-9_-]+)"?\s*=\s*(.+?)\s*$')
_FIVM_AND_SPLIT = re.compile(r"\s+and\s+", re.IGNORECASE)


def _split_top_level_commas(text):
    """Cut `text` at the commas outside quoted literals and parentheses; items are not trimmed."""
    items = []
    depth = 0
    start = 0
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch in "'\"":
            i = _end_of_quoted(text, i)
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            items.append(text[start:i])
            start = i + 1
        i += 1
    items.append(text[start:])
    return items


def _end_of_quoted(text, i):
    """Offset of the delimiter closing the quoted literal opened at `i`, or the text length."""
    quote = text[i]
    i += 1
    n = len(text)
    while i < n:
        if text[i] == quote:
            if i + 1 < n and text[i + 1] == quote:
                i += 2
                continue
            return i
        i += 1
    return n


def _split_sql_tuple(text):
    """Items of the parenthesised tuple that `text` begins with, or None when it is unreadable."""
    if not text or text[0] != "(":
        return None
    depth = 0
    i = 0
    n = len(text)
    while i < n:
        ch = text[i]
        if ch in "'\"":
            i = _end_of_quoted(text, i)
            if i >= n:
                return None
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                inner = text[1:i]
                if not inner.strip():
                    return []
                return _split_top_level_commas(inner)
        i += 1
    return None


def _unquote_sql_literal(token):
    """The value of one VALUES or SET item: trimmed, and unquoted when properly wrapped."""
    token = token.strip()
    if len(token) >= 2 and token[0] == token[-1] and token[0] in "'\"":
        quote = token[0]
        return token[1:-1].replace(quote * 2, quote)
    return token


_FIVM_RETURNING_TARGET_RE = re.compile(
    r"^\s*(?:(" + _INSERT_INTO_RE + r')|(delete\s+from))\s+(?:"?[a-zA-Z0-9_-]+"?\s*\.\s*)?"?([a-zA-Z0-9_-]+)"?',
    re.IGNORECASE,
)
_FIVM_ANY_WRITE_TARGET_RE = re.compile(
    r"\b(?:" + _INSERT_INTO_RE + r')\s+(?:"?[a-zA-Z0-9_-]+"?\s*\.\s*)?"?([a-zA-Z0-9_-]+)"?'
    r'|\bupdate\s+(?!set\b)(?:"?[a-zA-Z0-9_-]+"?\s*\.\s*)?"?([a-zA-Z0-9_-]+)"?\s'
    r'|\bdelete\s+from\s+(?:"?[a-zA-Z0-9_-]+"?\s*\.\s*)?"?([a-zA-Z0-9_-]+)"?',
    re.IGNORECASE,
)
_FIVM_UPSERT_DO_UPDATE_RE = re.compile(
    r"\bon\s+conflict\b(?:(?!\bdo\s+nothing\b).)*\bdo\s+update\b|\binsert\s+or\s+replace\b",
    re.IGNORECASE | re.DOTALL,
)
_FIVM_UPDATE_TARGET_RE = re.compile(
    r'^\s*update\s+(?:"?([a-zA-Z0-9_-]+)"?\s*\.\s*)?"?([a-zA-Z0-9_-]+)"?'
    r'(?:\s+as\s+"?([a-zA-Z0-9_-]+)"?|\s+(?!set\b)"?([a-zA-Z0-9_-]+)"?)?\s+set\b',
    re.IGNORECASE,
)
_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")


def _is_word_char(ch):
    return ch.isalnum() or ch == "_"


def _skip_literal(sql, i):
    """(end, terminated) of the literal opening at offset `i`, or None when none opens there."""
    ch = sql[i]
    n = len(sql)
    if ch == "$":
        m = _DOLLAR_QUOTE_RE.match(sql, i)
        if m is None:
            return None
        tag = m.group(0)
        close = sql.find(tag, m.end())
        if close < 0:
            return (n, False)
        return (close + len(tag), True)
    if ch != "'" and ch != '"':
        return None
    escaped = (
        ch == "'"
        and i > 0
        and sql[i - 1] in "eE"
        and (i == 1 or not _is_word_char(sql[i - 2]))
    )
    j = i + 1
    while j < n:
        c = sql[j]
        if escaped and c == "\\":
            j += 2
            continue
        if c == ch:
            if j + 1 < n and sql[j + 1] == ch:
                j += 2
                continue
            return (j + 1, True)
        j += 1
    return (n, False)


_BARE_FROM_RE = re.compile(r"\bfrom\b", re.IGNORECASE)
_VESK_CLEAR_CATALOG_RE = re.compile(r"\bvesk_clear_catalog\b", re.IGNORECASE)


def _split_statements(sql):
    """Statement pieces of `sql`, cut at semicolons outside literals and parentheses."""
    pieces = []
    start = 0
    i = 0
    depth = 0
    n = len(sql)
    while i < n:
        literal = _skip_literal(sql, i)
        if literal is not None:
            i = literal[0]
            continue
        ch = sql[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == ";" and depth == 0:
            pieces.append(sql[start:i])
            start = i + 1
        i += 1
    pieces.append(sql[start:])
    return pieces


def _scan_outside_literals(stmt):
    """(positions, complete): (index, paren depth) of every character outside literals."""
    positions = []
    depth = 0
    i = 0
    n = len(stmt)
    while i < n:
        literal = _skip_literal(stmt, i)
        if literal is not None:
            end, terminated = literal
            if not terminated:
                return positions, False
            i = end
            continue
        ch = stmt[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        positions.append((i, depth))
        i += 1
    return positions, True


def _positions_outside_literals(stmt):
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return None
    return {index for index, _depth in positions}


def _matches_outside_literals(pattern, stmt):
    """Matches of `pattern` in `stmt` that start outside literals (all of them if unreadable)."""
    outside = _positions_outside_literals(stmt)
    for m in pattern.finditer(stmt):
        if outside is None or m.start() in outside:
            yield m


def _first_match_outside_literals(pattern, stmt):
    return next(_matches_outside_literals(pattern, stmt), None)


def _word_at(stmt, i, word):
    end = i + len(word)
    if stmt[i:end].lower() != word:
        return False
    if i != 0 and _is_word_char(stmt[i - 1]):
        return False
    return end >= len(stmt) or not _is_word_char(stmt[end])


def _strip_leading_ctes(stmt):
    """`stmt` from its first top-level write keyword on, when it opens with a WITH clause."""
    text = stmt.lstrip()
    if text[:4].lower() != "with":
        return stmt
    positions, complete = _scan_outside_literals(text)
    if not complete:
        return stmt
    for index, depth in positions:
        if depth != 0:
            continue
        for word in ("insert", "delete", "update", "merge"):
            if _word_at(text, index, word):
                return text[index:]
    return stmt


def _has_comment_or_returning_outside_literals(stmt):
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return True
    for index, _depth in positions:
        pair = stmt[index:index + 2]
        if pair == "--" or pair == "/*":
            return True
        if stmt[index] in "rR" and _word_at(stmt, index, "returning"):
            return True
    return False


def _split_top_level_where(stmt):
    """(text before the top-level WHERE, predicate after it or None, '?' count before it)."""
    i = 0
    depth = 0
    placeholders = 0
    n = len(stmt)
    while i < n:
        literal = _skip_literal(stmt, i)
        if literal is not None:
            end, terminated = literal
            if not terminated:
                return (None, None, 0)
            i = end
            continue
        ch = stmt[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "?":
            placeholders += 1
        elif ch in "wW" and depth == 0 and stmt[i:i + 5].lower() == "where":
            before_ok = i == 0 or not _is_word_char(stmt[i - 1])
            after_ok = i + 5 >= n or not _is_word_char(stmt[i + 5])
            if before_ok and after_ok:
                return (stmt[:i], stmt[i + 5:], placeholders)
        i += 1
    return (stmt, None, placeholders)


_FIVM_VIEW_REGISTRATION_RE = re.compile(
    r"vesk_create_incremental_view|vesk_fivm|vesk_register", re.IGNORECASE
)
_FIVM_CREATE_VIEW_RE = re.compile(r"vesk_create_incremental_view", re.IGNORECASE)
_FIVM_CREATE_VIEW_NAME_RE = re.compile(
    r"vesk_create_incremental_view(?:_recursive)?\s*\(\s*'([^']+)'", re.IGNORECASE
)
_WRITE_STATEMENT_RE = re.compile(r"^\s*(insert|update|delete)\b", re.IGNORECASE)

_IDENT = r'(?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_$]*))'

_ALTER_ADD_COLUMN_RE = re.compile(
    r"^\s*alter\s+table\s+(?:if\s+exists\s+)?"
    + _IDENT
    + r"\s+add\s+(?:column\s+)?(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s",
    re.IGNORECASE,
)
_DDL_TABLE_RE = re.compile(
    r"^\s*(?:create|drop|alter)\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+|global\s+|local\s+)?"
    r"(?:table|view)\s+(?:if\s+(?:not\s+)?exists\s+)?" + _IDENT + r"(?=[\s(;]|$)",
    re.IGNORECASE,
)
_SCHEMA_CONTEXT_RE = re.compile(r"^\s*set\s+(schema|search_path)\b", re.IGNORECASE)
_COLUMN_SAFE_LEADING_RE = re.compile(
    r"^\s*(select|with|insert|update|delete|pragma|set|reset|explain|describe|show|begin|start"
    r"|commit|checkpoint|install|load|analyze|vacuum)\b",
    re.IGNORECASE,
)
_CREATE_TABLE_PLAIN_RE = re.compile(
    r"^\s*create\s+(?:or\s+replace\s+)?(?:temp\s+|temporary\s+)?table\s+(?:if\s+not\s+exists\s+)?"
    + _IDENT
    + r"\s*\(",
    re.IGNORECASE,
)


def _is_schema_only_ddl(query_str):
    """True for ALTER TABLE ... ADD COLUMN and a plain CREATE TABLE with a column list."""
    return bool(_ALTER_ADD_COLUMN_RE.match(query_str) or _CREATE_TABLE_PLAIN_RE.match(query_str))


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
_ADD_EDGE_SQL = "SELECT vesk_add_edge(?, ?, ?, ?, ?)"


def _params_view(args):
    """Positional parameters of a statement: a single list or tuple, else all positional arguments."""
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        return args[0]
    return tuple(args)


def _strip_quotes(text):
    return text.strip().strip("'\"")


def _quote_identifier(name):
    from .loader_helpers import quote_identifier

    return quote_identifier(name)


class ConnectionProxy:
    def __init__(self, con, model):
        self._con = con
        self._model = model
        self._lock = threading.RLock()

    def statement_lock(self):
        """The proxy's reentrant statement lock; hold it across execute-then-fetch sequences."""
        return self._lock

    _SQL_PASSTHROUGHS = frozenset(
        {"begin", "commit", "cursor", "execute_many", "executemany", "from_query", "query", "rollback", "sql"}
    )
    _WRITE_CAPABLE_PASSTHROUGHS = frozenset({"execute_many", "executemany", "from_query", "query", "sql"})

    def __getattr__(self, name):
        # Only reached for names the proxy lacks; anything stored here is read via __dict__.
        if name in ConnectionProxy._SQL_PASSTHROUGHS:
            try:
                self._flush_pending_registrations()
            except Exception:
                pass
        try:
            con = self.__dict__["_con"]
        except KeyError:
            raise AttributeError(name) from None
        attr = getattr(con, name)
        if name in ConnectionProxy._WRITE_CAPABLE_PASSTHROUGHS and callable(attr):
            return self._wrap_write_capable(name, attr)
        if name == "rollback" and callable(attr):
            return self._wrap_rollback(attr)
        return attr

    def _wrap_write_capable(self, name, attr):
        def wrapper(*args, **kwargs):
            return self._wrapped_locked(name, attr, *args, **kwargs)

        wrapper.__name__ = name
        return wrapper

    def _wrapped_locked(self, name, attr, *args, **kwargs):
        with self._lock:
            self._shield_unread_results()
            stmt = args[0] if args and isinstance(args[0], str) else ""
            is_write = bool(stmt) and _WRITE_STATEMENT_RE.match(stmt.strip()) is not None
            if is_write and name in ("executemany", "execute_many") and len(args) >= 2:
                try:
                    target = self._fivm_returning_target(stmt)
                except Exception:
                    target = None
                if target is not None and target[2]:
                    result = None
                    for param_set in args[1]:
                        result = self.execute(stmt, param_set)
                    return result
            result = attr(*args, **kwargs)
            if not stmt:
                return result
            with self._unread_result_kept(result) as unread:
                try:
                    self._track_column_schema(stmt)
                except Exception:
                    pass
                try:
                    if _FIVM_VIEW_REGISTRATION_RE.search(stmt):
                        self._invalidate_fivm_view_memo()
                except Exception:
                    pass
                if is_write:
                    self._after_external_write(stmt, args)
            return unread.result()

    def _wrap_rollback(self, attr):
        def rollback(*args, **kwargs):
            result = attr(*args, **kwargs)
            try:
                self._invalidate_column_cache()
                self._invalidate_fivm_view_memo()
            except Exception:
                pass
            return result

        return rollback

    def _after_external_write(self, stmt, args):
        try:
            self._mark_written()
        except Exception:
            pass
        try:
            params = args[1] if len(args) >= 2 and isinstance(args[1], (list, tuple)) else ()
            self._fivm_intercept(stmt.strip(), params, report_unread_rows=True)
        except Exception:
            pass

    def execute(self, query, *args, **kwargs):
        """Run one statement (or a split script) with rule settling, flush and write upkeep."""
        with self._lock:
            self._shield_unread_results()
            catalog_neutral = self.__dict__.pop("_suppress_registration_flush", False)
            self._settle_rules()
            text = str(query)
            if not catalog_neutral and not _is_schema_only_ddl(text):
                self._flush_pending_registrations()

            parts = self._statement_parts(text) if not args and not kwargs else None
            if parts is not None and len(parts) >= 2 and self._fivm_any_statement_is_intercepted(parts):
                last = None
                for part in parts:
                    if catalog_neutral:
                        self.__dict__["_suppress_registration_flush"] = True
                    last = self.execute(part)
                return last

            try:
                fivm_returning = self._fivm_returning_target(text)
            except Exception:
                fivm_returning = None
            fivm_old_rows = []
            if fivm_returning is not None and fivm_returning[1] == 0 and fivm_returning[2]:
                stmt = _strip_leading_ctes(text.rstrip().rstrip(";"))
                fivm_old_rows = self._fivm_rows_matching_update(
                    stmt, fivm_returning[0], args, fivm_returning[3], fivm_returning[4]
                )
                if fivm_old_rows is None:
                    fivm_returning = None
                    fivm_old_rows = []
            intercepted = fivm_returning is not None and bool(fivm_returning[2])
            edge_capture = (
                fivm_returning is not None
                and fivm_returning[1] == 1
                and self._edge_insert_select_match(text) is not None
            )

            fivm_rows = None
            try:
                if intercepted or edge_capture:
                    stmt = text.rstrip().rstrip(";")
                    raw = self._con.execute(stmt + " RETURNING *", *args, **kwargs)
                    fivm_rows = raw.fetchall()
                    res = _BufferedResult.row_count(self, len(fivm_rows))
                else:
                    res = self._con.execute(query, *args, **kwargs)
            except Exception:
                self._invalidate_column_cache()
                self._invalidate_fivm_view_memo()
                raise

            with self._unread_result_kept(res) as unread:
                self._after_statement(text, intercepted)
                try:
                    params = _params_view(args)
                    query_str = text.strip()
                    self._mark_written(query_str)
                    try:
                        if intercepted:
                            table, op_type, views = fivm_returning[0], fivm_returning[1], fivm_returning[2]
                            if op_type == 0:
                                self._fivm_propagate_rows(table, -1, fivm_old_rows, views)
                                self._fivm_propagate_rows(table, 1, fivm_rows, views)
                            else:
                                self._fivm_propagate_rows(table, op_type, fivm_rows, views)
                        elif fivm_returning is None:
                            self._fivm_intercept(query_str, params)
                    except Exception:
                        pass
                    try:
                        self._fivm_weighted_intercept(query_str, params)
                    except Exception:
                        pass
                    try:
                        self._fivm_base_rule_reseed_intercept(query_str, params)
                    except Exception:
                        pass
                    self._edge_cache_intercept(query_str, params, fivm_rows if edge_capture else None)
                except Exception:
                    pass
            return unread.result()

    def _settle_rules(self):
        model = self.__dict__.get("_model")
        if model is None or getattr(model, "_evaluating_datalog", False):
            return
        flush_and_evaluate = getattr(model, "flush_and_evaluate", None)
        if flush_and_evaluate is None:
            return
        try:
            flush_and_evaluate()
        except Exception as exc:
            print("PROXY EXCEPTION:", exc)
            traceback.print_exc(file=sys.stderr)

    def _statement_parts(self, text):
        try:
            return [statement.query for statement in self._con.extract_statements(text)]
        except Exception:
            return None

    def _after_statement(self, text, intercepted):
        """Upkeep after a successful statement; each step is optional and fails on its own."""
        try:
            if _FIVM_VIEW_REGISTRATION_RE.search(text):
                self._invalidate_fivm_view_memo()
        except Exception:
            pass
        try:
            internal = self.__dict__.pop("_vesk_internal_catalog_clear", False)
            if internal is not True and _first_match_outside_literals(_VESK_CLEAR_CATALOG_RE, text):
                from .compiler.catalog_sync import invalidate_sync_epoch

                invalidate_sync_epoch()
        except Exception:
            pass
        try:
            self._warn_if_fivm_view_created_over_populated_tables(text)
        except Exception:
            pass
        try:
            self._warn_if_fivm_write_was_not_intercepted(text, intercepted)
        except Exception:
            pass
        try:
            self._track_column_schema(text)
        except Exception:
            pass

    def _mark_written(self, stmt=None):
        """Mark the model's rule data dirty after a write (`stmt` None: the caller knows it wrote)."""
        model = self.__dict__.get("_model")
        if model is None:
            return
        if stmt is not None and not _WRITE_STATEMENT_RE.match(stmt):
            return
        model._datalog_data_dirty = True
        if not (getattr(model, "_evaluating_datalog", False) or getattr(model, "_writing_solution", False)):
            model.datalog_dirty = True

    # -- keeping a caller's unread result alive -------------------------------------------------

    def _unread_result_kept(self, result):
        return _UnreadResultGuard(self, result)

    def _shield_unread_results(self):
        """Buffer every result a caller has not read yet before another statement replaces it."""
        for guard in self.__dict__.get("_unread_results", ()):
            guard.buffer()

    def _run_own(self, sql, params=None):
        """Run one of the proxy's own bookkeeping statements on the wrapped connection."""
        self._shield_unread_results()
        if params is None:
            return self._con.execute(sql)
        return self._con.execute(sql, params)

    # -- row capture by RETURNING ---------------------------------------------------------------

    def _fivm_returning_target(self, query_str):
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
            table = m.group(3)
            op_type = 1 if m.group(1) is not None else -1
            return (table, op_type, self._fivm_boolean_views_for(table), None, None)
        m = _FIVM_UPDATE_TARGET_RE.match(stmt)
        if m is None:
            return None
        table = m.group(2)
        alias = m.group(3) if m.group(3) else m.group(4)
        return (table, 0, self._fivm_boolean_views_for(table), m.group(1), alias)

    def _fivm_any_statement_is_intercepted(self, parts):
        for part in parts:
            try:
                target = self._fivm_returning_target(part)
            except Exception:
                continue
            if target is not None and target[2]:
                return True
        return False

    def _fivm_rows_matching_update(self, stmt, tbl, args, schema=None, alias=None):
        before, predicate, placeholders = _split_top_level_where(stmt)
        if before is None:
            return None
        if _first_match_outside_literals(_BARE_FROM_RE, before) is not None:
            return None
        params = args[0] if len(args) == 1 and isinstance(args[0], (list, tuple)) else args
        ref = _quote_identifier(tbl)
        if schema:
            ref = _quote_identifier(schema) + "." + ref
        if alias:
            ref += " AS " + _quote_identifier(alias)
        sql = "SELECT * FROM " + ref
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

    def _fivm_propagate_rows(self, tbl, op_type, rows, views):
        if not rows:
            return
        columns = self._fivm_table_columns(tbl)
        if columns is None:
            return
        for row in rows:
            if len(row) != len(columns):
                return
            values = [None if value is None else str(value) for value in row]
            self._fivm_propagate_boolean(tbl, op_type, values, views)

    # -- Boolean interception from statement text -----------------------------------------------

    def _fivm_intercept(self, query_str, params, report_unread_rows=False):
        """Propagate the row a plain write pins down in its text to the table's Boolean views."""
        m = _first_match_outside_literals(_FIVM_INSERT_PATTERN, query_str)
        if m is not None:
            row = self._fivm_insert_values_row(m, params)
            if row is not None:
                table, values, _columns = row
                self._fivm_propagate_boolean(table, 1, values, self._fivm_boolean_views_for(table))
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
                self._fivm_propagate_boolean(table, -1, values, self._fivm_boolean_views_for(table))
            return
        m = _first_match_outside_literals(_FIVM_UPDATE_PATTERN, query_str)
        if m is not None:
            table = m.group(1)
            values = self._fivm_row_from_equalities(table, m.group(2), m.group(3), params)
            if values is not None:
                self._fivm_propagate_boolean(table, 1, values, self._fivm_boolean_views_for(table))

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
                self._fivm_propagate_weighted(table, 1, values, columns, entries)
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
            self._fivm_propagate_weighted(table, op_type, values, self._fivm_table_columns(table), entries)

    def _fivm_propagate_weighted(self, table_name, op_type, values, table_cols, views):
        lowered = [column.lower() for column in table_cols]
        for entry in views:
            weight_col = entry["weight_col"].lower()
            if weight_col not in lowered:
                continue
            payload = values[lowered.index(weight_col)]
            try:
                self._run_own(
                    "SELECT vesk_fivm_propagate(?, ?, ?, ?, ?, false)",
                    [entry["fivm_name"], table_name, op_type, list(values), payload],
                ).fetchall()
            except Exception:
                pass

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
            try:
                self._run_own(
                    "SELECT vesk_fivm_propagate(?, ?, 1, ?, ?)",
                    [entry["fivm_name"], entry["fivm_name"], [col_to_val[key]], str(entry["payload"])],
                ).fetchall()
            except Exception:
                pass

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
        from .catalog_batch import _requeue_unissued, report_failures

        model_state.pop("_pending_catalog_batch", None)
        try:
            failures = batch.flush(self)
            report_failures(failures, model)
        except Exception:
            pass
        finally:
            _requeue_unissued(model, batch)

    def _invalidate_column_cache(self):
        try:
            from .column_cache import invalidate_all

            invalidate_all(self)
        except Exception:
            pass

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

    # -- incremental-view lookup ----------------------------------------------------------------

    def _fivm_table_columns(self, table_name):
        model = self.__dict__.get("_model")
        if model is None:
            return None
        from .column_cache import get_columns

        return get_columns(model, table_name)

    def _fivm_boolean_views_for(self, table_name):
        return self._fivm_views_for(table_name, "vesk_fivm_boolean_views_for_table", "_fivm_views_memo")

    def _fivm_all_views_for(self, table_name):
        return self._fivm_views_for(table_name, "vesk_fivm_views_for_table", "_fivm_all_views_memo")

    def _fivm_views_for(self, table_name, function_name, memo_key):
        memo = self.__dict__.get(memo_key)
        if memo is None:
            memo = {}
            self.__dict__[memo_key] = memo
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

    def _invalidate_fivm_view_memo(self):
        self.__dict__.pop("_fivm_views_memo", None)
        self.__dict__.pop("_fivm_all_views_memo", None)

    # -- propagation failures and warnings ------------------------------------------------------

    def _record_fivm_propagation_failure(self, view_name, table_name, exc):
        detail = type(exc).__name__ + ": " + str(exc)
        try:
            model = self.__dict__.get("_model")
            if model is not None:
                failures = getattr(model, "fivm_propagation_failures", None)
                if failures is None:
                    failures = []
                    model.fivm_propagation_failures = failures
                if len(failures) < _MAX_RECORDED_FAILURES:
                    failures.append({"view": view_name, "table": table_name, "error": detail})
        except Exception:
            pass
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

    def _warn_if_fivm_write_was_not_intercepted(self, query_str, intercepted):
        stmt = _strip_leading_ctes(query_str).lstrip()
        if not _WRITE_STATEMENT_RE.match(stmt):
            return
        tables = []
        for m in _matches_outside_literals(_FIVM_ANY_WRITE_TARGET_RE, query_str):
            table = m.group(1) or m.group(2) or m.group(3)
            if table and table not in tables:
                tables.append(table)
        for table in tables:
            boolean_views = self._fivm_boolean_views_for(table)
            all_views = self._fivm_all_views_for(table)
            if not intercepted:
                for view in boolean_views:
                    self._record_fivm_propagation_failure(view, table, RuntimeError(_UNREAD_ROWS_REASON))
            boolean_lowered = {str(view).lower() for view in boolean_views}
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

    def _fivm_propagate_boolean(self, table_name, op_type, values, view_names):
        for view in view_names:
            try:
                self._run_own(
                    "SELECT vesk_fivm_propagate(?, ?, ?, ?, 'true', false)",
                    [view, table_name, op_type, values],
                ).fetchall()
            except Exception as exc:
                self._record_fivm_propagation_failure(view, table_name, exc)

    # -- edge cache -----------------------------------------------------------------------------

    def _edge_insert_select_match(self, query_str):
        """The two-column INSERT ... SELECT edge shape, when it is the statement itself."""
        return _INSERT_SELECT_PATTERN.match(_strip_leading_ctes(query_str).lstrip())

    def _edge_cache_intercept(self, query_str, params, written_rows=None):
        """Tell the engine about the edge rows of the four recognised two-column write shapes."""
        m = _first_match_outside_literals(_INSERT_PATTERN, query_str)
        if m is not None:
            vals = [_strip_quotes(item) for item in m.group(4).split(",")]
            if len(vals) != 2:
                return
            first, second = _resolve_edge_placeholders(vals[0], vals[1], params)
            self._add_edge_both_ways(m.group(1), m.group(2), m.group(3), first, second)
            return
        m = _first_match_outside_literals(_UPDATE_PATTERN, query_str)
        if m is not None:
            where_val = _strip_quotes(m.group(5).strip().rstrip(";"))
            set_val, where_val = _resolve_edge_placeholders(_strip_quotes(m.group(3)), where_val, params)
            self._add_edge_both_ways(m.group(1), m.group(2), m.group(4), set_val, where_val)
            return
        m = _first_match_outside_literals(_INSERT_SELECT_PATTERN, query_str)
        if m is not None:
            self._add_inserted_edges(m, written_rows)
            return
        m = _first_match_outside_literals(_UPDATE_FROM_PATTERN, query_str)
        if m is not None:
            tbl, set_col, val_col, from_tbl, pk_col, src_col = m.groups()
            self._add_edges_from_table(tbl, pk_col, set_col, src_col, val_col, from_tbl)
            self._add_edges_from_table(tbl, set_col, pk_col, val_col, src_col, from_tbl)

    def _add_edge_both_ways(self, tbl, col1, col2, val1, val2):
        for params in ((tbl, col1, col2, val1, val2), (tbl, col2, col1, val2, val1)):
            try:
                self._run_own(_ADD_EDGE_SQL, list(params)).fetchall()
            except Exception:
                pass

    def _add_inserted_edges(self, m, written_rows):
        """Edges of an INSERT ... SELECT, from the rows its RETURNING clause gave back."""
        if written_rows is None:
            return
        tbl, col1, col2 = m.group(1), m.group(2), m.group(3)
        columns = self._fivm_table_columns(tbl)
        if columns is None:
            return
        lowered = [column.lower() for column in columns]
        if col1.lower() not in lowered or col2.lower() not in lowered:
            return
        first, second = lowered.index(col1.lower()), lowered.index(col2.lower())
        rows = [(row[first], row[second]) for row in written_rows if len(row) == len(columns)]
        sql = "SELECT vesk_add_edge(?, ?, ?, CAST(? AS VARCHAR), CAST(? AS VARCHAR))"
        for forward in (True, False):
            try:
                self._shield_unread_results()
                batch = [
                    [tbl, col1, col2, a, b] if forward else [tbl, col2, col1, b, a] for a, b in rows
                ]
                if batch:
                    self._con.executemany(sql, batch)
            except Exception:
                pass

    def _add_edges_from_table(self, tbl, key_col, other_col, src_col, tgt_col, from_tbl):
        sql = (
            "SELECT vesk_add_edge(?, ?, ?, CAST(" + _quote_identifier(src_col) + " AS VARCHAR), CAST("
            + _quote_identifier(tgt_col) + " AS VARCHAR)) FROM " + _quote_identifier(from_tbl)
        )
        try:
            self._run_own(sql, [tbl, key_col, other_col]).fetchall()
        except Exception:
            pass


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


def _resolve_edge_placeholders(first, second, params):
    if first == "?" and second == "?" and len(params) >= 2:
        return str(params[0]), str(params[1])
    if first == "?" and len(params) >= 1:
        return str(params[0]), second
    if second == "?" and len(params) >= 1:
        return first, str(params[0])
    return first, second


class _UnreadResultGuard:
    """Keeps a statement's result readable while the proxy runs follow-up statements after it.

    DuckDB's `execute` returns the connection, and the next statement on it replaces a result
    the caller has not read yet; the first follow-up statement buffers the result instead.
    """

    def __init__(self, proxy, result):
        self._proxy = proxy
        self._result = result
        self._buffered = None
        self._pending = result is proxy.__dict__.get("_con")

    def __enter__(self):
        if self._pending:
            self._proxy.__dict__.setdefault("_unread_results", []).append(self)
        return self

    def __exit__(self, *exc_info):
        if self._pending:
            stack = self._proxy.__dict__.get("_unread_results", [])
            if stack and stack[-1] is self:
                stack.pop()
            elif self in stack:
                stack.remove(self)
        return False

    def buffer(self):
        if self._pending and self._buffered is None:
            self._buffered = _BufferedResult.read(self._proxy, self._result)

    def result(self):
        return self._buffered if self._buffered is not None else self._result


_SCRATCH = {"con": None}
_SCRATCH_LOCK = threading.Lock()


def _scratch_cursor():
    """A cursor on a private in-memory database that serves buffered results."""
    import duckdb

    with _SCRATCH_LOCK:
        if _SCRATCH["con"] is None:
            _SCRATCH["con"] = duckdb.connect()
        return _SCRATCH["con"].cursor()


class _BufferedResult:
    """A statement result read off the model's connection and served from a private cursor.

    Offers the fetch methods of a DuckDB result; any other attribute is the proxy's, so that
    chained calls such as `execute(...).execute(...)` behave as on the connection.
    """

    _SERVED = frozenset({
        "fetchone", "fetchmany", "fetchall", "df", "fetchdf", "fetch_df", "fetch_df_chunk", "fetchnumpy",
        "arrow", "fetch_arrow_table", "to_arrow_table", "fetch_record_batch", "pl", "rowcount",
    })

    def __init__(self, proxy, cursor, description):
        self._proxy = proxy
        self._cursor = cursor
        self._description = description

    @classmethod
    def read(cls, proxy, con):
        description = con.description
        try:
            import pyarrow  # noqa: F401

            data = con.to_arrow_table() if hasattr(con, "to_arrow_table") else con.fetch_arrow_table()
        except ImportError:
            data = con.df()
        cursor = _scratch_cursor()
        if data is None:
            cursor.execute('SELECT CAST(NULL AS BIGINT) AS "Count" WHERE false')
        else:
            cursor.register("__buffered_result", data)
            cursor.execute("SELECT * FROM __buffered_result")
        return cls(proxy, cursor, description)

    @classmethod
    def row_count(cls, proxy, count):
        """The result a write without RETURNING gives: one row holding the number of rows."""
        cursor = _scratch_cursor()
        cursor.execute('SELECT CAST(? AS BIGINT) AS "Count"', [count])
        return cls(proxy, cursor, cursor.description)

    @property
    def description(self):
        return self._description

    def __getattr__(self, name):
        if name in _BufferedResult._SERVED:
            return getattr(self.__dict__["_cursor"], name)
        return getattr(self.__dict__["_proxy"], name)
