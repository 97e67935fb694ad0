"""Text rewrites of the engine's SQL: exact output for each input shape, and rows of rewritten SQL run by DuckDB."""

import duckdb
import pytest

from veldra_duckdb.compiler.sql_postprocess import (
    fix_where_having,
    postprocess_sql,
    rewrite_anti_semijoin_exists,
    rewrite_not_exists,
    split_top_level_commas,
    split_top_level_conjuncts,
)

T = 'SELECT "t"."k" FROM "T" AS "t" '


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        pytest.param(
            'SELECT "c"."city", COUNT("s"."id") FROM "Customer" AS "c", "Sale" AS "s" WHERE "s"."cid" = "c"."id" '
            'AND COUNT("s"."id") > 2 GROUP BY "c"."city" ORDER BY "c"."city"',
            'SELECT "c"."city", COUNT("s"."id") FROM "Customer" AS "c", "Sale" AS "s"  WHERE "s"."cid" = "c"."id" '
            'GROUP BY "c"."city" HAVING COUNT("s"."id") > 2 ORDER BY "c"."city"',
            id="split-where-and-having",
        ),
        pytest.param(T, T, id="no-where"),
        pytest.param(T + 'WHERE COUNT("t"."v") > 1', T + 'WHERE COUNT("t"."v") > 1', id="no-group-by"),
        pytest.param(T + 'WHERE COUNT("t"."v") > 1 GROUP BY "t"."k"',
                     T + ' GROUP BY "t"."k" HAVING COUNT("t"."v") > 1', id="where-dropped"),
        pytest.param(T + 'WHERE COUNT ("t"."v") > 1 AND LIST_MAX("t"."v") > 1 GROUP BY "t"."k"',
                     T + ' WHERE COUNT ("t"."v") > 1 GROUP BY "t"."k" HAVING LIST_MAX("t"."v") > 1',
                     id="marker-needs-its-parenthesis"),
        pytest.param(T + 'WHERE ("t"."a" = 1 AND SUM("t"."v") > 2) GROUP BY "t"."k"',
                     T + ' GROUP BY "t"."k" HAVING ("t"."a" = 1 AND SUM("t"."v") > 2)', id="parenthesised-whole"),
        pytest.param('WITH c AS (' + T + 'WHERE SUM("t"."v") > 1 GROUP BY "t"."k") SELECT * FROM c',
                     'WITH c AS (' + T + ' GROUP BY "t"."k" HAVING SUM("t"."v") > 1 ) SELECT * FROM c',
                     id="list-ends-at-block"),
        pytest.param(T + 'where "t"."a" = 1 and MAX("t"."v") > 2 group by "t"."k" ORDER BY "t"."k" LIMIT 3',
                     T + ' WHERE "t"."a" = 1 GROUP BY "t"."k" HAVING MAX("t"."v") > 2 ORDER BY "t"."k" LIMIT 3',
                     id="lower-case-and-trailing-clauses"),
        pytest.param(T + 'WHERE "t"."v" IN (SELECT 1) AND SUM("t"."v") > 2 GROUP BY "t"."k"',
                     T + 'WHERE "t"."v" IN (SELECT 1) AND SUM("t"."v") > 2 GROUP BY "t"."k"', id="subquery-between"),
        pytest.param(T + 'WHERE "t"."name" = \'COUNT(x) AND SUM(y)\' GROUP BY "t"."k"',
                     T + 'WHERE "t"."name" = \'COUNT(x) AND SUM(y)\' GROUP BY "t"."k"',
                     id="aggregate-text-in-literal-stays"),
        pytest.param(T + 'WHERE "t"."note" = \'x WHERE y GROUP BY z\' AND SUM("t"."v") > 2 GROUP BY "t"."k"',
                     T + ' WHERE "t"."note" = \'x WHERE y GROUP BY z\' GROUP BY "t"."k" HAVING SUM("t"."v") > 2',
                     id="keywords-in-literal"),
        pytest.param('SELECT "t"."withdrawn" FROM "T" AS "t" WHERE "t"."withdrawn" > 0 AND SUM("t"."v") > 2 '
                     'GROUP BY "t"."withdrawn"',
                     'SELECT "t"."withdrawn" FROM "T" AS "t"  WHERE "t"."withdrawn" > 0 GROUP BY "t"."withdrawn" '
                     'HAVING SUM("t"."v") > 2', id="keyword-inside-quoted-name"),
        pytest.param(T + 'WHERE starts_with("t"."k", \'a\') AND SUM("t"."v") > 2 GROUP BY "t"."k"',
                     T + ' WHERE starts_with("t"."k", \'a\') GROUP BY "t"."k" HAVING SUM("t"."v") > 2',
                     id="keyword-inside-function-name"),
        pytest.param('SELECT "s"."k" FROM (SELECT * FROM "T" AS "t" WHERE LIST_MAX("t"."arr") > 1) AS "s" '
                     'GROUP BY "s"."k"',
                     'SELECT "s"."k" FROM (SELECT * FROM "T" AS "t" WHERE LIST_MAX("t"."arr") > 1) AS "s" '
                     'GROUP BY "s"."k"', id="where-and-group-by-of-different-blocks"),
        pytest.param(T + 'WHERE SUM("t"."v") > 2 GROUP BY "t"."k" HAVING COUNT(*) > 1 OR MIN("t"."v") < 0',
                     T + ' GROUP BY "t"."k" HAVING SUM("t"."v") > 2 AND (COUNT(*) > 1 OR MIN("t"."v") < 0)',
                     id="existing-having-kept"),
        pytest.param('SELECT 1 FROM (' + T + 'WHERE SUM("t"."v") > 1 GROUP BY "t"."k") AS "x" WHERE '
                     'MAX("x"."k") > 0 GROUP BY "x"."k"',
                     'SELECT 1 FROM (' + T + ' GROUP BY "t"."k" HAVING SUM("t"."v") > 1 ) AS "x"  GROUP BY "x"."k" '
                     'HAVING MAX("x"."k") > 0', id="several-blocks"),
    ],
)
def test_where_to_having(sql, expected):
    assert fix_where_having(sql) == expected


