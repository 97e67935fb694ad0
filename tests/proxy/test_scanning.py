"""Quote-aware statement scanning, statement-shape tests and the VALUES readers."""

import re

import pytest

from veldra_duckdb.proxy import (
    _CREATE_TABLE_PLAIN_RE,
    _DDL_TABLE_RE,
    _DOLLAR_QUOTE_RE,
    _FIVM_AND_SPLIT,
    _FIVM_ANY_WRITE_TARGET_RE,
    _FIVM_CREATE_VIEW_NAME_RE,
    _FIVM_DELETE_PATTERN,
    _FIVM_EQUALITY_PATTERN,
    _FIVM_INSERT_PATTERN,
    _FIVM_RETURNING_TARGET_RE,
    _FIVM_UPDATE_TARGET_RE,
    _FIVM_UPDATE_PATTERN,
    _FIVM_UPSERT_DO_UPDATE_RE,
    _FIVM_VIEW_REGISTRATION_RE,
    _WRITE_STATEMENT_RE,
    _has_comment_or_returning_outside_literals,
    _is_schema_only_ddl,
    _matches_outside_literals,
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


@pytest.mark.parametrize(
    ("sql", "i", "expected"),
    [
        ("''", 0, (2, True)),
        ("'it''s'", 0, (7, True)),
        ("'abc", 0, (4, False)),
        ("'abc''", 0, (6, False)),  # the doubled quote is content
        ("abc", 0, None),
        ("(x", 0, None),
        ("$1", 0, None),
        (r"E'a\'b'", 1, (7, True)),  # escape string: the backslash escapes the quote
        (r"'a\'b'", 0, (4, True)),  # plain string: the backslash is ordinary
        (r"note'a\'b'", 4, (8, True)),  # an E that ends a word is no prefix
        ("e'x\\", 1, (4, False)),  # a trailing backslash swallows the end
        ('"a""b" x', 0, (6, True)),
        ("$$it's$$", 0, (8, True)),
        ("$tag$ a $$ b $tag$", 0, (18, True)),
        ("$Tag$ x $tag$", 0, (13, False)),  # tags compare case-sensitively
        ("a$b$c", 1, (5, False)),
    ],
)
def test_skip_literal(sql, i, expected):
    assert _skip_literal(sql, i) == expected


def test_scan_records_depth_outside_literals_only():
    positions, complete = _scan_outside_literals("f(a, 'x)')")
    assert complete
    assert positions == [(0, 0), (1, 1), (2, 1), (3, 1), (4, 1), (9, 0)]
    assert _scan_outside_literals("a) (b")[0][1] == (1, -1)
    assert _scan_outside_literals("x 'open") == ([(0, 0), (1, 0)], False)


@pytest.mark.parametrize(
    ("sql", "pieces"),
    [
        (
            "CREATE TABLE t (x VARCHAR DEFAULT 'a;b'); ALTER TABLE t ADD COLUMN y INTEGER;",
            ["CREATE TABLE t (x VARCHAR DEFAULT 'a;b')", " ALTER TABLE t ADD COLUMN y INTEGER", ""],
        ),
        ("", [""]),
        ("a;;b", ["a", "", "b"]),
        ("SELECT 'x; SELECT 2", ["SELECT 'x; SELECT 2"]),
        ("SELECT $q$;$q$; x", ["SELECT $q$;$q$", " x"]),
        ("SELECT E'\\';'; x", ["SELECT E'\\';'", " x"]),
        ("f(a; b); c", ["f(a; b)", " c"]),
        ("a -- c;\nb", ["a -- c", "\nb"]),  # comments are not literals
    ],
)
def test_split_statements(sql, pieces):
    assert _split_statements(sql) == pieces


@pytest.mark.parametrize(
    ("stmt", "expected"),
    [
        ("  DELETE FROM t", "  DELETE FROM t"),
        ("WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x"),
        (
            "WITH d AS (SELECT id FROM t WHERE note = 'delete me') DELETE FROM t WHERE id IN (SELECT id FROM d)",
            "DELETE FROM t WHERE id IN (SELECT id FROM d)",
        ),
        ("WITH update_log AS (SELECT 1) UPDATE t SET x = 1", "UPDATE t SET x = 1"),
        ("WITH update AS (SELECT 1) DELETE FROM t", "update AS (SELECT 1) DELETE FROM t"),
        ("WITH d AS (SELECT 1) DELETE FROM t WHERE x = 'oops", "WITH d AS (SELECT 1) DELETE FROM t WHERE x = 'oops"),
    ],
)
def test_strip_leading_ctes(stmt, expected):
    assert _strip_leading_ctes(stmt) == expected


@pytest.mark.parametrize(
    ("stmt", "expected"),
    [
        ("UPDATE t SET x = 1 WHERE note <> '--'", False),
        ("UPDATE t SET x = 'returning'", False),
        ("UPDATE t SET returning_flag = 1", False),
        ("UPDATE t SET x = $$--$$", False),
        ("SELECT 1 */", False),
        ("DELETE FROM t -- note", True),
        ("SELECT /* note */ 1", True),
        ("DELETE FROM t RETURNING id", True),
        ("SELECT t.returning FROM t", True),
        ("UPDATE t SET x = 'oops", True),
    ],
)
def test_comment_or_returning(stmt, expected):
    assert _has_comment_or_returning_outside_literals(stmt) is expected


@pytest.mark.parametrize(
    ("stmt", "count"),
    [
        ("UPDATE UserRoles SET note='from me', RoleId=20 WHERE UserId=1", 0),
        ("UPDATE t SET x = 1 FROM s WHERE t.id = s.id", 1),
        ("UPDATE t SET x = 'from' FROM s WHERE x = 'unterminated", 2),  # unreadable: every match
    ],
)
def test_matches_outside_literals(stmt, count):
    assert len(list(_matches_outside_literals(re.compile(r"\bfrom\b", re.IGNORECASE), stmt))) == count


@pytest.mark.parametrize(
    ("stmt", "expected"),
    [
        ("UPDATE t SET a = ? WHERE id = ?", ("UPDATE t SET a = ? ", " id = ?", 1)),
        ("UPDATE t SET a = ?, b = 'x?' WHERE id = 1", ("UPDATE t SET a = ?, b = 'x?' ", " id = 1", 1)),
        ("UPDATE t SET note = 'where' WHERE id = 1", ("UPDATE t SET note = 'where' ", " id = 1", 0)),
        ('UPDATE t SET "where" = 1 WHERE id = 1', ('UPDATE t SET "where" = 1 ', " id = 1", 0)),
        (
            "UPDATE t SET a = (SELECT max(x) FROM u WHERE u.k = t.k) WHERE id = 1",
            ("UPDATE t SET a = (SELECT max(x) FROM u WHERE u.k = t.k) ", " id = 1", 0),
        ),
        ("UPDATE t SET somewhere = 1 WHERE(id = 1)", ("UPDATE t SET somewhere = 1 ", "(id = 1)", 0)),
        ("UPDATE t SET a = 1", ("UPDATE t SET a = 1", None, 0)),
        ("UPDATE t SET a = 1 where", ("UPDATE t SET a = 1 ", "", 0)),
        ("UPDATE t SET a = 'abc", (None, None, 0)),
    ],
)
def test_split_top_level_where(stmt, expected):
    assert _split_top_level_where(stmt) == expected


@pytest.mark.parametrize(
    ("stmt", "expected"),
    [
        ("ALTER TABLE person ADD COLUMN age BIGINT", True),
        ('alter table if exists "Per son" add if not exists "the age" BIGINT', True),
        ("ALTER TABLE person ADD COLUMN age", True),  # COLUMN is read as the column name
        ("ALTER TABLE person ADD age", False),
        ("ALTER TABLE main.person ADD COLUMN age BIGINT", False),
        ("ALTER TABLE person DROP COLUMN age", False),
        ("CREATE TABLE IF NOT EXISTS person(id BIGINT)", True),
        ('CREATE OR REPLACE TEMP TABLE "p" (id BIGINT)', True),
        ("CREATE TABLE t (a INT); DROP TABLE u", True),
        ("CREATE TABLE p AS SELECT 1", False),
        ("CREATE VIEW v AS SELECT 1", False),
        ("CREATE GLOBAL TEMP TABLE p (id BIGINT)", False),
        ("BEGIN", False),
    ],
)
def test_schema_only_ddl(stmt, expected):
    assert _is_schema_only_ddl(stmt) is expected


@pytest.mark.parametrize(
    ("pattern", "text", "groups"),
    [
        (_FIVM_RETURNING_TARGET_RE, 'INSERT OR IGNORE INTO s."T" VALUES (1)', ("INSERT OR IGNORE INTO", None, "T")),
        (_FIVM_RETURNING_TARGET_RE, "delete from s.t where x=1", (None, "delete from", "t")),
        (_FIVM_RETURNING_TARGET_RE, "WITH x AS (SELECT 1) DELETE FROM t", None),
        (_FIVM_UPDATE_TARGET_RE, "UPDATE s.t AS x SET a=1", ("s", "t", "x", None)),
        (_FIVM_UPDATE_TARGET_RE, "UPDATE t x SET a=1", (None, "t", None, "x")),
        (_FIVM_UPDATE_TARGET_RE, "UPDATE t SET a=1", (None, "t", None, None)),
    ],
)
def test_target_patterns(pattern, text, groups):
    m = pattern.match(text)
    assert (m.groups() if m else None) == groups


@pytest.mark.parametrize(
    ("text", "found"),
    [
        ("INSERT INTO t VALUES (1) ON CONFLICT (id)\nDO UPDATE SET a = 1", True),
        ("INSERT OR REPLACE INTO t VALUES (1)", True),
        ("INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING", False),
    ],
)
def test_upsert_pattern(text, found):
    assert bool(_FIVM_UPSERT_DO_UPDATE_RE.search(text)) is found


def _groups(m):
    return m.groups() if m else None


@pytest.mark.parametrize(
    ("read", "text", "expected"),
    [
        (lambda t: _groups(_DOLLAR_QUOTE_RE.match(t)), "$$ x", (None,)),
        (lambda t: _groups(_DOLLAR_QUOTE_RE.match(t)), "$tag$ x", ("tag",)),
        (lambda t: _groups(_DOLLAR_QUOTE_RE.match(t)), "$1$", None),
        (lambda t: _groups(_DDL_TABLE_RE.match(t)), "create table main.foo (a int)", None),
        (lambda t: _groups(_DDL_TABLE_RE.match(t)), "drop table if exists foo;", (None, "foo")),
        (lambda t: _groups(_DDL_TABLE_RE.match(t)), 'CREATE VIEW "my view" AS SELECT 1', ("my view", None)),
        (lambda t: _groups(_CREATE_TABLE_PLAIN_RE.match(t)), 'CREATE TABLE IF NOT EXISTS "P q" (id INT)', ("P q", None)),
        (lambda t: _groups(_CREATE_TABLE_PLAIN_RE.match(t)), "CREATE TABLE t AS SELECT 1", None),
        (
            lambda t: _groups(_FIVM_INSERT_PATTERN.search(t)),
            "INSERT INTO t (a, b) VALUES (1, 2),\n(3, 4);",
            ("t", "a, b", "(1, 2),\n(3, 4);"),
        ),
        (lambda t: _groups(_FIVM_UPDATE_PATTERN.search(t)), "UPDATE t SET a = s.a FROM s WHERE t.id = s.id", None),
        (lambda t: _groups(_FIVM_DELETE_PATTERN.search(t)), "DELETE FROM t", None),
        (lambda t: _groups(_FIVM_DELETE_PATTERN.search(t)), 'delete from "t" where a = 1 ;', ("t", "a = 1")),
        (lambda t: _FIVM_AND_SPLIT.split(t), "a = 1 AND b = 'x and y'", ["a = 1", "b = 'x", "y'"]),
        (lambda t: _groups(_FIVM_EQUALITY_PATTERN.match(t)), "y'", None),
        (lambda t: _groups(_FIVM_EQUALITY_PATTERN.match(t)), ' "Name" =  \'x\' ', ("Name", "'x'")),
        (lambda t: _groups(_WRITE_STATEMENT_RE.match(t)), "inserted INTO t", None),
        (lambda t: _groups(_WRITE_STATEMENT_RE.match(t)), "\n Delete FROM t", ("Delete",)),
        (lambda t: bool(_FIVM_VIEW_REGISTRATION_RE.search(t)), "SELECT 'VESK_FIVM'", True),
        (
            lambda t: _FIVM_CREATE_VIEW_NAME_RE.findall(t),
            "SELECT vesk_create_incremental_view('alpha', 'q'), VESK_CREATE_INCREMENTAL_VIEW_RECURSIVE ( 'beta', 'r')",
            ["alpha", "beta"],
        ),
    ],
)
def test_recognition_patterns(read, text, expected):
    assert read(text) == expected


@pytest.mark.parametrize(
    ("stmt", "i", "word", "expected"),
    [
        ("UPDATE t", 0, "update", True),
        ("UPDATE", 0, "update", True),
        ("xupdate t", 1, "update", False),
        ("update_t", 0, "update", False),
        ("UPD", 0, "update", False),
        ("update t", 0, "UPDATE", False),
        ("éupdate t", 1, "update", False),  # letters of any script are word characters
    ],
)
def test_word_at(stmt, i, word, expected):
    assert _word_at(stmt, i, word) is expected


def test_any_write_target_needs_a_following_blank():
    assert _FIVM_ANY_WRITE_TARGET_RE.search("x; UPDATE s.t SET a=1").group(2) == "t"
    assert _FIVM_ANY_WRITE_TARGET_RE.search("update t") is None


@pytest.mark.parametrize(
    ("text", "items"),
    [
        ("('a,b', 10)", ["'a,b'", " 10"]),
        ("(list_value(1, 2), 3)", ["list_value(1, 2)", " 3"]),
        ("('c)d', 10)", ["'c)d'", " 10"]),
        ('("x,y", 1)', ['"x,y"', " 1"]),
        ("(1, 2), (3, 4)", ["1", " 2"]),
        ("(1, 2) RETURNING *", ["1", " 2"]),
        ("()", []),
        ("(   )", []),
        ("", None),
        (" (1)", None),
        ("(1, 2", None),
        ("('a, 2)", None),
    ],
)
def test_split_sql_tuple(text, items):
    assert _split_sql_tuple(text) == items


@pytest.mark.parametrize(
    ("text", "items"),
    [("", [""]), ("a,", ["a", ""]), ("a, 'b, c", ["a", " 'b, c"]), ("a), b, c", ["a), b, c"])],
)
def test_split_top_level_commas(text, items):
    assert _split_top_level_commas(text) == items


@pytest.mark.parametrize(
    ("token", "value"),
    [
        (" 'it''s' ", "it's"),
        ('"a""b"', 'a"b'),
        ("'it''s", "'it''s"),
        ("''", ""),
        ("'", "'"),
        ("'?'", "?"),
        ("NULL", "NULL"),
        ("\"it''s\"", "it''s"),
    ],
)
def test_unquote_sql_literal(token, value):
    assert _unquote_sql_literal(token) == value
