"""Rows added to, removed from and changed in a model's table through a road picked at random among every road by which
data reaches it: plain statements, statements that begin with a comment or a WITH clause, RETURNING, COPY, MERGE,
DELETE ... USING, UPDATE ... FROM, prepared statements, TRUNCATE and a reload, appends, relation inserts and cursors,
the table named with its schema or its database and schema, and scripts, executemany calls and cursors that fail
part-way, after their first statements or rows committed. Besides, writes to tables of the same name in another schema
and in an attached database, and temporary tables, views and frames of the same name (refused on the model's
connection), which change nothing the model derives, and columns added to the table."""

import itertools

import duckdb
import pandas as pd
import pytest

from veldra_duckdb.loader_helpers import quote_identifier as q
from veldra_duckdb.loader_helpers import sql_literal, sql_string_literal

_FILES = itertools.count()


def _marks(width):
    return "(" + ", ".join("?" for _ in range(width)) + ")"


def _values(rows):
    """A VALUES list of parameter marks for `rows`, and the parameters in order."""
    return ", ".join(_marks(len(row)) for row in rows), [value for row in rows for value in row]


def _columns(model, table):
    """The columns of the model's own table `table` (tables of its name elsewhere aside)."""
    return [row[0] for row in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? AND database_name = current_database() "
        "AND schema_name = current_schema() ORDER BY column_index", [table]).fetchall()]


def _frame(model, table, rows):
    return pd.DataFrame([list(row) for row in rows], columns=_columns(model, table))


def _matching(table, keys, alias="n"):
    return " AND ".join(f"{q(table)}.{q(key)} = {alias}.{q(key)}" for key in keys)


def _literals(rows):
    """A VALUES list of the rows written as literals (a script of several statements takes no parameters)."""
    return ", ".join("(" + ", ".join(sql_literal(value) for value in row) + ")" for row in rows)


def _where_literals(keys, row):
    return " AND ".join(f"{q(key)} = {sql_literal(value)}" for key, value in zip(keys, row))


def _in_full(model, table, with_database):
    """The table's name with its schema, or with its database and schema."""
    database, schema = model.con.execute("SELECT current_database(), current_schema()").fetchone()
    return ".".join(q(part) for part in ([database] if with_database else []) + [schema, table])


# Statements that fail after the statements before them in the same text committed: a table that does not exist,
# a value that does not convert.
_FAILING = ["INSERT INTO road_no_such_table VALUES (1)", "SELECT CAST('not a number' AS INTEGER)"]


def _fails_part_way(run, failing=0):
    """Run `run(tail)` with a failing statement as `tail`; the failure is the caller's to see, the rows before it
    stay written."""
    with pytest.raises(duckdb.Error):
        run(_FAILING[failing % len(_FAILING)])


# -- adding rows ---------------------------------------------------------------------------------------------------


def _plain_insert(model, table, rows, _path):
    for row in rows:
        model.con.execute(f"INSERT INTO {q(table)} VALUES {_marks(len(row))}", list(row))


def _commented_insert(model, table, rows, _path):
    values, params = _values(rows)
    model.con.execute(f"/* several at once */ INSERT INTO {q(table)} VALUES {values}", params)


def _with_insert(model, table, rows, _path):
    values, params = _values(rows)
    names = ", ".join(q(column) for column in _columns(model, table))
    model.con.execute(f"WITH n AS (SELECT * FROM (VALUES {values}) AS v({names})) INSERT INTO {q(table)} "
                      "SELECT * FROM n", params)


def _returning_insert(model, table, rows, _path):
    values, params = _values(rows)
    model.con.execute(f"INSERT INTO {q(table)} VALUES {values} RETURNING *", params).fetchall()


def _copy(model, table, rows, path):
    source = path / f"rows_{next(_FILES)}.csv"
    _frame(model, table, rows).to_csv(source, index=False)
    model.con.execute(f"COPY {q(table)} FROM {sql_string_literal(str(source))} (HEADER)")


def _merge_insert(model, table, rows, _path):
    values, params = _values(rows)
    columns = _columns(model, table)
    names = ", ".join(q(column) for column in columns)
    model.con.execute(
        f"MERGE INTO {q(table)} USING (SELECT * FROM (VALUES {values}) AS v({names})) AS n ON "
        f"{_matching(table, columns[:2])} WHEN NOT MATCHED THEN INSERT VALUES "
        f"({', '.join('n.' + q(column) for column in columns)})", params)