@pytest.mark.parametrize(
    ("text", "parts"),
    [
        ("a, f(b, c), d", ["a", " f(b, c)", " d"]),
        ("", [""]),
        ("a,", ["a", ""]),
        ("'x, y', \"a,b\", z", ["'x, y'", ' "a,b"', " z"]),
    ],
)
def test_comma_split(text, parts):
    assert split_top_level_commas(text) == parts


@pytest.mark.parametrize(
    ("text", "parts"),
    [
        ("a = 1 and (b = 2 AND c = 3)", ["a = 1", "(b = 2 AND c = 3)"]),
        (" AND a = 1", ["", "a = 1"]),
        ("a = 1\nAND b = 2", ["a = 1\nAND b = 2"]),
        ("x BETWEEN 1 AND 2", ["x BETWEEN 1", "2"]),
        ("\"a AND b\" = 'c AND d' AND e", ["\"a AND b\" = 'c AND d'", "e"]),
        ("f(')') AND g", ["f(')')", "g"]),
    ],
)
def test_conjunct_split(text, parts):
    assert split_top_level_conjuncts(text) == parts


C = 'SELECT "c"."id" FROM "Customer" AS "c", "Tag" AS "t1" WHERE '
C_DONE = 'SELECT "c"."id" FROM "Customer" AS "c" WHERE '
EXISTS_T1 = 'NOT EXISTS (SELECT 1 FROM "Tag" AS "t1" WHERE "t1"."cid" = "c"."id")'
NEG = 'NOT("t1"."cid" = "c"."id")'


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        pytest.param(C + '"c"."active" = TRUE AND ' + NEG, C_DONE + '"c"."active" = TRUE AND ' + EXISTS_T1,
                     id="cross-product-negation"),
        pytest.param('SELECT "c"."id" FROM "Customer" AS "c" JOIN "Tag" AS "t1" ON TRUE WHERE ' + NEG, None,
                     id="join-left-alone"),
        pytest.param('SELECT count(*) FROM "Customer" AS "c", "Tag" AS "t1" WHERE ' + NEG, None, id="star"),
        pytest.param('SELECT SUM( 2) FROM "Customer" AS "c", "Tag" AS "t1" WHERE ' + NEG, None,
                     id="aggregate-of-constant"),
        pytest.param('SELECT count("c"."id") FROM "Customer" AS "c", "Tag" AS "t1" WHERE ' + NEG,
                     'SELECT count("c"."id") FROM "Customer" AS "c" WHERE ' + EXISTS_T1, id="aggregate-of-column"),
        pytest.param(C + 'NOT("t1"."flag" = TRUE)', None, id="no-second-alias"),
        pytest.param('SELECT "c"."id", "t1"."cid" FROM "Customer" AS "c", "Tag" AS "t1" WHERE ' + NEG, None,
                     id="alias-selected"),
        pytest.param(C + NEG + ' GROUP BY "c"."id", "t1"."cid"', None, id="alias-grouped"),
        pytest.param(C + NEG + ' ORDER BY "t1"."cid"', None, id="alias-ordered"),
        pytest.param('SELECT "c"."id" FROM "Customer" AS "c", "Tag" WHERE NOT("Tag"."cid" = "c"."id")', None,
                     id="entry-without-as"),
        pytest.param(C + NEG + ' AND NOT("t1"."x" = "c"."id")',
                     C_DONE + EXISTS_T1 + ' AND NOT EXISTS (SELECT 1 FROM "Tag" AS "t1" WHERE "t1"."x" = "c"."id")',
                     id="two-negations-one-entry"),
        pytest.param(C + NEG + ' OR NOT("c"."id" = 1)', None, id="negation-not-whole-conjunct"),
        pytest.param(C + ' ' + NEG + ' GROUP BY "c"."id"', C_DONE + EXISTS_T1 + ' GROUP BY "c"."id"',
                     id="two-blanks-after-where"),
        pytest.param('SELECT "c"."id", \'a FROM b WHERE c\' AS "note" FROM "Customer" AS "c", "Tag" AS "t1" WHERE '
                     + NEG,
                     'SELECT "c"."id", \'a FROM b WHERE c\' AS "note" FROM "Customer" AS "c" WHERE ' + EXISTS_T1,
                     id="keywords-in-literal"),
        pytest.param(C + 'NOT("t1"."cid" = "c"."id" AND "t1"."label" = \'"c"\')',
                     C_DONE + 'NOT EXISTS (SELECT 1 FROM "Tag" AS "t1" WHERE "t1"."cid" = "c"."id" AND '
                     '"t1"."label" = \'"c"\')', id="quoted-name-in-literal"),
        pytest.param(C + NEG + ' LIMIT 5', C_DONE + EXISTS_T1 + ' LIMIT 5', id="limit-after-negation"),
        pytest.param(C + NEG + ' QUALIFY row_number() OVER () <= 2', C_DONE + EXISTS_T1 +
                     ' QUALIFY row_number() OVER () <= 2', id="qualify-after-negation"),
        pytest.param(C + NEG + ' GROUP BY "c"."id" HAVING COUNT("c"."id") > 0 LIMIT 5',
                     C_DONE + EXISTS_T1 + ' GROUP BY "c"."id" HAVING COUNT("c"."id") > 0 LIMIT 5',
                     id="group-having-limit"),
        pytest.param(C + NEG + ' HAVING MAX("t1"."cid") > 0', None, id="alias-in-having"),
        pytest.param('SELECT "c"."id" FROM "Customer" AS "c", "JoinLog" AS "j", "Tag" AS "t1" WHERE '
                     '"j"."cid" = "c"."id" AND ' + NEG,
                     'SELECT "c"."id" FROM "Customer" AS "c", "JoinLog" AS "j" WHERE "j"."cid" = "c"."id" AND '
                     + EXISTS_T1, id="table-named-with-join"),
    ],
)
def test_negation_over_cross_product(sql, expected):
    assert rewrite_not_exists(sql) == (sql if expected is None else expected)


