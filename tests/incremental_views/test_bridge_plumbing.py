"""The bridge's view names, its self-reference redirect and its backfill of base tables."""

import pytest

from veldra_duckdb.bridge_format import JoinTable
from veldra_duckdb.compiler.datalog_fivm_bridge import (
    _backfill_base_relation,
    _fivm_property_view_name,
    _fivm_view_name,
    _redirect_self_reference,
)
from view_support import create_reach, reachability, view_rows


def test_view_names():
    assert _fivm_view_name("Reach") == "__fivm__Reach"
    assert _fivm_property_view_name("node", "dist") == "__fivm__node__dist"


@pytest.mark.parametrize(
    "sql, table, expected",
    [
        ('SELECT a."s" FROM "reach" AS a JOIN "edge" AS b ON a."t" = b."s"', "reach",
         'SELECT a."s" FROM "__fivm__reach" AS a JOIN "edge" AS b ON a."t" = b."s"'),
        ('SELECT a.s FROM "re""ach" a JOIN "re""ach" b ON a.t = b.s', 're"ach',
         'SELECT a.s FROM "__fivm__re""ach" a JOIN "__fivm__re""ach" b ON a.t = b.s'),
        ('SELECT a.s FROM "reach" a JOIN "reach_old" b ON a.t = b.s', "reach",
         'SELECT a.s FROM "__fivm__reach" a JOIN "reach_old" b ON a.t = b.s'),
    ],
)
def test_redirect_replaces_each_quoted_occurrence(sql, table, expected):
    assert _redirect_self_reference(sql, table, _fivm_view_name(table)) == expected


def test_redirect_refuses_sql_without_the_table():
    with pytest.raises(ValueError, match='to reference "reach" \\(its own physical join table\\)'):
        _redirect_self_reference('SELECT 1 FROM "reach_old"', "reach", "__fivm__reach")


class _Relation:
    def __init__(self, mapping):
        self.mapped_to = mapping


def test_backfill_feeds_the_view_and_keeps_every_column(model):
    con = model.con
    con.execute("CREATE TABLE edge(src INTEGER, dst INTEGER, w DOUBLE, label VARCHAR)")
    con.execute("INSERT INTO edge VALUES (1, 2, 0.5, 'a'), (2, 3, 1.5, NULL), (2, 3, 2.5, 'c')")
    before = sorted(con.execute("SELECT * FROM edge").fetchall(), key=str)
    create_reach(con, "reach", "edge", "src", "dst")
    _backfill_base_relation(model, _Relation(JoinTable("edge", "src", "dst")), "w")
    assert sorted(con.execute("SELECT * FROM edge").fetchall(), key=str) == before
    assert view_rows(con, "reach") == reachability(con, "edge", "src", "dst")
    with pytest.raises(ValueError, match='has no column "weight"'):
        _backfill_base_relation(model, _Relation(JoinTable("edge", "src", "dst")), "weight")
    assert sorted(con.execute("SELECT * FROM edge").fetchall(), key=str) == before
