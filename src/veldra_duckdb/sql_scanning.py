"""Quote-aware reading of SQL statement text: one scanner that finds the stretches outside literals, and the
splitters and tests built on it.

The scanner does not walk the text character by character: a regular expression jumps to the next character that
may open a literal, and each reader then searches the stretches outside literals for the few characters it cares
about (parentheses, its separator, the first letter of a keyword), keeping the parenthesis depth as it goes.
"""

import bisect
import functools
import math
import re

_DOLLAR_QUOTE_RE = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*)?\$")

# Characters at which a literal may open, for each of the two literal skippers below.
_LITERAL_OPENER_RE = re.compile(r"['\"$]")
_PLAIN_OPENER_RE = re.compile(r"['\"]")

# The characters a depth-keeping reader must see: parentheses and, per reader, its own marks. The keyword
# alternatives only find candidates (ASCII case-insensitively: no other character lower-cases to an ASCII letter
# of these words); `_word_at` decides.
_PARENS_RE = re.compile(r"[()]")
_CTE_WRITE_RE = re.compile(r"[()]|(?=insert|delete|update|merge)", re.IGNORECASE | re.ASCII)
_WHERE_MARKS_RE = re.compile(r"[()?]|(?=where)", re.IGNORECASE | re.ASCII)
_COMMENT_OR_RETURNING_RE = re.compile(r"--|/\*|(?=returning)", re.IGNORECASE | re.ASCII)
_BARE_FROM_RE = re.compile(r"[()]|(?=from)", re.IGNORECASE | re.ASCII)


def _is_word_char(ch):
    return ch.isalnum() or ch == "_"


def _skip_quoted(text, i, escaped):
    """(end, terminated) of the quoted literal opening at `i`; `escaped` honours backslash escapes."""
    quote = text[i]
    n = len(text)
    j = i + 1
    while True:
        close = text.find(quote, j)
        if escaped:
            backslash = text.find("\\", j, n if close < 0 else close)
            if backslash >= 0:
                j = backslash + 2
                if j >= n:
                    return (n, False)
                continue
        if close < 0:
            return (n, False)
        if close + 1 < n and text[close + 1] == quote:
            j = close + 2
            continue
        return (close + 1, True)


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


def _outside_spans(text, skip=_skip_literal):
    """(spans, complete): the (start, end) stretches of `text` outside literals, in order, and whether every
    literal closes. When one never closes, the spans stop at its opening.
    """
    opener = _PLAIN_OPENER_RE if skip is _skip_plain_quoted else _LITERAL_OPENER_RE
    spans = []
    start = 0
    i = 0
    search = opener.search
    while True:
        m = search(text, i)
        if m is None:
            break
        j = m.start()
        literal = skip(text, j)
        if literal is None:
            i = j + 1
            continue
        if j > start:
            spans.append((start, j))
        end, terminated = literal
        if not terminated:
            return spans, False
        start = i = end
    if start < len(text):
        spans.append((start, len(text)))
    return spans, True


@functools.lru_cache(maxsize=16)
def _statement_spans(stmt):
    """`_outside_spans` of `stmt` with the full literal skipper (cached per text)."""
    spans, complete = _outside_spans(stmt)
    return tuple(spans), complete


def _marks_outside(text, spans, marks):
    """Yield (index, paren depth) of every match of `marks` in `spans`; `marks` must match every parenthesis.

    The depth a parenthesis yields with already counts it.
    """
    depth = 0
    for start, end in spans:
        for m in marks.finditer(text, start, end):
            mark = m.group()
            if mark == "(":
                depth += 1
            elif mark == ")":
                depth -= 1
            yield m.start(), depth


def _positions_with_depth(text, skip):
    """(positions, complete): (index, paren depth) of every character outside literals, in order.

    The depth a parenthesis yields with already counts it; when a literal never closes, the positions stop at
    its opening.
    """
    spans, complete = _outside_spans(text, skip)
    positions = []
    depth = 0
    for start, end in spans:
        at = start
        for m in _PARENS_RE.finditer(text, start, end):
            paren = m.start()
            positions.extend((k, depth) for k in range(at, paren))
            depth += 1 if m.group() == "(" else -1
            positions.append((paren, depth))
            at = paren + 1
        positions.extend((k, depth) for k in range(at, end))
    return positions, complete