J = 'SELECT "u"."id" FROM "Person" AS "u" JOIN "Post" AS "p" ON ("p"."author" = "u"."id") '
LIKES = 'NOT(EXISTS (SELECT 1 FROM "Likes" WHERE "Likes"."post" = "p"."id" AND "Likes"."person" = "u"."id"))'
ANTI = 'ANTI JOIN "Likes" AS "Likes_anti1" ON ("Likes_anti1"."post" = "p"."id" AND "Likes_anti1"."person" = "u"."id") '


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        pytest.param(J + 'WHERE "u"."active" = TRUE AND ' + LIKES + ' ORDER BY "u"."id"',
                     J + ANTI + 'WHERE "u"."active" = TRUE ORDER BY "u"."id"', id="anti-join"),
        pytest.param(J + 'WHERE ' + LIKES, J + ANTI, id="only-condition"),
        pytest.param(J + 'WHERE ' + LIKES + ' GROUP BY "u"."id"', J + ANTI + 'GROUP BY "u"."id"', id="only-then-tail"),
        pytest.param(J + 'WHERE ' + LIKES + ' AND "u"."x" = 1', J + ANTI + 'WHERE "u"."x" = 1', id="first-conjunct"),
        pytest.param(J + 'WHERE ' + LIKES + ' AND Likes."q" = 1 AND "s"."t" = \'AS "Likes_anti1"\' AS "Likes_anti1"',
                     J + ANTI.replace("anti1", "anti2") + 'WHERE Likes."q" = 1 AND "s"."t" = \'AS "Likes_anti1"\' '
                     'AS "Likes_anti1"', id="alias-taken"),
        pytest.param(J + 'WHERE NOT(EXISTS (SELECT 1 FROM "Likes" AS "l" WHERE "l"."post" = "p"."id"))', None,
                     id="subquery-with-alias"),
        pytest.param('SELECT "u"."id" FROM "Person" AS "u", "Post" AS "p" WHERE ' + LIKES, None,
                     id="comma-from-list"),
        pytest.param(J + 'WHERE "u"."a" = 1 OR ' + LIKES, None, id="under-or"),
        pytest.param(J + 'WHERE "u"."name" = \'' + LIKES.replace("'", "''") + '\'', None, id="inside-literal"),
        pytest.param('WITH w AS (SELECT "x"."id" FROM "X" AS "x" WHERE "x"."k" = 1) ' + J + 'WHERE ' + LIKES,
                     'WITH w AS (SELECT "x"."id" FROM "X" AS "x" WHERE "x"."k" = 1) ' + J + ANTI,
                     id="block-after-a-cte"),
    ],
)
def test_correlated_not_exists_to_anti_join(sql, expected):
    assert rewrite_anti_semijoin_exists(sql) == (sql if expected is None else expected)


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        pytest.param('SELECT "p"."name" FROM "Person" AS "p" WHERE "p"."age" > \'__VESK_PARAM_min_age__\'',
                     'SELECT "p"."name" FROM "Person" AS "p" WHERE "p"."age" > $min_age', id="parameter"),
        pytest.param("SELECT '__VESK_PARAM_max_rows__', \"__VESK_PARAM_p__\"", "SELECT $max_rows, $p",
                     id="parameter-names-and-quotes"),
        pytest.param("SELECT '__VESK_PARAM_p__\"", "SELECT $p", id="mixed-quotes"),
        pytest.param("SELECT __VESK_PARAM_p__", None, id="unquoted-marker"),
        pytest.param("SELECT 'it''s __VESK_PARAM_t__', '''__VESK_PARAM_u__'''", None, id="marker-inside-text"),
        pytest.param('SELECT "t"."allowed_in" AS "allowed_in", \'."allowed_in"\' FROM "T" AS "t"',
                     'SELECT "t"."allowed_in" || \'\' AS "allowed_in", \'."allowed_in"\' FROM "T" AS "t"',
                     id="concatenated-column"),
        pytest.param(J + 'WHERE ' + LIKES + ' AND ' + LIKES.replace("post", "kind") + ' union all ' + J,
                     J + ANTI + ANTI.replace("anti1", "anti2").replace("post", "kind") + ' UNION ALL   ' + J,
                     id="anti-joins-repeat-per-block-each-step-rejoins"),
        pytest.param(C + NEG + ' UNION ALL ' + C + '"c"."id" = 1', C_DONE + EXISTS_T1 + '  UNION ALL  ' + C +
                     '"c"."id" = 1', id="negation-per-block"),
        pytest.param(C + NEG + ' union  all ' + C + '"c"."id" = 1 AND ' + NEG + ' Union All SELECT 7',
                     C_DONE + EXISTS_T1 + '  UNION ALL  ' + C_DONE + '"c"."id" = 1 AND ' + EXISTS_T1 +
                     '  UNION ALL  SELECT 7', id="several-blocks-any-case"),
        pytest.param('WITH w AS (' + C + NEG + ' UNION ALL ' + C + NEG + ') SELECT * FROM w',
                     'WITH w AS (' + C_DONE + EXISTS_T1 + '  UNION ALL  ' + C_DONE + EXISTS_T1 + ') SELECT * FROM w',
                     id="union-all-inside-a-cte"),
        pytest.param(C + NEG + ' UNION ' + C + '"c"."id" = 1', C + NEG + ' UNION ' + C + '"c"."id" = 1',
                     id="plain-union-does-not-cut"),
        pytest.param('SELECT \'a UNION ALL b\' AS "x"', None, id="union-all-in-literal-does-not-cut"),
    ],
)
def test_postprocess_driver(sql, expected):
    assert postprocess_sql(sql) == (sql if expected is None else expected)


