"""The ALTER TABLE statements for which DuckDB rewrites a table's stored columns, read from their tokens.

DuckDB rewrites a table's stored columns when an ALTER adds a column (or a field of a struct column), drops one,
gives one a new type, makes one NOT NULL, renames a field of a struct column or adds a primary key. It cannot commit
such a change in a transaction that has already changed stored rows of the table. The table may be named in any way
DuckDB reads: bare, after its schema, or after its database and schema, quoted or not, in any case, with comments and
line breaks between the words.
"""

from __future__ import annotations

from typing import NamedTuple

from .sql_tokens import tokens

ADD_COLUMN = "add column"
RESHAPE_COLUMN = "reshape column"  # drop it, give it a new type, or make it NOT NULL
RENAME_FIELD = "rename field"
ADD_PRIMARY_KEY = "add primary key"


class StoredColumnChange(NamedTuple):
    kind: str  # ADD_COLUMN, RESHAPE_COLUMN, RENAME_FIELD or ADD_PRIMARY_KEY
    table: str  # the table's own name (its last name part), unquoted, lower case
    qualifier: tuple  # the database and schema parts written before it, unquoted, lower case (empty when bare)
    column: str  # the column, or the path of a struct field (s.a), unquoted, lower case; "" for a primary key
    conditional: bool  # IF NOT EXISTS for an added column, IF EXISTS for a dropped one

    @property
    def is_field(self) -> bool:
        return "." in self.column


def stored_column_change(statement_text: str) -> StoredColumnChange | None:
    """How the single statement `statement_text` changes its table's stored columns; None for one that does not
    (any statement but such an ALTER TABLE, or one DuckDB cannot read)."""
    read = tokens(statement_text)
    if read is None or len(read) < 4 or not (read[0].is_word("alter") and read[1].is_word("table")):
        return None
    at = 2
    if _words_at(read, at, "if", "exists"):
        at += 2
    name, at = _dotted_name(read, at)
    if name is None or len(name) > 3 or at >= len(read):
        return None
    table, qualifier = name[-1], tuple(name[:-1])
    action = read[at]
    at += 1
    if action.is_word("add"):
        if _words_at(read, at, "primary", "key"):
            return StoredColumnChange(ADD_PRIMARY_KEY, table, qualifier, "", False)
        if _words_at(read, at, "constraint") or _words_at(read, at, "unique") or _words_at(read, at, "check") or \
                _words_at(read, at, "foreign"):
            return None  # a constraint of its own (DuckDB refuses it)
        at = _skipped(read, at, "column")
        conditional = _words_at(read, at, "if", "not", "exists")
        column, at = _dotted_name(read, at + 3 if conditional else at)
        return None if column is None else StoredColumnChange(ADD_COLUMN, table, qualifier, ".".join(column),
                                                              conditional)
    if action.is_word("drop"):
        if _words_at(read, at, "constraint"):
            return None
        at = _skipped(read, at, "column")
        conditional = _words_at(read, at, "if", "exists")
        column, at = _dotted_name(read, at + 2 if conditional else at)
        return None if column is None else StoredColumnChange(RESHAPE_COLUMN, table, qualifier, ".".join(column),
                                                              conditional)
    if action.is_word("alter"):
        column, at = _dotted_name(read, _skipped(read, at, "column"))
        if column is None:
            return None
        if _words_at(read, at, "type") or _words_at(read, at, "set", "data", "type") or \
                _words_at(read, at, "set", "not", "null"):
            return StoredColumnChange(RESHAPE_COLUMN, table, qualifier, ".".join(column), False)
        return None  # a default set or dropped, NOT NULL dropped: the stored columns stay as they are
    if action.is_word("rename"):
        column, at = _dotted_name(read, _skipped(read, at, "column"))
        if column is None or len(column) < 2:
            return None  # the table or a column renamed: only the catalog changes
        return StoredColumnChange(RENAME_FIELD, table, qualifier, ".".join(column), False)
    return None


def _words_at(read: list, at: int, *words: str) -> bool:
    return at + len(words) <= len(read) and all(read[at + i].is_word(word) for i, word in enumerate(words))


def _skipped(read: list, at: int, word: str) -> int:
    return at + 1 if _words_at(read, at, word) else at


def _dotted_name(read: list, at: int) -> tuple:
    """(the parts of the name that starts at `at`, where it ends); (None, at) when no name starts there."""
    if at >= len(read) or not read[at].is_name:
        return None, at
    parts = [read[at].text.lower()]
    at += 1
    while at + 1 < len(read) and read[at].kind == "operator" and read[at].text == "." and read[at + 1].is_name:
        parts.append(read[at + 1].text.lower())
        at += 2
    return parts, at
