"""Random unions of queries, nested and made concepts, each read by another query against DuckDB's SQL for the same
question.

Three member queries (salaries of employees, costs of projects, budgets of departments over random thresholds, one of
them through a Parameter at times) are combined by `union` or `concat`, with a union nested first or last; another
query reads the union's column (its rows, a count, a sum beside an average, a filter on it) or the concept
`to_concept()` makes of it (its rows under a filter, their count). Random writes change the tables between queries.
"""

import pytest

from duckdb_answers import bag
from veldra_duckdb import Integer, Parameter, concat, select, union, where
from veldra_duckdb.std.aggregates import avg, count, sum

_COMBINE = {"union": (union, "UNION"), "concat": (concat, "UNION ALL")}


@pytest.fixture
def ledger(seeded_model):
    m, rng = seeded_model
    emp = m.Concept("Emp", identify_by={"eid": Integer})
    emp.sal = m.Property(f"{emp} has {Integer:sal}")
    proj = m.Concept("Proj", identify_by={"pid": Integer})
    proj.cost = m.Property(f"{proj} has {Integer:cost}")
    dept = m.Concept("Dept", identify_by={"did": Integer})
    dept.budget = m.Property(f"{dept} has {Integer:budget}")
    for table in ("emp", "proj", "dept"):
        m.con.executemany(f"INSERT INTO {table} VALUES (?, ?)", [(i, rng.choice([None, 1, 3, 3, 7, 12])) for i in range(1, 9)])
    return m, rng, {"emp": (emp, "sal"), "proj": (proj, "cost"), "dept": (dept, "budget")}


def _member(rng, concepts, table, use_parameter):
    """A member query over ``table`` and its SQL; a Parameter's value comes back with it."""
    concept, column = concepts[table]
    r, t = concept.ref(), rng.choice([0, 2, 5])
    value = getattr(r, column)
    threshold = Parameter("t") if use_parameter else t
    return where(value > threshold).select(value), f"SELECT {column} FROM {table} WHERE {column} > {t}", t


def _combined(rng, concepts):
    """A union of three members, the first or the last two nested, its SQL, and the parameters it takes."""
    tables = rng.sample(["emp", "proj", "dept"], 3)
    parameter_at = rng.choice([None, 0, 1, 2])
    members = [_member(rng, concepts, table, position == parameter_at) for position, table in enumerate(tables)]
    params = None if parameter_at is None else {"t": members[parameter_at][2]}
    (outer, outer_sql), (inner, inner_sql) = _COMBINE[rng.choice(sorted(_COMBINE))], _COMBINE[rng.choice(sorted(_COMBINE))]
    (a, a_sql, _), (b, b_sql, _), (c, c_sql, _) = members
    if rng.random() < 0.5:
        built = outer(inner(a, b), c)
        sql = f"SELECT * FROM (({a_sql}) {inner_sql} ({b_sql})) {outer_sql} ({c_sql})"
    else:
        built = outer(a, inner(b, c))
        sql = f"({a_sql}) {outer_sql} SELECT * FROM (({b_sql}) {inner_sql} ({c_sql}))"
    return built, f"({sql})", params


def _reading(rng, u, rows):
    """A query over the union's column, and its SQL over the union's rows (their column ``v``)."""
    t = rng.choice([1, 4])
    shape = rng.choice(["rows", "count", "sum-and-avg", "filter", "concept-rows", "concept-count"])
    if shape == "rows":
        return select(u[0].alias("v")), f"SELECT v FROM {rows} AS u(v)"
    if shape == "count":
        return select(count(u[0]).alias("n")), f"SELECT count(v) FROM {rows} AS u(v)"
    if shape == "sum-and-avg":
        return select(sum(u[0]).alias("s"), avg(u[0]).alias("a")), f"SELECT sum(v), avg(v) FROM {rows} AS u(v)"
    if shape == "filter":
        return where(u[0] > t).select(u[0].alias("v")), f"SELECT v FROM {rows} AS u(v) WHERE v > {t}"
    c = u.to_concept()
    r = c.ref()
    if shape == "concept-rows":
        return where(r.col_0 > t).select(r.col_0), f"SELECT v FROM {rows} AS u(v) WHERE v > {t}"
    return where(r).select(count(r).alias("n")), f"SELECT count(*) FROM {rows} AS u(v)"


def _change_tables(m, rng):
    table = rng.choice(["emp", "proj", "dept"])
    key = "eid" if table == "emp" else "pid" if table == "proj" else "did"
    kind = rng.choice(["insert", "delete", "update"])
    if kind == "insert":
        m.con.execute(f"INSERT OR IGNORE INTO {table} VALUES (?, ?)", [rng.randint(1, 20), rng.choice([None, 2, 9])])
    elif kind == "delete":
        m.con.execute(f"DELETE FROM {table} WHERE {key} = ?", [rng.randint(1, 20)])
    else:
        m.con.execute(f"UPDATE {table} SET {'sal' if table == 'emp' else 'cost' if table == 'proj' else 'budget'} = ? "
                      f"WHERE {key} = ?", [rng.choice([None, 4, 12]), rng.randint(1, 20)])


def test_random_unions_read_by_other_queries_match_duckdb(ledger):
    m, rng, concepts = ledger
    for _ in range(24):
        u, rows, params = _combined(rng, concepts)
        query, sql = _reading(rng, u, rows)
        want = bag(m.con.execute(sql).fetchall())
        frame = query.to_df() if params is None else query.to_df(params)
        assert bag(frame.itertuples(index=False)) == want, sql
        text = query.to_sql()
        got = m.con.execute(text).fetchall() if params is None else m.con.execute(text, params).fetchall()
        assert bag(row[: frame.shape[1]] for row in got) == want, sql
        _change_tables(m, rng)
