"""A define whose values are looked up is held and written before the next statement, whatever road that statement
takes: a relation of `sql` or `query` and its reads, relations of tables, views and frames, cursors, executemany, and
a relation made before the define and read after it. A write issued after the define lands after it."""

import pandas as pd
import pytest

from veldra_duckdb.types import Integer

ROWS = "SELECT id, dept_id FROM proj ORDER BY id"
DEFINED = [(1, 7), (2, 7)]


@pytest.fixture
def projects(model):
    dept = model.Concept("Dept", identify_by={"id": Integer})
    proj = model.Concept("Proj", identify_by={"id": Integer})
    proj.dept = model.Property(f"{proj} belongs to {dept}")
    model.define(dept.new(id=7))
    model.con.execute("SELECT 1").fetchall()  # the department is written
    return dept, proj


def _define_held(model, dept, proj):
    model.define(proj.new(id=1, dept=dept.lookup(id=7)))
    model.define(proj.new(id=2, dept=dept.lookup(id=7)))
    assert len(model._pending_rules) == 2  # held until the next statement


def _view(con):
    con.execute("CREATE OR REPLACE TEMP VIEW proj_rows AS SELECT id, dept_id FROM proj")
    return con.view("proj_rows").order("id")


def _cursor_rows(read):
    def rows(con):
        cursor = con.cursor()
        try:
            return read(cursor)
        finally:
            cursor.close()

    return rows


# Each road reads the table right after the define, and gives its rows.
READS = {
    "sql, fetchall": lambda con: con.sql(ROWS).fetchall(),
    "sql, fetchone": lambda con: [con.sql(ROWS).fetchone()] + [con.sql(ROWS + " OFFSET 1").fetchone()],
    "sql, fetchmany": lambda con: con.sql(ROWS).fetchmany(5),
    "sql, df": lambda con: [tuple(row) for row in con.sql(ROWS).df().itertuples(index=False)],
    "sql, arrow table": lambda con: list(zip(*con.sql(ROWS).to_arrow_table().to_pydict().values())),
    "sql, arrow reader": lambda con: list(zip(*con.sql(ROWS).arrow().read_all().to_pydict().values())),
    "sql, length": lambda con: DEFINED if len(con.sql(ROWS)) == 2 else [],
    "query": lambda con: con.query(ROWS).fetchall(),
    "table": lambda con: con.table("proj").project("id, dept_id").order("id").fetchall(),
    "view": lambda con: _view(con).fetchall(),
    "frame joined to the table": lambda con: con.from_df(pd.DataFrame({"n": [7]})).query(
        "f", "SELECT id, dept_id FROM proj JOIN f ON f.n = proj.dept_id ORDER BY id").fetchall(),
    "values relation joined to the table": lambda con: con.values([7]).query(
        "v", "SELECT id, dept_id FROM proj JOIN v ON v.col0 = proj.dept_id ORDER BY id").fetchall(),
    "execute": lambda con: con.execute(ROWS).fetchall(),
    "connection fetchall after execute": lambda con: (con.execute(ROWS), con.fetchall())[1],
    "executemany, then fetchall": lambda con: (con.executemany(
        "SELECT id, dept_id FROM proj WHERE id >= ? ORDER BY id", [[0]]), con.fetchall())[1],
    "cursor execute": _cursor_rows(lambda cursor: cursor.execute(ROWS).fetchall()),
    "cursor sql": _cursor_rows(lambda cursor: cursor.sql(ROWS).fetchall()),
    "cursor table": _cursor_rows(lambda cursor: cursor.table("proj").project("id, dept_id").order("id").fetchall()),
}


@pytest.mark.parametrize("road", list(READS))
def test_each_read_road_sees_a_held_define(model, projects, road):
    _define_held(model, *projects)
    assert READS[road](model.con) == DEFINED
    assert READS[road](model.con) == DEFINED  # read again: written once
    assert model.con.execute(ROWS).fetchall() == DEFINED


# Each relation is made before the define and read after it.
EARLY_RELATIONS = {
    "sql": (lambda con: con.sql(ROWS), lambda relation: relation.fetchall()),
    "sql, df": (lambda con: con.sql(ROWS), lambda relation: [tuple(r) for r in relation.df().itertuples(index=False)]),
    "sql, fetchone": (lambda con: con.sql(ROWS), lambda relation: [relation.fetchone(), relation.fetchone()]),
    "table": (lambda con: con.table("proj"), lambda relation: relation.project("id, dept_id").order("id").fetchall()),
    "filtered table": (lambda con: con.table("proj").filter("dept_id = 7").project("id, dept_id").order("id"),
                       lambda relation: relation.fetchall()),
    "cursor sql": (lambda con: con.cursor().sql(ROWS), lambda relation: relation.fetchall()),
}


@pytest.mark.parametrize("road", list(EARLY_RELATIONS))
def test_a_relation_made_before_a_held_define_reads_it(model, projects, road):
    make, read = EARLY_RELATIONS[road]
    relation = make(model.con)
    _define_held(model, *projects)
    assert read(relation) == DEFINED
    assert model.con.execute(ROWS).fetchall() == DEFINED


def _relation_delete(con):
    con.from_df(pd.DataFrame({"gone": [1]})).query("f", "DELETE FROM proj WHERE id IN (SELECT gone FROM f)")


def _cursor_write(write):
    def run(con):
        cursor = con.cursor()
        try:
            write(cursor)
        finally:
            cursor.close()

    return run


# Each road writes right after the define; the rows left show that the write came after it.
WRITES = {
    "sql delete": (lambda con: con.sql("DELETE FROM proj"), []),
    "query delete": (lambda con: con.query("DELETE FROM proj WHERE id = 1"), [(2, 7)]),
    "sql update": (lambda con: con.sql("UPDATE proj SET dept_id = NULL WHERE id = 2"), [(1, 7), (2, None)]),
    "executemany delete": (lambda con: con.executemany("DELETE FROM proj WHERE id = ?", [[1], [2]]), []),
    "executemany, one set": (lambda con: con.executemany("DELETE FROM proj WHERE id = ?", [[2]]), [(1, 7)]),
    "relation query delete": (_relation_delete, [(2, 7)]),
    "cursor sql delete": (_cursor_write(lambda cursor: cursor.sql("DELETE FROM proj WHERE id = 2")), [(1, 7)]),
    "cursor executemany delete": (_cursor_write(lambda cursor: cursor.executemany(
        "DELETE FROM proj WHERE id = ?", [[1]])), [(2, 7)]),
    "relation insert of the table's own rows": (lambda con: con.sql(
        "SELECT id + 10, NULL, dept_id FROM proj").insert_into("proj"), DEFINED + [(11, 7), (12, 7)]),
    "execute delete": (lambda con: con.execute("DELETE FROM proj WHERE id = 1"), [(2, 7)]),
}


@pytest.mark.parametrize("road", list(WRITES))
def test_a_write_after_a_held_define_lands_after_it(model, projects, road):
    write, left = WRITES[road]
    _define_held(model, *projects)
    write(model.con)
    assert model.con.execute(ROWS).fetchall() == left
    assert model.con.sql(ROWS).fetchall() == left  # nothing of the define is written again
