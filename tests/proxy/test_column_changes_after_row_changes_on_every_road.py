"""A change of a table's stored columns after the transaction changed rows of that table, however the table is named
and by whatever road the statement reaches the model's connection: plain DuckDB accepts it and then fails the COMMIT,
losing every write of the transaction, so it is refused before anything of it runs; the writes made before it then
commit and read back, in memory and from a reopened file. Changes DuckDB does commit still run."""

import duckdb
import pytest

from veldra_duckdb.model import Model

SETUP = ("CREATE TABLE keyed (k INTEGER, w DOUBLE, x INTEGER, s STRUCT(a INTEGER, b INTEGER))",
         "INSERT INTO keyed VALUES (1, 1, 1, {'a': 1, 'b': 1}), (2, 2, 2, {'a': 2, 'b': 2})")
ROW_CHANGE = "UPDATE keyed SET w = 9"
SET_UP_ROWS = [(1, 1.0, 1, {"a": 1, "b": 1}), (2, 2.0, 2, {"a": 2, "b": 2})]
CHANGED_ROWS = [(1, 9.0, 1, {"a": 1, "b": 1}), (2, 9.0, 2, {"a": 2, "b": 2})]
COLUMNS = [("k", "INTEGER"), ("w", "DOUBLE"), ("x", "INTEGER"), ("s", "STRUCT(a INTEGER, b INTEGER)")]

# {db} stands for the name of the database the model's connection opened.
LOSING_CHANGES = [
    "ALTER TABLE main.keyed DROP COLUMN x",
    'ALTER TABLE "main"."keyed" ALTER x TYPE BIGINT',
    "ALTER TABLE {db}.main.keyed ALTER COLUMN x SET NOT NULL",
    'alter  table\n  "MAIN" . Keyed -- the table\n drop /* the column */ x',
    "ALTER TABLE IF EXISTS {db}.keyed ADD COLUMN y INTEGER",
    "ALTER TABLE main.keyed ADD COLUMN IF NOT EXISTS y INTEGER DEFAULT 4",
    "ALTER TABLE main.keyed DROP COLUMN IF EXISTS x",
    "ALTER TABLE keyed ADD PRIMARY KEY (k)",
    "ALTER TABLE keyed DROP COLUMN s.a",
    "ALTER TABLE keyed ADD COLUMN s.c INTEGER",
    "ALTER TABLE keyed RENAME COLUMN s.a TO z",
]


def _in_transaction(con, alter):
    con.execute(alter)


def _sql(con, alter):
    con.sql(alter)


def _query(con, alter):
    con.query(alter)


def _relation_query(con, alter):
    con.sql("SELECT 1").query("one", alter)


def _parsed_statement(con, alter):
    con.execute(con.extract_statements(alter)[0])


def _script_with_the_row_change(con, alter):
    con.execute(f"{ROW_CHANGE}; {alter}")


def _script_with_its_own_transaction(con, alter):
    con.execute(f"BEGIN; {ROW_CHANGE}; {alter}; COMMIT")


def _cursor(con, alter):
    cursor = con.cursor()
    try:
        cursor.execute("BEGIN")
        cursor.execute(ROW_CHANGE)
        with pytest.raises(duckdb.TransactionException, match=r"inside this transaction.*The statement did not run"):
            cursor.execute(alter)
        cursor.execute("COMMIT")
    finally:
        cursor.close()


# (road, whether the row change runs in the caller's transaction before it, the rows once it is refused)
ROADS = [
    (_in_transaction, True, CHANGED_ROWS),
    (_sql, True, CHANGED_ROWS),
    (_query, True, CHANGED_ROWS),
    (_relation_query, True, CHANGED_ROWS),
    (_parsed_statement, True, CHANGED_ROWS),
    (_script_with_the_row_change, False, SET_UP_ROWS),  # inside the caller's BEGIN, nothing of the script runs
    (_script_with_its_own_transaction, None, SET_UP_ROWS),
    (_cursor, None, CHANGED_ROWS),
]


def _database_name(con):
    return con.execute("SELECT current_database()").fetchone()[0]


def _table(con):
    columns = [(row[0], row[1]) for row in con.execute("DESCRIBE keyed").fetchall()]
    return columns, con.execute("SELECT * FROM keyed ORDER BY k").fetchall()


@pytest.mark.parametrize("alter", LOSING_CHANGES)
def test_plain_duckdb_loses_the_transaction_of_each_change(alter):
    con = duckdb.connect()
    try:
        for statement in SETUP:
            con.execute(statement)
        con.execute("BEGIN")
        con.execute(ROW_CHANGE)
        con.execute(alter.format(db=_database_name(con)))
        with pytest.raises(duckdb.TransactionException, match="Failed to commit"):
            con.execute("COMMIT")
        assert _table(con) == (COLUMNS, SET_UP_ROWS)
    finally:
        con.close()


