"""A statement text read as DuckDB's own tokenizer reads it: its words and marks, without comments or literals in
the way, and the statements of a script.

Names come back unquoted ("a""b" is a"b) and, unless they were quoted, in lower case; quoted names keep their case
and are told apart from words, so that a column named "if" is not read as the word IF.
"""

from __future__ import annotations

import re
from typing import NamedTuple

_WORD = re.compile(r"[\w$]+")


class Token(NamedTuple):
    text: str  # a word or name as read (see above); a mark's first character; "" for a literal
    quoted: bool  # a quoted name
    kind: str  # the tokenizer's kind: "identifier", "keyword", "operator", "numeric_const", "string_const"
    start: int  # its offset in the text

    def is_word(self, *words: str) -> bool:
        """Whether this is one of `words` (lower case), written unquoted."""
        return not self.quoted and self.kind in ("identifier", "keyword") and self.text in words

    @property
    def is_name(self) -> bool:
        return self.kind in ("identifier", "keyword")


def tokens(text: str) -> list | None:
    """The tokens of `text`, in order; None when the tokenizer cannot read it."""
    import duckdb

    try:
        found = duckdb.tokenize(text)
    except Exception:
        return None
    read = []
    for start, kind in found:
        kind_name = getattr(kind, "name", str(kind))
        read.append(_token_at(text, start, kind_name))
    return read


def _token_at(text: str, start: int, kind: str) -> Token:
    if kind in ("string_const", "numeric_const"):
        return Token("", False, kind, start)
    if text.startswith('"', start):
        close = start + 1
        while True:
            close = text.find('"', close)
            if close < 0 or not text.startswith('"', close + 1):
                break
            close += 2
        end = len(text) if close < 0 else close
        return Token(text[start + 1:end].replace('""', '"'), True, kind, start)
    word = _WORD.match(text, start)
    if word is None or kind == "operator":
        return Token(text[start:start + 1], False, kind, start)
    return Token(word.group(0).lower(), False, kind, start)


def statement_texts(text: str) -> list | None:
    """The statements of the script `text`, each as written, cut at the semicolons between them (none inside a
    literal, a quoted name or a comment); a stretch that holds no token is no statement. None when the tokenizer
    cannot read the text."""
    read = tokens(text)
    if read is None:
        return None
    pieces, start, holds_token = [], 0, False
    for token in read:
        if token.kind == "operator" and token.text == ";":
            if holds_token:
                pieces.append(text[start:token.start])
            start, holds_token = token.start + 1, False
        else:
            holds_token = True
    if holds_token:
        pieces.append(text[start:])
    return pieces