@pytest.fixture(scope="module")
def db():
    con = duckdb.connect()
    con.execute("""
        CREATE TABLE "T" (k INTEGER, v INTEGER, name VARCHAR, note VARCHAR);
        INSERT INTO "T" VALUES (1, 5, 'COUNT(x) AND SUM(y)', 'x WHERE y GROUP BY z'), (1, 7, 'b', 'n'),
                               (2, 1, 'c', 'x WHERE y GROUP BY z'), (3, 9, 'd', 'x WHERE y GROUP BY z');
        CREATE TABLE "Customer" (id INTEGER, active BOOLEAN);
        INSERT INTO "Customer" VALUES (1, TRUE), (2, TRUE), (3, FALSE);
        CREATE TABLE "Tag" (cid INTEGER, label VARCHAR);
        INSERT INTO "Tag" VALUES (1, 'a'), (1, 'b'), (3, '"c"');
        CREATE TABLE "z" (cid INTEGER);
        INSERT INTO "z" VALUES (1), (2), (3);
        CREATE TABLE "W" (k INTEGER, "WITH" INTEGER, "withdrawn" INTEGER);
        INSERT INTO "W" VALUES (1, 1, 2), (1, 1, 3), (2, 1, 1), (3, 0, 9);
    """)
    yield con
    con.close()


