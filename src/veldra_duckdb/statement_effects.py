"""What a statement can change, read by DuckDB's own parser instead of from the statement's first word.

A write may begin with a comment or a WITH clause, be a COPY, TRUNCATE or MERGE, run a prepared statement or undo
a transaction: rules and views must follow all of them. The parser tells the kind of every statement in a text; the
few kinds whose effect depends on their words (CREATE, ALTER, SET, transaction control) are read from the statement
text the parser hands back. Anything the parser cannot read counts as a change of unknown tables.
"""

from __future__ import annotations

import functools
import re
import threading
from typing import NamedTuple

from .sql_scanning import _strip_leading_ctes
from .stored_column_changes import ADD_COLUMN, ADD_PRIMARY_KEY, stored_column_change
from .write_generation import only_reads


class StatementEffect(NamedTuple):
    """What running a text can do to the data others read."""

    changes_data: bool  # it may change the rows of a table (or which table a name stands for)
    targets: frozenset | None  # the tables (last name part, lower case) it may change; None: it cannot be told
    transactions: tuple  # the transaction statements, in order: "begin", "end" (commit) or "undo" (rollback)
    statements: int = 1  # how many statements the text holds: each of a script commits on its own
    scope_changes: tuple = ()  # the statements that change which database or schema an unqualified name reads
    created: frozenset = frozenset()  # the tables and views it makes anew (last name part, lower case)
    widened: frozenset = frozenset()  # the tables it adds a column to (last name part, lower case)
    # (name, qualifier, statement) of each name it gives a temporary table or view, or a view it replaces: on the
    # connection that runs it, such a name stands for that object from then on (last name part, lower case; the
    # qualifier as written for a view, None for a bare name or a temporary object, which hides the name anywhere)
    shadowing: tuple = ()
    kinds: tuple = ()  # the parser's kind of each statement ("INSERT", "UPDATE", "COPY", ...), in order
    # the tables whose stored rows it may change or remove (any write but one that only adds rows: a plain INSERT, a
    # COPY); None: it cannot be told
    rewritten: frozenset | None = frozenset()
    # the StoredColumnChange of each change of a table's stored columns but an added column (a column dropped,
    # retyped or made NOT NULL, a struct field renamed, a primary key added): changes DuckDB cannot commit after the
    # transaction changed rows of that table
    reshaped: frozenset = frozenset()


READ_ONLY = StatementEffect(False, frozenset(), ())
UNKNOWN = StatementEffect(True, None, (), rewritten=None)

# Kinds that change nothing a rule or a view reads.
_NO_CHANGE = frozenset({"SELECT", "PREPARE", "VACUUM", "LOAD", "EXPORT", "CREATE_FUNC"})

_LEADING_COMMENTS = re.compile(r"\A(?:\s+|--[^\n]*(?:\n|\Z)|/\*.*?\*/)*", re.DOTALL)
_TRANSACTION_WORD = re.compile(r"(begin|start|commit|end|rollback|abort)\b", re.IGNORECASE)
_TRANSACTION_KIND = {"begin": "begin", "start": "begin", "commit": "end", "end": "end", "rollback": "undo",
                     "abort": "undo"}
# Settings that change which table an unqualified name reads.
_NAME_RESOLUTION = re.compile(
    r"(?:use\b|(?:set|reset)\s+(?:(?:global|session|local)\s+)?(?:schema|search_path)\b)", re.IGNORECASE)
# The same settings going back to the database's own default.
_RESET = re.compile(r"reset\b", re.IGNORECASE)

