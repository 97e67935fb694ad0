"""A change of a table's columns inside a transaction that has already changed rows of that table, on the model's
connection against plain DuckDB's own outcome: what DuckDB would accept and then fail to commit (losing every write of
the transaction) is refused in words before it runs, and the transaction's writes then commit; what DuckDB commits
runs and commits the same table."""

import duckdb
import pytest

from veldra_duckdb.model import Model

SETUP = ("CREATE TABLE keyed (k INTEGER PRIMARY KEY, w DOUBLE DEFAULT 0, x INTEGER, n INTEGER NOT NULL DEFAULT 0)",
         "INSERT INTO keyed VALUES (1, 1, 1, 1), (2, 2, 2, 2)")

ROW_CHANGES = [
    "INSERT INTO keyed VALUES (3, 3, 3, 3)",
    "INSERT INTO keyed VALUES (1, 5, 5, 5) ON CONFLICT DO NOTHING",
    "INSERT INTO keyed VALUES (3, 5, 5, 5) ON CONFLICT (k) DO NOTHING",
    "INSERT OR IGNORE INTO keyed VALUES (1, 5, 5, 5)",
    "INSERT OR REPLACE INTO keyed VALUES (1, 5, 5, 5)",
    "INSERT INTO keyed VALUES (1, 5, 5, 5) ON CONFLICT DO UPDATE SET w = excluded.w",
    "UPDATE keyed SET w = 9",
    "DELETE FROM keyed WHERE k = 1",
    "TRUNCATE keyed",
    "ALTER TABLE keyed ALTER COLUMN w SET DEFAULT 7",
    "ALTER TABLE keyed DROP COLUMN n",
]

ALTERS = [
    "ALTER TABLE keyed ADD COLUMN y INTEGER",
    "ALTER TABLE keyed ADD COLUMN IF NOT EXISTS x INTEGER",
    "ALTER TABLE keyed DROP COLUMN x",
    "ALTER TABLE keyed DROP x",
    "ALTER TABLE keyed DROP COLUMN IF EXISTS missing",
    "ALTER TABLE keyed ALTER COLUMN x TYPE BIGINT",
    "ALTER TABLE keyed ALTER x SET DATA TYPE VARCHAR",
    "ALTER TABLE keyed ALTER COLUMN x SET NOT NULL",
    "ALTER TABLE keyed ALTER COLUMN w DROP NOT NULL",
    "ALTER TABLE keyed ALTER COLUMN w SET DEFAULT 1.5",
    "ALTER TABLE keyed ALTER COLUMN w DROP DEFAULT",
    "ALTER TABLE keyed RENAME COLUMN x TO z",
    "ALTER TABLE keyed RENAME TO renamed",
]


def _table(con):
    name = "renamed" if con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'renamed'").fetchone()[
        0] == 1 else "keyed"
    columns = [(row[0], row[1]) for row in con.execute(f"DESCRIBE {name}").fetchall()]
    return name, columns, sorted(con.execute(f"SELECT * FROM {name}").fetchall(), key=repr)


def _plain_outcome(row_change, alter):
    """'refused' (the ALTER itself fails), 'lost' (the COMMIT fails) or the committed table, by plain DuckDB."""
    con = duckdb.connect()
    try:
        for statement in SETUP:
            con.execute(statement)
        con.execute("BEGIN")
        con.execute("INSERT INTO keyed VALUES (20, 20, 20, 20)")
        con.execute(row_change)
        try:
            con.execute(alter)
        except duckdb.Error:
            return "refused"
        try:
            con.execute("COMMIT")
        except duckdb.TransactionException:
            return "lost"
        return _table(con)
    finally:
        con.close()


def _committed_without(row_change):
    con = duckdb.connect()
    try:
        for statement in (*SETUP, "INSERT INTO keyed VALUES (20, 20, 20, 20)", row_change):
            con.execute(statement)
        return _table(con)
    finally:
        con.close()


@pytest.mark.parametrize("alter", ALTERS)
@pytest.mark.parametrize("row_change", ROW_CHANGES)
def test_a_table_change_after_row_changes_commits_as_duckdb_would_or_is_refused_keeping_the_writes(row_change, alter):
    expected = _plain_outcome(row_change, alter)
    if expected == "refused":
        pytest.skip("DuckDB refuses the ALTER itself")
    model = Model()
    con = model.con
    try:
        for statement in SETUP:
            con.execute(statement)
        con.execute("BEGIN")
        con.execute("INSERT INTO keyed VALUES (20, 20, 20, 20)")
        con.execute(row_change)
        if expected == "lost":
            with pytest.raises(duckdb.TransactionException, match=r"inside this transaction.*The statement did not "
                                                                  r"run"):
                con.execute(alter)
            con.execute("COMMIT")
            assert _table(con) == _committed_without(row_change)
        else:
            con.execute(alter)
            con.execute("COMMIT")
            assert _table(con) == expected
    finally:
        con.close()
