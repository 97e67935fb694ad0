"""What a statement can change, as the proxy reads it, against what DuckDB does when it runs it: every table whose rows
a rule could have read before (those of the columns it had, under the name as the connection resolves it) the
statement changed or removed is among the tables the reading names, or the reading says it cannot tell; a statement
read as changing nothing changes none. A table or column that appears holds nothing any rule has read."""

import duckdb
import pytest

from veldra_duckdb.loader_helpers import sql_string_literal
from veldra_duckdb.statement_effects import statement_effect

NAMES = ("edge", "other", "fresh")


def _rows(con, name, columns="*"):
    """The rows under `name` as this connection resolves it (None: no such table or column)."""
    try:
        return sorted(con.execute(f"SELECT {columns} FROM {name}").fetchall(), key=repr)
    except (duckdb.CatalogException, duckdb.BinderException):
        return None


def _columns(con, name):
    return ", ".join(d[0] for d in con.execute(f"SELECT * FROM {name} LIMIT 0").description)


def _changed(con, run):
    """The names of interest whose earlier rows `run` changed or removed."""
    before = {name: (_columns(con, name), _rows(con, name)) for name in NAMES if _rows(con, name) is not None}
    run()
    return {name for name, (columns, rows) in before.items() if _rows(con, name, columns) != rows}


STATEMENTS = [
    "INSERT INTO edge VALUES (3, 4)",
    "/* a note */ INSERT INTO edge VALUES (3, 4)",
    "-- a note\ninsert into EDGE values (3, 4)",
    "WITH n(s, d) AS (VALUES (3, 4)) INSERT INTO edge SELECT s, d FROM n",
    "INSERT INTO main.edge SELECT * FROM edge",
    "INSERT INTO memory.main.\"edge\" VALUES (5, 6) RETURNING *",
    "INSERT INTO other SELECT src FROM edge",
    "COPY edge FROM {csv} (HEADER)",
    "COPY edge TO {out} (HEADER)",
    "TRUNCATE edge",
    "TRUNCATE TABLE other",
    "DELETE FROM edge WHERE note_free = 1",
    "DELETE FROM edge USING other WHERE edge.src = other.a",
    "UPDATE edge SET dst = other.a FROM other WHERE edge.src = other.a",
    "MERGE INTO edge USING other ON edge.src = other.a WHEN MATCHED THEN DELETE",
    "MERGE INTO edge USING other ON edge.src = other.a WHEN NOT MATCHED THEN INSERT VALUES (other.a, 0)",
    "CREATE OR REPLACE TABLE edge AS SELECT 9 AS src, 9 AS dst",
    "CREATE TEMP TABLE edge AS SELECT 8 AS src, 8 AS dst",
    "CREATE TABLE fresh AS SELECT * FROM edge",
    "CREATE VIEW fresh AS SELECT * FROM other",
    "DROP TABLE other",
    "ALTER TABLE other RENAME TO fresh",
    "ALTER TABLE edge ADD COLUMN w DOUBLE",
    "SELECT * FROM edge WHERE 'insert into edge' <> 'delete'",
    "EXPLAIN INSERT INTO edge VALUES (1, 1)",
    "EXPLAIN ANALYZE INSERT INTO edge VALUES (1, 1)",
    "PREPARE p AS DELETE FROM other; EXECUTE p",
    "BEGIN; INSERT INTO edge VALUES (7, 7); ROLLBACK",
    "BEGIN; DELETE FROM other; COMMIT",
    "SET threads = 2",
    "CREATE SCHEMA s; CREATE TABLE s.other AS SELECT 1 AS a; SET search_path = 's'",
    "CALL pragma_version()",
]


@pytest.mark.parametrize("statement", STATEMENTS)
def test_every_change_duckdb_makes_is_among_the_tables_read_off_the_statement(tmp_path, statement):
    csv = tmp_path / "rows.csv"
    csv.write_text("src,dst\n3,4\n")
    text = statement.format(csv=sql_string_literal(str(csv)), out=sql_string_literal(str(tmp_path / "out.csv")))
    con = duckdb.connect()
    con.execute("CREATE TABLE edge (src INTEGER, dst INTEGER, note_free INTEGER DEFAULT 1)"
                if "note_free" in text else "CREATE TABLE edge (src INTEGER, dst INTEGER)")
    con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)" if "note_free" not in text else
                "INSERT INTO edge (src, dst) VALUES (1, 2), (2, 3)")
    con.execute("CREATE TABLE other (a INTEGER)")
    con.execute("INSERT INTO other VALUES (1), (2)")
    changed = _changed(con, lambda: con.execute(text))
    con.close()
    effect = statement_effect(text)
    if len(changed) > 0:
        assert effect.changes_data, changed
        assert effect.targets is None or changed <= effect.targets, (changed, effect.targets)


