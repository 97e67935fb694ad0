"""Rows added to, removed from and changed in a model's table through a road picked at random among every road by which
data reaches it: plain statements, statements that begin with a comment or a WITH clause, RETURNING, COPY, MERGE,
DELETE ... USING, UPDATE ... FROM, prepared statements, TRUNCATE and a reload, appends, relation inserts and cursors."""

import itertools

import pandas as pd

from veldra_duckdb.loader_helpers import quote_identifier as q
from veldra_duckdb.loader_helpers import sql_literal, sql_string_literal

_FILES = itertools.count()


def _marks(width):
    return "(" + ", ".join("?" for _ in range(width)) + ")"


def _values(rows):
    """A VALUES list of parameter marks for `rows`, and the parameters in order."""
    return ", ".join(_marks(len(row)) for row in rows), [value for row in rows for value in row]


def _columns(model, table):
    return [row[0] for row in model.con.execute(
        "SELECT column_name FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()]


def _frame(model, table, rows):
    return pd.DataFrame([list(row) for row in rows], columns=_columns(model, table))


def _matching(table, keys, alias="n"):
    return " AND ".join(f"{q(table)}.{q(key)} = {alias}.{q(key)}" for key in keys)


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


ADDING = [_plain_insert, _commented_insert, _with_insert, _returning_insert, _copy, _merge_insert, _prepared_insert,
          _append, _relation_insert, _cursor_insert, _commented_executemany]


def add_rows(model, rng, table, rows, path):
    """Add `rows` (every column, in order) to `table` through a road picked by `rng`."""
    if len(rows) > 0:
        rng.choice(ADDING)(model, table, rows, path)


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


REMOVING = [_plain_delete, _commented_delete, _delete_using, _merge_delete, _truncate_and_reload, _cursor_delete]


def remove_rows(model, rng, table, keys, rows, path):
    """Remove the rows of `table` whose `keys` columns hold one of `rows`, through a road picked by `rng`."""
    if len(rows) > 0:
        rng.choice(REMOVING)(model, table, keys, rows, rng, path)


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


UPDATING = [_plain_update, _commented_update, _update_from, _merge_update]


def change_column(model, rng, table, keys, column, changes):
    """Set `column` of the rows whose `keys` hold each change's key to its new value (each change: key..., value)."""
    if len(changes) > 0:
        rng.choice(UPDATING)(model, table, keys, column, changes)
