"""The statement scanners against a plain character-by-character reference scanner, on tricky and generated texts."""

import random
import re

import pytest

from veldra_duckdb.sql_scanning import (
    _end_of_quoted,
    _first_match_outside_literals,
    _has_comment_or_returning_outside_literals,
    _matches_outside_literals,
    _positions_outside_literals,
    _scan_outside_literals,
    _skip_literal,
    _split_sql_tuple,
    _split_statements,
    _split_top_level_commas,
    _split_top_level_where,
    _strip_leading_ctes,
)

# -- the reference: one step per character, no shortcuts ------------------------------------------


def _ref_is_word_char(ch):
    return ch.isalnum() or ch == "_"


def _ref_skip_quoted(text, i, escaped):
    quote = text[i]
    j = i + 1
    while j < len(text):
        if escaped and text[j] == "\\":
            j += 2
            continue
        if text[j] == quote:
            if j + 1 < len(text) and text[j + 1] == quote:
                j += 2
                continue
            return (j + 1, True)
        j += 1
    return (len(text), False)


def _ref_skip_literal(text, i, plain=False):
    ch = text[i]
    if ch == "$" and not plain:
        j = i + 1
        if j < len(text) and (text[j].isascii() and (text[j].isalpha() or text[j] == "_")):
            j += 1
            while j < len(text) and text[j].isascii() and (text[j].isalnum() or text[j] == "_"):
                j += 1
        if j >= len(text) or text[j] != "$":
            return None
        tag = text[i:j + 1]
        k = j + 1
        while k + len(tag) <= len(text):
            if text[k:k + len(tag)] == tag:
                return (k + len(tag), True)
            k += 1
        return (len(text), False)
    if ch not in "'\"":
        return None
    escaped = (not plain and ch == "'" and i > 0 and text[i - 1] in "eE"
               and (i == 1 or not _ref_is_word_char(text[i - 2])))
    return _ref_skip_quoted(text, i, escaped)


def _ref_scan(text, plain=False):
    """(positions, complete): (index, depth) of every character outside literals."""
    positions = []
    depth = 0
    i = 0
    while i < len(text):
        literal = _ref_skip_literal(text, i, plain)
        if literal is not None:
            if not literal[1]:
                return positions, False
            i = literal[0]
            continue
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
        positions.append((i, depth))
        i += 1
    return positions, True


def _ref_word_at(text, i, word):
    end = i + len(word)
    return (text[i:end].lower() == word and (i == 0 or not _ref_is_word_char(text[i - 1]))
            and (end >= len(text) or not _ref_is_word_char(text[end])))


def _ref_split(text, separator, plain):
    positions, _complete = _ref_scan(text, plain)
    items, start = [], 0
    for i, depth in positions:
        if depth == 0 and text[i] == separator:
            items.append(text[start:i])
            start = i + 1
    return items + [text[start:]]


def _ref_split_sql_tuple(text):
    if not text or text[0] != "(":
        return None
    for i, depth in _ref_scan(text, plain=True)[0]:
        if depth == 0 and text[i] == ")":
            inner = text[1:i]
            return [] if not inner.strip() else _ref_split(inner, ",", True)
    return None


def _ref_strip_leading_ctes(stmt):
    text = stmt.lstrip()
    if text[:4].lower() != "with":
        return stmt
    positions, complete = _ref_scan(text)
    if not complete:
        return stmt
    for i, depth in positions:
        if depth == 0 and any(_ref_word_at(text, i, w) for w in ("insert", "delete", "update", "merge")):
            return text[i:]
    return stmt


def _ref_has_comment_or_returning(stmt):
    positions, complete = _ref_scan(stmt)
    if not complete:
        return True
    return any(stmt[i:i + 2] in ("--", "/*") or _ref_word_at(stmt, i, "returning") for i, _depth in positions)


def _ref_split_top_level_where(stmt):
    positions, complete = _ref_scan(stmt)
    placeholders = 0
    for i, depth in positions:
        if stmt[i] == "?":
            placeholders += 1
        elif depth == 0 and _ref_word_at(stmt, i, "where"):
            return (stmt[:i], stmt[i + 5:], placeholders)
    return (stmt, None, placeholders) if complete else (None, None, 0)


_FROM_RE = re.compile(r"\bfrom\b", re.IGNORECASE)


def _ref_matches(pattern, stmt):
    positions, complete = _ref_scan(stmt)
    outside = {i for i, _depth in positions}
    return [m.span() for m in pattern.finditer(stmt) if not complete or m.start() in outside]


# -- texts ------------------------------------------------------------------------------------------