# The written table of each kind of write: the (possibly qualified) name after these words at the statement's start.
_PART = r'(?:"(?:[^"]|"")*"|[A-Za-z_][A-Za-z0-9_$]*)'
_NAME = re.compile(_PART + r"(?:\s*\.\s*" + _PART + r")*")
_TARGET_LEAD = {
    "INSERT": re.compile(r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into\s+", re.IGNORECASE),
    "UPDATE": re.compile(r"update\s+", re.IGNORECASE),
    "DELETE": re.compile(r"(?:delete\s+from|truncate(?:\s+table)?)\s+", re.IGNORECASE),
    "COPY": re.compile(r"copy\s+", re.IGNORECASE),
    "MERGE_INTO": re.compile(r"merge\s+into\s+", re.IGNORECASE),
    "ALTER": re.compile(r"alter\s+(?:table|view)\s+(?:if\s+exists\s+)?", re.IGNORECASE),
    "DROP": re.compile(r"drop\s+(?:table|view)\s+(?:if\s+exists\s+)?", re.IGNORECASE),
    # OR REPLACE replaces what the name stood for; a temporary table hides a table of the same name.
    "CREATE": re.compile(
        r"create\s+(?:or\s+replace\s+(?:(?:temp|temporary)\s+)?|(?:temp|temporary)\s+)(?:table|view)\s+"
        r"(?:if\s+not\s+exists\s+)?", re.IGNORECASE),
}
# A table or view made under a name (any other CREATE makes no table).
_NEW_TABLE = re.compile(r"create\s+(?:table|view)\s+(?:if\s+not\s+exists\s+)?", re.IGNORECASE)
# A temporary table or view, which hides a table of the same name from the connection that makes it, and a view made
# in place of whatever the name stood for.
_SHADOWING = re.compile(
    r"create\s+(?:(?:or\s+replace\s+)?(?:temp|temporary)\s+(?:table|view)|or\s+replace\s+view)\s+"
    r"(?:if\s+not\s+exists\s+)?", re.IGNORECASE)
# A schema dropped with the tables it holds.
_DROPPED_SCHEMA = re.compile(r"drop\s+schema\b", re.IGNORECASE)


_PARSER_LOCK = threading.Lock()
_PARSER = {"con": None}


def statement_effect(text: str) -> StatementEffect:
    """What running `text` (one statement or a script) can change."""
    if only_reads(text):
        return READ_ONLY
    if len(text) > _LONGEST_CACHED:
        return _effect_of(text)
    return _cached_effect(text)


def without_leading_comments(statement_text: str) -> str:
    """The statement's text from its first word on."""
    return statement_text[_LEADING_COMMENTS.match(statement_text).end():]


# Statements repeat (a loader's INSERT, a rule's write): their effects are kept, but only those of short texts, so the
# cache stays small whatever the statements hold.
_LONGEST_CACHED = 4096


@functools.lru_cache(maxsize=512)
def _cached_effect(text: str) -> StatementEffect:
    return _effect_of(text)


def _effect_of(text: str) -> StatementEffect:
    statements = _parse(text)
    if statements is None:
        return UNKNOWN
    expanded = _expanded_kinds(statements)
    if expanded is not None:
        statements = [(expanded[0], text)]
    changes, targets, transactions, scope_changes, shadowing = False, frozenset(), [], [], []
    created, widened, rewritten, reshaped = frozenset(), frozenset(), frozenset(), frozenset()
    kinds = tuple(kind for kind, _ in statements)
    for kind, statement_text in statements:
        body = without_leading_comments(statement_text)
        if kind == "TRANSACTION":
            word = _TRANSACTION_WORD.match(body)
            step = _TRANSACTION_KIND[word.group(1).lower()] if word is not None else "undo"
            transactions.append(step)
            effect = UNKNOWN if step == "undo" else READ_ONLY  # a roll back may undo writes to any table
        else:
            effect = _kind_effect(kind, body)
            if kind == "SET" and _NAME_RESOLUTION.match(body) is not None and _RESET.match(body) is None:
                scope_changes.append(body)
            if kind == "CREATE":
                shadowing.extend((name, qualifier, body) for name, qualifier in _shadowed_names(body))
        changes = changes or effect.changes_data
        targets = None if targets is None or effect.targets is None else targets | effect.targets
        created, widened, reshaped = created | effect.created, widened | effect.widened, reshaped | effect.reshaped
        if effect.changes_data and not _only_adds_rows(kind, body) and kind != "ALTER":
            # (an ALTER changes no stored row DuckDB counts: the table's own rows may change after it)
            rewritten = None if rewritten is None or effect.targets is None else rewritten | effect.targets
    if expanded is not None and "UPDATE" in expanded and rewritten is not None:
        rewritten = rewritten | widened  # the added column is filled with its default in every stored row
    return StatementEffect(changes, targets, tuple(transactions), len(statements), tuple(scope_changes), created,
                           widened, tuple(shadowing), kinds, rewritten, reshaped)


def _expanded_kinds(statements: list) -> list | None:
    """The kinds of the statements DuckDB's parser made of one statement it expands (a column added with some
    defaults becomes a transaction that adds it, fills every row and sets the default), without that transaction's
    own statements; None for statements as written. The expanded statements have no text of their own, and their
    BEGIN and COMMIT are not the caller's: DuckDB runs the one statement inside the caller's transaction."""
    if len(statements) < 2 or any(len(statement_text.strip()) > 0 for _, statement_text in statements):
        return None
    kinds = [kind for kind, _ in statements if kind != "TRANSACTION"]
    return kinds if len(kinds) > 0 else None


# Words by which an INSERT replaces or changes rows already stored (read anywhere in the text: a quoted word that
# looks like one only counts the statement among those that may change stored rows). One that skips the rows of a
# key already stored (OR IGNORE, ON CONFLICT DO NOTHING) only adds rows.
_REPLACING_INSERT = re.compile(r"\bor\s+replace\b|\bdo\s+update\b", re.IGNORECASE)


def _only_adds_rows(kind: str, body: str) -> bool:
    """Whether a write of `kind` only adds rows to its table, changing none it stores: an INSERT that neither
    replaces nor updates rows of the same key, or a COPY."""
    if kind == "COPY":
        return True
    return kind == "INSERT" and _REPLACING_INSERT.search(body) is None


def _shadowed_names(body: str) -> list:
    """(table's own name, qualifier) of the name a CREATE statement gives a temporary table or view (qualifier None:
    it hides the name wherever it is read), or a view it makes in place of another (OR REPLACE; the qualifier as
    written, None for a bare name); none for any other CREATE."""
    stripped = _strip_leading_ctes(body)
    made = _SHADOWING.match(stripped)
    name = _NAME.match(stripped, made.end()) if made is not None else None
    if name is None:
        return []
    temporary = re.search(r"\btemp(?:orary)?\b", made.group(0), re.IGNORECASE) is not None
    parts = [m.group(0) for m in re.finditer(_PART, name.group(0))]
    qualifier = None if temporary or len(parts) == 1 else ".".join(parts[:-1])
    return [(_last_part(name.group(0)), qualifier)]


def _kind_effect(kind: str, body: str) -> StatementEffect:
    if kind in _NO_CHANGE:
        return READ_ONLY
    if kind == "SET":
        return UNKNOWN if _NAME_RESOLUTION.match(body) is not None else READ_ONLY
    stored_change = stored_column_change(body) if kind == "ALTER" else None
    if stored_change is not None and stored_change.kind == ADD_COLUMN:
        return StatementEffect(False, frozenset(), (), widened=frozenset({stored_change.table}))
    if stored_change is not None:
        # A primary key changes no row; a column dropped, retyped or made NOT NULL changes what its rows read.
        return StatementEffect(stored_change.kind != ADD_PRIMARY_KEY, frozenset({stored_change.table}), (),
                               reshaped=frozenset({stored_change}))
    if kind == "EXPLAIN":
        return UNKNOWN if re.match(r"explain\s+analy[sz]e\b", body, re.IGNORECASE) else READ_ONLY
    lead = _TARGET_LEAD.get(kind)
    if lead is None:
        return UNKNOWN  # a prepared statement run, a CALL, ATTACH or DETACH, an import: any table may change
    stripped = _strip_leading_ctes(body)
    written = lead.match(stripped)
    name = _NAME.match(stripped, written.end()) if written is not None else None
    if name is not None:
        return StatementEffect(True, frozenset({_last_part(name.group(0))}), ())
    if kind == "CREATE":
        created = _NEW_TABLE.match(stripped)
        name = _NAME.match(stripped, created.end()) if created is not None else None
        # A new table or view changes no rows; it only gives rows to a name that had none.
        return READ_ONLY if name is None else StatementEffect(False, frozenset(), (), created=frozenset(
            {_last_part(name.group(0))}))
    if kind == "DROP" and _DROPPED_SCHEMA.match(body) is None:
        return READ_ONLY  # no table: no rows change
    return UNKNOWN


def writing_table(name: str) -> StatementEffect:
    """The effect of a write into the table `name` (possibly qualified), made by no statement text."""
    found = _NAME.fullmatch(name.strip())
    return StatementEffect(True, frozenset({_last_part(found.group(0))}) if found is not None else None, (),
                           kinds=("INSERT",))


def _last_part(qualified: str) -> str:
    """The table's own name of a possibly qualified name, unquoted, in lower case."""
    parts = [m.group(0) for m in re.finditer(_PART, qualified)]
    last = parts[-1]
    if last.startswith('"'):
        last = last[1:-1].replace('""', '"')
    return last.lower()


def _parse(text: str):
    """(kind name, statement text) of every statement of `text`, or None when the parser refuses it.

    Parsed on a private connection: the parser needs no catalog, and the model's connection keeps its pending
    result and its transaction untouched.
    """
    import duckdb

    from .private_database import private_cursor

    with _PARSER_LOCK:
        if _PARSER["con"] is None:
            _PARSER["con"] = private_cursor()
        try:
            parsed = _PARSER["con"].extract_statements(text)
        except duckdb.InterruptException:
            raise
        except Exception:
            return None
    return [(statement.type.name, statement.query) for statement in parsed]



# A write of given rows: an INSERT of a VALUES list, reading no table.
_VALUES_INSERT = re.compile(
    r"insert\s+(?:or\s+(?:ignore|replace)\s+)?into\s+" + _NAME.pattern + r"\s*(?:\([^()]*\)\s*)?values\b",
    re.IGNORECASE)
_READ_WORD = re.compile(r"\b(?:select|from|table)\b", re.IGNORECASE)


def reads_no_table(text: str, effect: StatementEffect) -> bool:
    """Whether `text` is one statement that reads no table: a COMMIT or a ROLLBACK, or an INSERT of a VALUES list.

    Inside a caller's transaction such a statement needs no derived data brought up to date before it, and any
    statement that fails there aborts the whole transaction."""
    if effect.statements != 1:
        return False
    if len(effect.transactions) == 1:
        return effect.transactions[0] in ("end", "undo")
    body = without_leading_comments(text)
    written = _VALUES_INSERT.match(body)
    return written is not None and _READ_WORD.search(body, written.end()) is None
