import pytest

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive.predictive_tabicl import (
    _tabicl_rowid_select,
    create_train_view,
    default_train_view_name,
)


@pytest.fixture
def con():
    model = Model("views")
    con = model.con
    con.execute('CREATE TABLE src (k VARCHAR, "la""bel" DOUBLE)')
    con.execute("""INSERT INTO src VALUES ('a', 1), ('b', NULL), ('c', 3), ('d', NULL), ('e', 5)""")
    con.execute(f"CREATE VIEW base AS SELECT *, {_tabicl_rowid_select('k')} FROM src")
    return con


@pytest.mark.parametrize("expr, text", [
    ("row_id", 'ROW_NUMBER() OVER (ORDER BY hash(row_id), row_id) AS "__tabicl_rowid"'),
    ('flat."my id"', 'ROW_NUMBER() OVER (ORDER BY hash(flat."my id"), flat."my id") AS "__tabicl_rowid"'),
])
def test_row_id_text_is_not_quoted_again(expr, text):
    assert _tabicl_rowid_select(expr) == text


@pytest.mark.parametrize("view, name", [
    ("v", "v_train"), ("v_train", "v_train_train"), ('odd "name"', 'odd "name"_train'),
])
def test_default_train_view_name(view, name):
    assert default_train_view_name(view) == name


def test_train_view_keeps_labelled_rows_with_the_base_row_ids(con):
    create_train_view(con, "base", 'la"bel', "base_train")
    create_train_view(con, "base", 'la"bel', "base_train")  # a repeat replaces the view
    base = dict(con.execute('SELECT k, "__tabicl_rowid" FROM base').fetchall())
    assert sorted(base.values()) == [1, 2, 3, 4, 5]
    train = dict(con.execute('SELECT k, "__tabicl_rowid" FROM base_train').fetchall())
    assert train == {k: base[k] for k in ("a", "c", "e")}
    assert con.execute("SELECT count(*) FROM duckdb_views() WHERE view_name = 'base_train'").fetchone()[0] == 1


def test_train_view_of_unlabelled_rows_is_empty_and_errors_propagate(con):
    con.execute('UPDATE src SET "la""bel" = NULL')
    create_train_view(con, "base", 'la"bel', "empty_train")
    assert con.execute("SELECT count(*) FROM empty_train").fetchone()[0] == 0
    with pytest.raises(Exception, match="missing"):
        create_train_view(con, "base", "missing", "bad_train")
    assert con.execute("SELECT count(*) FROM duckdb_views() WHERE view_name = 'bad_train'").fetchone()[0] == 0
