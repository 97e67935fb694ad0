"""Rows, writes and the comparison of every road with DuckDB's answer, for the split tests."""


def insert_employee(m, rng, i):
    m.con.execute("INSERT INTO emp (eid, salary, level, dept_id) VALUES (?, ?, ?, ?)",
                  [i, rng.choice([None, 1, 2, 5, 9]), rng.choice([None, 0, 1, 2, 3]), rng.choice([None, 1, 2, 3, 4])])


def insert_project(m, rng, i):
    m.con.execute("INSERT INTO proj (pid, budget, level, dept_id) VALUES (?, ?, ?, ?)",
                  [i, rng.choice([None, 1, 3, 6]), rng.randint(0, 3), rng.choice([None, 2, 3, 4, 5])])


def change_tables(m, rng, step):
    """One random write: a new employee or project, one gone, or a changed salary, budget or department."""
    table = rng.choice(["emp", "proj"])
    key = "eid" if table == "emp" else "pid"
    kind = rng.choice(["insert", "delete", "update"])
    if kind == "insert":
        (insert_employee if table == "emp" else insert_project)(m, rng, 100 + step)
    elif kind == "delete":
        m.con.execute(f"DELETE FROM {table} WHERE {key} = ?", [rng.randint(1, 12)])
    else:
        column = rng.choice(["dept_id", "salary" if table == "emp" else "budget"])
        m.con.execute(f"UPDATE {table} SET {column} = ? WHERE {key} = ?", [rng.choice([None, 1, 3, 5]),
                                                                           rng.randint(1, 12)])


def value(v):
    """A result value compared across roads: missing values alike, numbers as rounded floats."""
    import pandas as pd

    if v is None or v is pd.NA or v is pd.NaT or (isinstance(v, float) and v != v):
        return None
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        return round(float(v), 9)
    return v.item() if hasattr(v, "item") else v


def rows(records, ordered=False):
    found = [tuple(value(v) for v in row) for row in records]
    return found if ordered else sorted(found, key=repr)


def assert_roads_match(m, query, sql, params=None, ordered=False):
    """The query's rows through `to_df()` and through its `to_sql()` text are DuckDB's rows for ``sql``."""
    want = rows(m.con.execute(sql).fetchall(), ordered)
    frame = query.to_df() if params is None else query.to_df(params)
    assert rows(frame.itertuples(index=False), ordered) == want, sql
    text = query.to_sql()
    got = m.con.execute(text).fetchall() if params is None else m.con.execute(text, params).fetchall()
    assert rows(got, ordered) == want, sql


def level_condition(rng, ref, alias, filters, conditions):
    """Perhaps a condition on ``ref``'s level, plain or negated (it then holds nowhere the level is missing), appended
    to ``filters`` and, as DuckDB's text over the table aliased ``alias``, to ``conditions``."""
    from veldra_duckdb import not_

    threshold = rng.randint(0, 3)
    roll = rng.random()
    if roll < 0.25:
        filters.append(ref.level > threshold)
        conditions.append(f"{alias}.level > {threshold}")
    elif roll < 0.45:
        filters.append(not_(ref.level > threshold))
        conditions.append(f"NOT ({alias}.level > {threshold})")