# The anti-join the rewrite adds must not take a name the statement already uses, however it is written: DuckDB
# matches aliases in any letter case. The statement as written (a correlated NOT EXISTS) is its own oracle.
TAKEN = ('SELECT "c"."id", "Tag_anti1"."label" FROM "Customer" AS "c" LEFT JOIN "Tag" {alias} ON '
         '("Tag_anti1"."cid" = "c"."id" AND "Tag_anti1"."label" = \'a\') WHERE NOT(EXISTS (SELECT 1 FROM "Tag" WHERE '
         '"Tag"."cid" = "c"."id" AND "Tag"."label" = \'"c"\'))')


@pytest.mark.parametrize(
    ("sql", "reference"),
    [
        pytest.param(T + 'WHERE "t"."note" = \'x WHERE y GROUP BY z\' AND SUM("t"."v") > 2 GROUP BY "t"."k"',
                     'SELECT k FROM "T" WHERE note = \'x WHERE y GROUP BY z\' GROUP BY k HAVING SUM(v) > 2',
                     id="keywords-in-literal"),
        pytest.param(T + 'WHERE SUM("t"."v") > 2 GROUP BY "t"."k" HAVING COUNT(*) > 1 OR MIN("t"."v") > 8',
                     'SELECT k FROM "T" GROUP BY k HAVING SUM(v) > 2 AND (COUNT(*) > 1 OR MIN(v) > 8)',
                     id="existing-having"),
        pytest.param(C + '"c"."active" = TRUE AND ' + NEG,
                     'SELECT id FROM "Customer" c WHERE active AND NOT EXISTS (SELECT 1 FROM "Tag" t WHERE t.cid = c.id)',
                     id="negation-is-no-matching-row"),
        pytest.param(C + ' ' + NEG + ' GROUP BY "c"."id"',
                     'SELECT id FROM "Customer" c WHERE NOT EXISTS (SELECT 1 FROM "Tag" t WHERE t.cid = c.id)',
                     id="two-blanks-after-where"),
        pytest.param(C + 'NOT("t1"."cid" = "c"."id" AND "t1"."label" = \'"c"\')',
                     'SELECT id FROM "Customer" c WHERE NOT EXISTS (SELECT 1 FROM "Tag" t WHERE t.cid = c.id '
                     'AND t.label = \'"c"\')', id="quoted-name-in-literal"),
        pytest.param('SELECT "c"."id" FROM "Customer" AS "c", "z" AS "y", "Tag" AS "z" WHERE "y"."cid" = "c"."id" '
                     'AND NOT("z"."cid" = "c"."id" AND "z"."label" = \'b\')',
                     'SELECT c.id FROM "Customer" c, "z" y WHERE y.cid = c.id AND NOT EXISTS (SELECT 1 FROM "Tag" t '
                     'WHERE t.cid = c.id AND t.label = \'b\')', id="a-kept-table-named-like-the-removed-alias"),
        pytest.param(C + NEG + ' LIMIT 5',
                     'SELECT id FROM "Customer" c WHERE NOT EXISTS (SELECT 1 FROM "Tag" t WHERE t.cid = c.id)',
                     id="limit-after-negation"),
        pytest.param('WITH w AS (' + C + NEG + ' UNION ALL ' + C + '"c"."active" AND ' + NEG + ') SELECT * FROM w',
                     'SELECT id FROM "Customer" c WHERE NOT EXISTS (SELECT 1 FROM "Tag" t WHERE t.cid = c.id) '
                     'UNION ALL SELECT id FROM "Customer" c WHERE active AND NOT EXISTS '
                     '(SELECT 1 FROM "Tag" t WHERE t.cid = c.id)', id="union-all-blocks-inside-a-cte"),
        pytest.param('SELECT "w"."k" FROM "W" AS "w" WHERE "w"."WITH" = 1 AND SUM("w"."withdrawn") > 2 '
                     'GROUP BY "w"."k"',
                     'SELECT k FROM "W" WHERE "WITH" = 1 GROUP BY k HAVING SUM(withdrawn) > 2',
                     id="quoted-names-holding-with"),
        *[pytest.param(TAKEN.format(alias=alias), TAKEN.format(alias=alias), id=f"anti-join-name-taken-{name}")
          for name, alias in [("lower-case-as", 'as "Tag_anti1"'), ("without-as", '"Tag_anti1"'),
                              ("other-case", 'AS "tag_anti1"'), ("bare", "AS tag_anti1")]],
    ],
)
def test_rewritten_sql_returns_the_intended_rows(db, sql, reference):
    assert sorted(db.execute(postprocess_sql(sql)).fetchall()) == sorted(db.execute(reference).fetchall())