@pytest.mark.parametrize(
    ("statement", "transactions"),
    [
        ("BEGIN", ("begin",)),
        ("/* c */ begin transaction;", ("begin",)),
        ("START TRANSACTION", ("begin",)),
        ("COMMIT", ("end",)),
        ("END", ("end",)),
        ("ROLLBACK", ("undo",)),
        ("ABORT", ("undo",)),
        ("BEGIN; INSERT INTO t VALUES (1); COMMIT", ("begin", "end")),
        ("SELECT 1", ()),
    ],
)
def test_transaction_statements_are_read_in_order(statement, transactions):
    assert statement_effect(statement).transactions == transactions


def test_a_text_the_parser_refuses_may_change_any_table():
    effect = statement_effect("INSERT INTO (")
    assert effect.changes_data and effect.targets is None


# Writes inside a transaction before a column is added to their table: DuckDB cannot commit the transaction when the
# write changed or removed stored rows of it. The reading must name the table among those whose stored rows it may
# change (or say it cannot tell) whenever DuckDB then refuses the COMMIT.
REWRITES = [
    ("INSERT INTO keyed VALUES (9, 9)", False),
    ("INSERT INTO keyed SELECT k + 10, v FROM keyed", False),
    ("COPY keyed FROM {csv} (HEADER)", False),
    ("INSERT OR IGNORE INTO keyed VALUES (1, 5)", False),
    ("INSERT OR REPLACE INTO keyed VALUES (1, 5)", True),
    ("INSERT INTO keyed VALUES (1, 5) ON CONFLICT DO UPDATE SET v = excluded.v", True),
    ("INSERT INTO keyed VALUES (1, 5) ON CONFLICT (k) DO NOTHING", False),
    ("UPDATE keyed SET v = v + 1 WHERE k = 2", True),
    ("UPDATE keyed SET v = 0 WHERE k = 99", None),
    ("DELETE FROM keyed WHERE k = 1", True),
    ("TRUNCATE keyed", True),
    ("MERGE INTO keyed USING (SELECT 1 AS k) AS n ON keyed.k = n.k WHEN MATCHED THEN UPDATE SET v = 0", True),
    ("ALTER TABLE keyed ADD COLUMN flag BOOLEAN DEFAULT false", True),
    ("ALTER TABLE keyed ADD COLUMN n INTEGER DEFAULT 0", None),
    ("ALTER TABLE keyed ADD COLUMN n INTEGER", False),
]


@pytest.mark.parametrize(("statement", "rewrites"), REWRITES, ids=[case[0] for case in REWRITES])
def test_a_write_duckdb_cannot_follow_by_a_new_column_is_read_as_changing_stored_rows(tmp_path, statement, rewrites):
    csv = tmp_path / "rows.csv"
    csv.write_text("k,v\n7,7\n")
    text = statement.format(csv=sql_string_literal(str(csv)))
    con = duckdb.connect()
    con.execute("CREATE TABLE keyed (k INTEGER PRIMARY KEY, v INTEGER)")
    con.execute("INSERT INTO keyed VALUES (1, 1), (2, 2)")
    con.execute("BEGIN")
    con.execute(text)
    con.execute("ALTER TABLE keyed ADD COLUMN probe INTEGER")
    try:
        con.execute("COMMIT")
        refused = False
    except duckdb.TransactionException:
        refused = True
    con.close()
    effect = statement_effect(text)
    assert effect.transactions == ()  # a statement DuckDB runs as several is still the caller's one statement
    if refused:
        assert effect.rewritten is None or "keyed" in effect.rewritten, effect
    if rewrites is not None:  # None: either reading is sound (DuckDB commits, or the statement may change rows)
        assert (effect.rewritten is None or "keyed" in effect.rewritten) == rewrites, effect
