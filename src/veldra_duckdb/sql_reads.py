"""What a compiled statement may read: the names it mentions, read by DuckDB's own tokenizer, with the views it reads
opened up to the statements they stand for.

The answer errs on the side of reading: every identifier counts as a table or column it may read, a table named in a
text literal (a table function's argument) counts as read, and a star in a select list counts as reading every
column of every table the statement reads.
"""

from __future__ import annotations

from typing import Any, NamedTuple

import duckdb

_IDENTIFIER = duckdb.token_type.identifier
_STRING = duckdb.token_type.string_const
# A star after one of these stands for whole rows (`SELECT *`, `t.*`, `SELECT a, *`), not for a product.
_BEFORE_ROW_STAR = frozenset({"select", "distinct", "all", ",", "."})
_MOST_VIEWS = 1_000


class ReadNames(NamedTuple):
    """The names a statement mentions (lower case), its text literals (lower case), and whether it reads whole
    rows."""

    names: frozenset
    texts: tuple
    whole_rows: bool

    def reads_table(self, table: str) -> bool:
        name = table.lower()
        return name in self.names or any(_holds_word(text, name) for text in self.texts)

    def reads_column(self, table: str, column: str) -> bool:
        return self.reads_table(table) and (self.whole_rows or column.lower() in self.names)

    def reads_relation(self, relation: tuple) -> bool:
        """Whether it may read a stored relation: ("value", table, column) for a member's column, (kind, table) for
        the rows of a table."""
        if relation[0] == "value":
            return self.reads_column(relation[1], relation[2])
        return self.reads_table(relation[1])


def _holds_word(text: str, word: str) -> bool:
    start = text.find(word)
    while start != -1:
        end = start + len(word)
        before = text[start - 1] if start > 0 else " "
        after = text[end] if end < len(text) else " "
        if not (before.isalnum() or before == "_") and not (after.isalnum() or after == "_"):
            return True
        start = text.find(word, start + 1)
    return False


def _unquoted(token: str) -> str:
    if len(token) >= 2 and token[0] == '"' and token[-1] == '"':
        return token[1:-1].replace('""', '"')
    return token


def _scan(sql: str) -> tuple:
    """(identifiers, text literals, whole-row star) of one SQL text."""
    tokens = duckdb.tokenize(sql)
    names: set = set()
    texts: list = []
    whole_rows = False
    previous = ""
    for index, (start, kind) in enumerate(tokens):
        end = tokens[index + 1][0] if index + 1 < len(tokens) else len(sql)
        text = sql[start:end].strip()
        if kind == _IDENTIFIER:
            names.add(_unquoted(text).lower())
        elif kind == _STRING:
            texts.append(text.lower())
        if (text == "*" and previous in _BEFORE_ROW_STAR) or text.lower() == "columns":
            whole_rows = True  # COLUMNS(...) picks columns by a pattern
        previous = text.lower()
    return names, texts, whole_rows


def view_statements(model: Any) -> dict:
    """The statement behind each view a statement may name (lower case names): the database's own views and the
    model's view concepts (under their names and their tables' names)."""
    statements: dict = {}
    rows = model.con.execute("SELECT view_name, sql FROM duckdb_views() WHERE NOT internal LIMIT ?",
                             [_MOST_VIEWS]).fetchall()
    for name, sql in rows:
        if sql is not None:
            statements[str(name).lower()] = str(sql)
    concepts = {concept._concept_name: concept for concept in getattr(model, "concepts", None) or []}
    for name, sql in (getattr(model, "views", None) or {}).items():
        statements[str(name).lower()] = str(sql)
        concept = concepts.get(name)
        if concept is not None:
            statements[str(concept.table_name).lower()] = str(sql)
    return statements


def read_names(model: Any, sql: str, views: Any = None) -> ReadNames:
    """What ``sql``, run on ``model``'s connection, may read, the views it names opened up (to any depth); ``views``
    are the `view_statements` of the model when the caller has them."""
    names, texts, whole_rows = _scan(sql)
    views = view_statements(model) if views is None else views
    opened: set = set()
    waiting = [name for name in names if name in views]
    while len(waiting) > 0:
        view = waiting.pop()
        if view in opened:
            continue
        opened.add(view)
        more, more_texts, more_rows = _scan(views[view])
        names |= more
        texts.extend(more_texts)
        whole_rows = whole_rows or more_rows
        waiting.extend(name for name in more if name in views and name not in opened)
    return ReadNames(frozenset(names), tuple(texts), whole_rows)