TRICKY = [
    "",
    "'",
    "''",
    "'it''s' ; x",
    "'abc''",
    "\"a\"\"b\" (x, y); z",
    r"SELECT E'a\'b; c' ; SELECT 1",
    "SELECT e'x\\",
    r"note'a\'b' ; x",
    "SELECT $$it's; (here)$$ ; $tag$ a $$ b $tag$; done",
    "$Tag$ x $tag$ ; y",
    "a$b$c",
    "SELECT $1, $2 FROM t; SELECT $_$ ; $_$",
    "f(a, 'x)') ; g((b), (c;d))",
    "a) (b; c",
    "UPDATE t SET x = 1 WHERE note <> '--'",
    "UPDATE t SET x = 'returning' WHERE y = 2",
    "UPDATE t SET returning_flag = 1",
    "UPDATE t SET x = $$--$$",
    "a */ b",
    "DELETE FROM t WHERE a = 1 -- note",
    "SELECT /* note */ 1",
    "DELETE FROM t RETURNING id",
    "SELECT t.returning FROM t",
    "UPDATE t SET x = 'oops",
    "UPDATE UserRoles SET note='from me', RoleId=20 WHERE UserId=1",
    "UPDATE t SET x = ? FROM s WHERE t.id = s.id AND y = ?",
    "UPDATE t SET a = (SELECT b FROM u WHERE c = ?) , d = ? WHERE e = ? AND f = '?'",
    "UPDATE t SET x = 'WHERE' , y = \"where\" WHERE z = 1",
    "UPDATE t SET somewhere = 1 WHERE_x = 2 where y = 3",
    "WITH d AS (SELECT id FROM t WHERE note = 'delete me') DELETE FROM t WHERE id IN (SELECT id FROM d)",
    "WITH update_log AS (SELECT 1) UPDATE t SET x = 1",
    "WITH update AS (SELECT 1) DELETE FROM t",
    "  with x AS (SELECT 1) SELECT * FROM x",
    "WITH x AS (SELECT 'insert') INSERT INTO t SELECT * FROM x; 'open",
    "withx insert into t values (1)",
    "WITH a AS (SELECT 1) MERGE INTO t USING a ON true",
    "('a', 'b''c', (1, 2), \"d,e\") , extra",
    "( 'a' , $$b,c$$ , E'x' )",
    "(  )",
    "('unterminated, 2)",
    "(1, (2, 3)",
    "SELECT vesk_clear_catalog(); SELECT 'vesk_clear_catalog()'",
    "SELECT 'ﬁ' from \"İnsert\" where Kelvin",  # non-ASCII letters and case folds
    "INSERT INTO t VALUES ('a;b', E'c\\'; d', $q$e;f$q$); DELETE FROM t WHERE x = ';'",
]

_QUOTES = ["'", "''", "\"", "\"\"", "E'", "e'", "xe'", "\\", "\\'", "$", "$$", "$t$", "$T$", "$_x$"]
_LITERALS = ["'a;b'", "'it''s (x'", "\"c,d\"", "E'\\'; '", "$$ where ; $$", "$t$ -- ) $t$", "'--'", "'returning'"]
_PLAIN = [
    "$1", "(", ")", ",", ";", "--", "-", "/*", "*/", "/", "*", "?", " ", "  ", "\n", "\t", "returning", "RETURNING",
    "Returning_x", "where", "WHERE", "Where", "insert", "INSERT", "delete", "update", "Update", "merge", "with ", "WITH",
    "x", "a_b", "1", ".", "_", "é", "İ", "\u212a", "ſ", "from", "FROM", "vesk_clear_catalog", "select", "=",
]


def _generated(count, seed):
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        pieces = []
        for _ in range(rng.randint(0, 24)):
            roll = rng.random()
            pool = _QUOTES if roll < 0.06 else _LITERALS if roll < 0.2 else _PLAIN
            pieces.append(rng.choice(pool))
        if rng.random() < 0.3:
            pieces.insert(0, "(")
        if rng.random() < 0.3:
            pieces.insert(0, rng.choice(["WITH ", " with", "UPDATE t SET "]))
        texts.append("".join(pieces))
    return texts


TEXTS = TRICKY + _generated(3000, seed=20261217)


# -- the comparison -----------------------------------------------------------------------------------


def _check_all(text):
    assert _scan_outside_literals(text) == _ref_scan(text)
    positions, complete = _ref_scan(text)
    assert _positions_outside_literals(text) == (frozenset(i for i, _d in positions) if complete else None)
    for i in range(len(text)):
        assert _skip_literal(text, i) == _ref_skip_literal(text, i), i
        if text[i] in "'\"":
            end, terminated = _ref_skip_quoted(text, i, False)
            assert _end_of_quoted(text, i) == (end - 1 if terminated else end)
    assert _split_statements(text) == _ref_split(text, ";", False)
    assert _split_top_level_commas(text) == _ref_split(text, ",", True)
    assert _split_sql_tuple(text) == _ref_split_sql_tuple(text)
    assert _strip_leading_ctes(text) == _ref_strip_leading_ctes(text)
    assert _has_comment_or_returning_outside_literals(text) == _ref_has_comment_or_returning(text)
    assert _split_top_level_where(text) == _ref_split_top_level_where(text)
    assert [m.span() for m in _matches_outside_literals(_FROM_RE, text)] == _ref_matches(_FROM_RE, text)
    first = _first_match_outside_literals(_FROM_RE, text)
    expected = _ref_matches(_FROM_RE, text)
    assert (None if first is None else first.span()) == (expected[0] if expected else None)


@pytest.mark.parametrize("text", TRICKY)
def test_tricky_statements_read_as_the_reference_reads_them(text):
    _check_all(text)


def test_generated_statements_read_as_the_reference_reads_them():
    for text in TEXTS[len(TRICKY):]:
        try:
            _check_all(text)
        except AssertionError as exc:
            raise AssertionError("differs on " + repr(text)) from exc


def test_generated_texts_reach_every_outcome():
    """The generator is only worth its time if it produces readable, unreadable and split texts alike."""
    generated = TEXTS[len(TRICKY):]
    unreadable = sum(1 for text in generated if not _ref_scan(text)[1])
    split = sum(1 for text in generated if len(_ref_split(text, ";", False)) > 1)
    commented = sum(1 for text in generated if _ref_scan(text)[1] and _ref_has_comment_or_returning(text))
    stripped = sum(1 for text in generated if _ref_strip_leading_ctes(text) != text)
    where = sum(1 for text in generated if _ref_split_top_level_where(text)[1] is not None)
    assert min(unreadable, split, commented, stripped, where) >= 30
    assert len(generated) - unreadable >= 600