@functools.cache
def _separator_marks(separator):
    return re.compile("[()" + re.escape(separator) + "]")


def _split_at_top_level(text, separator, skip):
    """Cut `text` at `separator` characters outside literals and parentheses; items are not trimmed.

    A literal that never closes ends the cutting: the rest of the text is the last item.
    """
    if separator not in text:
        return [text]
    items = []
    start = 0
    spans, _complete = _outside_spans(text, skip)
    for i, depth in _marks_outside(text, spans, _separator_marks(separator)):
        if depth == 0 and text[i] == separator:
            items.append(text[start:i])
            start = i + 1
    items.append(text[start:])
    return items


def _split_top_level_commas(text):
    """Cut `text` at the commas outside quoted literals and parentheses; items are not trimmed."""
    return _split_at_top_level(text, ",", _skip_plain_quoted)


def _split_sql_tuple(text):
    """Items of the parenthesised tuple that `text` begins with, or None when it is unreadable."""
    if not text or text[0] != "(":
        return None
    spans, complete = _outside_spans(text, _skip_plain_quoted)
    for i, depth in _marks_outside(text, spans, _PARENS_RE):
        if depth == 0:
            inner = text[1:i]
            if not inner.strip():
                return []
            return _split_top_level_commas(inner)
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
    return _positions_with_depth(stmt, _skip_literal)


@functools.lru_cache(maxsize=16)
def _positions_outside_literals(stmt):
    """Offsets of the characters outside literals, or None when a literal never closes (cached per text)."""
    spans, complete = _statement_spans(stmt)
    if not complete:
        return None
    return frozenset(index for start, end in spans for index in range(start, end))


def _is_outside(spans, index):
    """Whether `index` lies in one of the ordered `spans`."""
    at = bisect.bisect_right(spans, (index, math.inf)) - 1
    return at >= 0 and spans[at][0] <= index < spans[at][1]


def _matches_outside_literals(pattern, stmt):
    """Matches of `pattern` in `stmt` that start outside literals (all of them if unreadable)."""
    matches = list(pattern.finditer(stmt))
    if len(matches) == 0:
        return
    spans, complete = _statement_spans(stmt)
    for m in matches:
        if not complete or _is_outside(spans, m.start()):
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
    spans, complete = _outside_spans(text)
    if not complete:
        return stmt
    for index, depth in _marks_outside(text, spans, _CTE_WRITE_RE):
        if depth != 0:
            continue
        for word in ("insert", "delete", "update", "merge"):
            if _word_at(text, index, word):
                return text[index:]
    return stmt


def _has_comment_or_returning_outside_literals(stmt):
    spans, complete = _statement_spans(stmt)
    if not complete:
        return True
    for start, end in spans:
        for m in _COMMENT_OR_RETURNING_RE.finditer(stmt, start, end):
            if m.end() > m.start() or _word_at(stmt, m.start(), "returning"):
                return True
    return False


def _has_top_level_from(stmt):
    """Whether `stmt` has a FROM outside literals and parentheses (a subquery's own FROM does not count); a text
    whose literal never closes counts as having one."""
    spans, complete = _outside_spans(stmt)
    if not complete:
        return True
    for i, depth in _marks_outside(stmt, spans, _BARE_FROM_RE):
        if depth == 0 and stmt[i] in "fF" and _word_at(stmt, i, "from"):
            return True
    return False


def _split_top_level_where(stmt):
    """(text before the top-level WHERE, predicate after it or None, '?' count before it)."""
    spans, complete = _outside_spans(stmt)
    placeholders = 0
    for i, depth in _marks_outside(stmt, spans, _WHERE_MARKS_RE):
        ch = stmt[i]
        if ch == "?":
            placeholders += 1
        elif ch in "wW" and depth == 0 and _word_at(stmt, i, "where"):
            return (stmt[:i], stmt[i + 5:], placeholders)
    if not complete:
        return (None, None, 0)
    return (stmt, None, placeholders)