@pytest.mark.parametrize("on_file", [False, True], ids=["memory", "file"])
@pytest.mark.parametrize("road, changes_first, rows", ROADS, ids=[road.__name__[1:] for road, _, _ in ROADS])
@pytest.mark.parametrize("alter", LOSING_CHANGES)
def test_a_change_that_would_lose_the_transaction_is_refused_and_the_writes_commit(alter, road, changes_first, rows,
                                                                                   on_file, tmp_path):
    path = str(tmp_path / "kept.db") if on_file else None
    model = Model(db_path=path) if on_file else Model()
    con = model.con
    try:
        for statement in SETUP:
            con.execute(statement)
        alter = alter.format(db=_database_name(con))
        if changes_first is not None:
            con.execute("BEGIN")
            if changes_first:
                con.execute(ROW_CHANGE)
        if road is _cursor:
            road(con, alter)
        else:
            with pytest.raises(duckdb.TransactionException,
                               match=r"inside this transaction.*The statement did not run"):
                road(con, alter)
        if changes_first is not None:
            con.execute("COMMIT")
        assert _table(con) == (COLUMNS, rows)
    finally:
        con.close()
    if on_file:
        reopened = duckdb.connect(path)
        try:
            assert _table(reopened) == (COLUMNS, rows)
        finally:
            reopened.close()


# Texts DuckDB runs and commits, in order: on the model's connection they run and commit the same table.
NEW_ROW = "INSERT INTO keyed VALUES (3, 3, 3, {'a': 3, 'b': 3})"
COMMITTED_RUNS = [
    ("BEGIN", NEW_ROW, "ALTER TABLE main.keyed DROP COLUMN x", "COMMIT"),
    ("BEGIN", NEW_ROW, "ALTER TABLE memory.main.keyed ALTER x TYPE BIGINT", "COMMIT"),
    ("BEGIN", f"{NEW_ROW}; ALTER TABLE keyed ALTER x SET NOT NULL", "COMMIT"),
    ("BEGIN", ROW_CHANGE, "ALTER TABLE main.keyed DROP COLUMN IF EXISTS missing", "COMMIT"),
    ("BEGIN", ROW_CHANGE, 'ALTER TABLE "main"."keyed" ADD COLUMN IF NOT EXISTS "X" INTEGER', "COMMIT"),
    ("BEGIN", ROW_CHANGE, "ALTER TABLE main.keyed RENAME COLUMN x TO z", "COMMIT"),
    ("BEGIN", ROW_CHANGE, "ALTER TABLE main.keyed ALTER COLUMN x SET DEFAULT 5", "COMMIT"),
    ("BEGIN", ROW_CHANGE, "COMMIT; ALTER TABLE keyed DROP COLUMN s.a"),
    (f"BEGIN; {ROW_CHANGE}; COMMIT; ALTER TABLE main.keyed DROP COLUMN x",),
    ("BEGIN", f"{ROW_CHANGE}; COMMIT; BEGIN; ALTER TABLE keyed ADD COLUMN y INTEGER DEFAULT 4", "COMMIT"),
]


def _run(con, texts):
    for statement in (*SETUP, *texts):
        con.execute(statement)
    return _table(con)


@pytest.mark.parametrize("texts", COMMITTED_RUNS)
def test_a_change_duckdb_commits_runs_and_commits_the_same_table(texts):
    plain = duckdb.connect()
    try:
        expected = _run(plain, texts)
    finally:
        plain.close()
    con = Model().con
    try:
        assert _run(con, texts) == expected
    finally:
        con.close()


FILLED_ROW_BY_ROW = "ALTER TABLE keyed ADD COLUMN y DOUBLE DEFAULT random()"


@pytest.mark.parametrize("as_script", [False, True], ids=["statements", "script"])
def test_a_column_filled_row_by_row_counts_as_a_row_change(as_script):
    """DuckDB fills a column added with a default it computes for each row by an UPDATE of every stored row: a
    change of the stored columns after it cannot be committed either."""
    plain = duckdb.connect()
    try:
        for statement in (*SETUP, "BEGIN", FILLED_ROW_BY_ROW, "ALTER TABLE keyed DROP COLUMN x"):
            plain.execute(statement)
        with pytest.raises(duckdb.TransactionException, match="Failed to commit"):
            plain.execute("COMMIT")
    finally:
        plain.close()
    con = Model().con
    try:
        for statement in SETUP:
            con.execute(statement)
        con.execute("BEGIN")
        with pytest.raises(duckdb.TransactionException, match=r"inside this transaction.*The statement did not run"):
            if as_script:
                con.execute(f"{FILLED_ROW_BY_ROW}; ALTER TABLE main.keyed DROP COLUMN x")
            else:
                con.execute(FILLED_ROW_BY_ROW)
                con.execute("ALTER TABLE main.keyed DROP COLUMN x")
        con.execute("COMMIT")
        if as_script:
            assert _table(con) == (COLUMNS, SET_UP_ROWS)  # nothing of the script ran
        else:
            assert [row[0] for row in con.execute("DESCRIBE keyed").fetchall()] == ["k", "w", "x", "s", "y"]
            assert con.execute("SELECT k, w, x, s, y BETWEEN 0 AND 1 FROM keyed ORDER BY k").fetchall() == [
                (*row, True) for row in SET_UP_ROWS]
    finally:
        con.close()
