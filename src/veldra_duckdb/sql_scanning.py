"""Quote-aware reading of SQL statement text: one scanner that walks outside literals, and the splitters built on it."""

import functools
import re

_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")


class _UnterminatedLiteral(Exception):
    """Raised by the scanner when a literal opens but never closes."""


def _is_word_char(ch):
    return ch.isalnum() or ch == "_"


def _skip_quoted(text, i, escaped):
    """(end, terminated) of the quoted literal opening at `i`; `escaped` honours backslash escapes."""
    quote = text[i]
    n = len(text)
    j = i + 1
    while j < n:
        c = text[j]
        if escaped and c == "\\":
            j += 2
            continue
        if c == quote:
            if j + 1 < n and text[j + 1] == quote:
                j += 2
                continue
            return (j + 1, True)
        j += 1
    return (n, False)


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
    return _skip_quoted(sql, i, escaped)


def _skip_plain_quoted(text, i):
    """Like `_skip_literal`, for plain '...' and "..." literals only (no escapes, no dollar quotes)."""
    if text[i] not in "'\"":
        return None
    return _skip_quoted(text, i, False)


def _end_of_quoted(text, i):
    """Offset of the delimiter closing the quoted literal opened at `i`, or the text length."""
    end, terminated = _skip_quoted(text, i, False)
    return end - 1 if terminated else end


def _walk_outside_literals(text, skip=_skip_literal):
    """Yield (index, paren depth) of every character outside literals, in order.

    `skip` says where a literal opening at an offset ends; the depth a parenthesis yields with
    already counts it. Raises _UnterminatedLiteral on reaching a literal that never closes.
    """
    depth = 0
    i = 0
    n = len(text)
    while i < n:
        literal = skip(text, i)
        if literal is not None:
            end, terminated = literal
            if not terminated:
                raise _UnterminatedLiteral()
            i = end
            continue
        ch = text[i]
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        yield i, depth
        i += 1


def _split_at_top_level(text, separator, skip):
    """Cut `text` at `separator` characters outside literals and parentheses; items are not trimmed.

    A literal that never closes ends the cutting: the rest of the text is the last item.
    """
    items = []
    start = 0
    try:
        for i, depth in _walk_outside_literals(text, skip):
            if depth == 0 and text[i] == separator:
                items.append(text[start:i])
                start = i + 1
    except _UnterminatedLiteral:
        pass
    items.append(text[start:])
    return items


def _split_top_level_commas(text):
    """Cut `text` at the commas outside quoted literals and parentheses; items are not trimmed."""
    return _split_at_top_level(text, ",", _skip_plain_quoted)


def _split_sql_tuple(text):
    """Items of the parenthesised tuple that `text` begins with, or None when it is unreadable."""
    if not text or text[0] != "(":
        return None
    try:
        for i, depth in _walk_outside_literals(text, _skip_plain_quoted):
            if depth == 0 and text[i] == ")":
                inner = text[1:i]
                if not inner.strip():
                    return []
                return _split_top_level_commas(inner)
    except _UnterminatedLiteral:
        return None
    return None


def _unquote_sql_literal(token):
    """The value of one VALUES or SET item: trimmed, and unquoted when properly wrapped."""
    token = token.strip()
    if len(token) >= 2 and token[0] == token[-1] and token[0] in "'\"":
        quote = token[0]
        return token[1:-1].replace(quote * 2, quote)
    return token


def _split_statements(sql):
    """Statement pieces of `sql`, cut at semicolons outside literals and parentheses."""
    return _split_at_top_level(sql, ";", _skip_literal)


def _scan_outside_literals(stmt):
    """(positions, complete): (index, paren depth) of every character outside literals."""
    positions = []
    try:
        for position in _walk_outside_literals(stmt):
            positions.append(position)
    except _UnterminatedLiteral:
        return positions, False
    return positions, True


@functools.lru_cache(maxsize=16)
def _positions_outside_literals(stmt):
    """Offsets of the characters outside literals, or None when a literal never closes (cached per text)."""
    positions, complete = _scan_outside_literals(stmt)
    if not complete:
        return None
    return frozenset(index for index, _depth in positions)


def _matches_outside_literals(pattern, stmt):
    """Matches of `pattern` in `stmt` that start outside literals (all of them if unreadable)."""
    matches = list(pattern.finditer(stmt))
    if len(matches) == 0:
        return
    outside = _positions_outside_literals(stmt)
    for m in matches:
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
    placeholders = 0
    try:
        for i, depth in _walk_outside_literals(stmt):
            ch = stmt[i]
            if ch == "?":
                placeholders += 1
            elif ch in "wW" and depth == 0 and _word_at(stmt, i, "where"):
                return (stmt[:i], stmt[i + 5:], placeholders)
    except _UnterminatedLiteral:
        return (None, None, 0)
    return (stmt, None, placeholders)