def _prepared_insert(model, table, rows, _path):
    model.con.execute(f"PREPARE road_insert AS INSERT INTO {q(table)} VALUES {_marks(len(rows[0]))}")
    for row in rows:  # EXECUTE takes no parameters of its own: the values are written into it
        model.con.execute("EXECUTE road_insert(" + ", ".join(sql_literal(value) for value in row) + ")")
    model.con.execute("DEALLOCATE road_insert")


def _append(model, table, rows, _path):
    model.con.append(table, _frame(model, table, rows))


def _relation_insert(model, table, rows, _path):
    model.con.from_df(_frame(model, table, rows)).insert_into(table)


def _cursor_insert(model, table, rows, _path):
    cursor = model.con.cursor()
    cursor.executemany(f"INSERT INTO {q(table)} VALUES {_marks(len(rows[0]))}", [list(row) for row in rows])
    cursor.close()


def _commented_executemany(model, table, rows, _path):
    model.con.executemany(f"-- rows\nINSERT INTO {q(table)} VALUES {_marks(len(rows[0]))}", [list(r) for r in rows])


def _insert_in_full(model, table, rows, _path):
    for with_database in (False, True):
        half = rows[:len(rows) // 2] if not with_database else rows[len(rows) // 2:]
        if len(half) > 0:
            model.con.execute(f"INSERT INTO {_in_full(model, table, with_database)} VALUES {_values(half)[0]}",
                              _values(half)[1])


def _script_failing_part_way(model, table, rows, _path):
    _fails_part_way(lambda tail: model.con.execute(f"INSERT INTO {q(table)} VALUES {_literals(rows)}; {tail}"),
                    len(rows))


def _merge_failing_part_way(model, table, rows, _path):
    columns = _columns(model, table)
    names = ", ".join(q(column) for column in columns)
    merge = (f"MERGE INTO {q(table)} USING (SELECT * FROM (VALUES {_literals(rows)}) AS v({names})) AS n ON "
             f"{_matching(table, columns[:2])} WHEN NOT MATCHED THEN INSERT VALUES "
             f"({', '.join('n.' + q(column) for column in columns)})")
    _fails_part_way(lambda tail: model.con.execute(f"{merge}; {tail}"), len(rows) + 1)


def _executemany_failing_part_way(model, table, rows, _path):
    unconvertible = ["not a number", *rows[0][1:]]
    with pytest.raises(duckdb.Error):
        model.con.executemany(f"INSERT INTO {q(table)} VALUES {_marks(len(rows[0]))}",
                              [list(row) for row in rows] + [unconvertible])


def _cursor_script_failing_part_way(model, table, rows, _path):
    cursor = model.con.cursor()
    _fails_part_way(lambda tail: cursor.execute(f"INSERT INTO {q(table)} VALUES {_literals(rows)}; {tail}"), 1)
    cursor.close()


ADDING = [_plain_insert, _commented_insert, _with_insert, _returning_insert, _copy, _merge_insert, _prepared_insert,
          _append, _relation_insert, _cursor_insert, _commented_executemany, _insert_in_full, _script_failing_part_way,
          _merge_failing_part_way, _executemany_failing_part_way, _cursor_script_failing_part_way]


def add_rows(model, rng, table, rows, path):
    """Add `rows` (their first columns, in order; any column after them is left empty) to `table` through a road
    picked by `rng`."""
    if len(rows) > 0:
        width = len(_columns(model, table))
        rng.choice(ADDING)(model, table, [tuple(row) + (None,) * (width - len(row)) for row in rows], path)


# -- removing rows -------------------------------------------------------------------------------------------------


def _plain_delete(model, table, keys, rows, _rng, _path):
    for row in rows:
        model.con.execute(f"DELETE FROM {q(table)} WHERE " + " AND ".join(f"{q(k)} = ?" for k in keys), list(row))


def _commented_delete(model, table, keys, rows, _rng, _path):
    for row in rows:
        model.con.execute(f"-- gone\nDELETE FROM {q(table)} WHERE " + " AND ".join(f"{q(k)} = ?" for k in keys),
                          list(row))


def _delete_using(model, table, keys, rows, _rng, _path):
    values, params = _values(rows)
    names = ", ".join(q(key) for key in keys)
    model.con.execute(f"DELETE FROM {q(table)} USING (SELECT * FROM (VALUES {values}) AS v({names})) AS n "
                      f"WHERE {_matching(table, keys)}", params)


def _merge_delete(model, table, keys, rows, _rng, _path):
    values, params = _values(rows)
    names = ", ".join(q(key) for key in keys)
    model.con.execute(f"MERGE INTO {q(table)} USING (SELECT * FROM (VALUES {values}) AS v({names})) AS n "
                      f"ON {_matching(table, keys)} WHEN MATCHED THEN DELETE", params)


def _truncate_and_reload(model, table, keys, rows, rng, path):
    names = ", ".join(q(key) for key in keys)
    gone = {tuple(row) for row in rows}
    kept = [row for row in model.con.execute(f"SELECT * FROM {q(table)} ORDER BY {names}").fetchall()
            if tuple(row[:len(keys)]) not in gone]
    model.con.execute(f"TRUNCATE {q(table)}")
    add_rows(model, rng, table, kept, path)


def _cursor_delete(model, table, keys, rows, _rng, _path):
    cursor = model.con.cursor()
    cursor.executemany(f"DELETE FROM {q(table)} WHERE " + " AND ".join(f"{q(k)} = ?" for k in keys),
                       [list(row) for row in rows])
    cursor.close()


def _delete_in_full(model, table, keys, rows, rng, _path):
    name = _in_full(model, table, rng.random() < 0.5)
    for row in rows:
        model.con.execute(f"DELETE FROM {name} WHERE " + " AND ".join(f"{q(k)} = ?" for k in keys), list(row))


def _delete_script_failing_part_way(model, table, keys, rows, rng, _path):
    deletes = "; ".join(f"DELETE FROM {q(table)} WHERE {_where_literals(keys, row)}" for row in rows)
    _fails_part_way(lambda tail: model.con.execute(f"{deletes}; {tail}"), rng.randrange(2))


REMOVING = [_plain_delete, _commented_delete, _delete_using, _merge_delete, _truncate_and_reload, _cursor_delete,
            _delete_in_full, _delete_script_failing_part_way]


def remove_rows(model, rng, table, keys, rows, path, reload=True):
    """Remove the rows of `table` whose `keys` columns hold one of `rows`, through a road picked by `rng`; with
    `reload` false, never by truncating the table and writing the other rows again (which makes them rows the user
    wrote)."""
    if len(rows) > 0:
        roads = REMOVING if reload else [road for road in REMOVING if road is not _truncate_and_reload]
        rng.choice(roads)(model, table, keys, rows, rng, path)


# -- changing a column ---------------------------------------------------------------------------------------------


def _plain_update(model, table, keys, column, changes):
    for *key, value in changes:
        model.con.execute(f"UPDATE {q(table)} SET {q(column)} = ? WHERE "
                          + " AND ".join(f"{q(k)} = ?" for k in keys), [value, *key])


def _commented_update(model, table, keys, column, changes):
    for *key, value in changes:
        model.con.execute(f"/* changed */ UPDATE {q(table)} SET {q(column)} = ? WHERE "
                          + " AND ".join(f"{q(k)} = ?" for k in keys), [value, *key])


def _update_from(model, table, keys, column, changes):
    values, params = _values(changes)
    names = ", ".join(q(name) for name in [*keys, "new_value"])
    model.con.execute(f"UPDATE {q(table)} SET {q(column)} = n.new_value FROM (SELECT * FROM (VALUES {values}) "
                      f"AS v({names})) AS n WHERE {_matching(table, keys)}", params)


def _merge_update(model, table, keys, column, changes):
    values, params = _values(changes)
    names = ", ".join(q(name) for name in [*keys, "new_value"])
    model.con.execute(f"MERGE INTO {q(table)} USING (SELECT * FROM (VALUES {values}) AS v({names})) AS n "
                      f"ON {_matching(table, keys)} WHEN MATCHED THEN UPDATE SET {q(column)} = n.new_value", params)


def _update_in_full(model, table, keys, column, changes):
    for index, (*key, value) in enumerate(changes):
        model.con.execute(f"UPDATE {_in_full(model, table, index % 2 == 0)} SET {q(column)} = ? WHERE "
                          + " AND ".join(f"{q(k)} = ?" for k in keys), [value, *key])


def _update_script_failing_part_way(model, table, keys, column, changes):
    updates = "; ".join(f"UPDATE {q(table)} SET {q(column)} = {sql_literal(value)} WHERE {_where_literals(keys, key)}"
                        for *key, value in changes)
    _fails_part_way(lambda tail: model.con.execute(f"{updates}; {tail}"), len(changes))


UPDATING = [_plain_update, _commented_update, _update_from, _merge_update, _update_in_full,
            _update_script_failing_part_way]


def change_column(model, rng, table, keys, column, changes):
    """Set `column` of the rows whose `keys` hold each change's key to its new value (each change: key..., value)."""
    if len(changes) > 0:
        rng.choice(UPDATING)(model, table, keys, column, changes)


# -- tables of the same name elsewhere -----------------------------------------------------------------------------


def _same_name_tables(model, table, path):
    """The tables named like `table` in the schema road_s2 and in the attached database road_other (made on first
    use, with the columns `table` has then), by their names in full."""
    model.con.execute("CREATE SCHEMA IF NOT EXISTS road_s2")
    attached = {row[0] for row in model.con.execute("SELECT database_name FROM duckdb_databases()").fetchall()}
    if "road_other" not in attached:
        model.con.execute(f"ATTACH {sql_string_literal(str(path / f'road_other_{next(_FILES)}.db'))} AS road_other")
    names = [f"road_s2.{q(table)}", f"road_other.{q(table)}"]
    for name in names:
        model.con.execute(f"CREATE TABLE IF NOT EXISTS {name} AS SELECT * FROM {q(table)} WHERE false")
    return names


def write_elsewhere(model, rng, table, keys, rows, path):
    """Insert `rows` (values of the `keys` columns) into, delete them from, or change a key of, the tables of
    `table`'s name in another schema and an attached database: by their names in full, by the attached database's
    own schema, through a cursor that uses that database, and after `USE` on the model's connection, which is refused
    before it changes anything; or give `table`'s name a temporary table, view or frame, refused on the model's
    connection and the cursor's own on a cursor. Nothing the model derives changes."""
    names = _same_name_tables(model, table, path)
    columns = ", ".join(q(key) for key in keys)
    marks = _marks(len(keys))
    kind = rng.choice(["insert", "delete", "update", "cursor", "use", "hide"])
    name = rng.choice([*names, f"road_other.main.{q(table)}"])
    if kind == "insert":
        model.con.executemany(f"INSERT INTO {name} ({columns}) VALUES {marks}", [list(row) for row in rows])
    elif kind == "delete":
        model.con.execute(f"DELETE FROM {name} WHERE {q(keys[0])} = ?", [rows[0][0]])
    elif kind == "update":
        model.con.execute(f"UPDATE {name} SET {q(keys[-1])} = ? WHERE {q(keys[0])} = ?", [rows[0][-1], rows[0][0]])
    elif kind == "cursor":
        cursor = model.con.cursor()
        cursor.execute("USE road_other")
        cursor.executemany(f"INSERT INTO {q(table)} ({columns}) VALUES {marks}", [list(row) for row in rows])
        cursor.execute(f"DELETE FROM {q(table)} WHERE {q(keys[0])} = ?", [rows[-1][0]])
        cursor.close()
    elif kind == "use":
        with pytest.raises(ValueError, match="was not run"):
            model.con.execute(f"USE road_other; INSERT INTO {q(table)} ({columns}) VALUES {_literals(rows)}")
    else:
        _hide(model, rng, table, keys, rows)


def _hide(model, rng, table, keys, rows):
    """A temporary table, a temporary view or a registered frame of `table`'s name, holding `rows`: refused on the
    model's connection before anything of its text runs, the cursor's own on a cursor."""
    frame = pd.DataFrame([list(row) for row in rows], columns=keys)
    made = [f"CREATE TEMP TABLE {q(table)} AS SELECT * FROM (VALUES {_literals(rows)}) AS v({', '.join(map(q, keys))})",
            f"CREATE OR REPLACE TEMP VIEW {q(table.upper())} AS SELECT 1 AS {q(keys[0])}"]
    hide = rng.choice([lambda con: con.execute(made[0] + f"; INSERT INTO {q(table)} VALUES {_literals(rows)}"),
                       lambda con: con.execute(made[1]), lambda con: con.register(table, frame)])
    with pytest.raises(ValueError, match="was not run"):
        hide(model.con)
    cursor = model.con.cursor()
    cursor.register(table, frame)
    cursor.close()


def add_column(model, table):
    """A column added to `table`: kept views over it read its rows by the columns it has."""
    width = len(_columns(model, table))
    model.con.execute(f"ALTER TABLE {q(table)} ADD COLUMN {q(f'note_{width}')} VARCHAR")
