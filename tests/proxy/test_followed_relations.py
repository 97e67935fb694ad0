"""Relations made on a model's connection read exactly as DuckDB's own relations over the same data: chains of
relation methods, relations given to other relation methods, and the DuckDB relation itself at hand."""

import duckdb
import pandas as pd
import pytest

from veldra_duckdb.followed_relation import FollowedRelation

FRAME = pd.DataFrame({"a": [1, 2, 3, 4], "b": ["w", "x", "y", "z"]})

CHAINS = {
    "filter, project, order": lambda con: con.from_df(FRAME).filter("a > 1").project("a, b").order("a DESC"),
    "join of two relations": lambda con: con.table("t").join(con.table("u"), "a").order("a"),
    "union": lambda con: con.table("t").union(con.values([9, "q"])).order("a"),
    "aggregate": lambda con: con.sql("SELECT * FROM t").aggregate("count(*) AS n, max(a) AS top"),
    "column": lambda con: con.table("t").order("a")["b"],
}


@pytest.fixture
def connections(proxy, raw):
    raw.execute("CREATE TABLE t AS SELECT * FROM (VALUES (1, 'p'), (2, 'q'), (3, 'r')) v(a, b)")
    raw.execute("CREATE TABLE u AS SELECT * FROM (VALUES (2, 20), (3, 30)) v(a, c)")
    return proxy, raw


@pytest.mark.parametrize("chain", list(CHAINS))
def test_relation_chains_read_as_duckdb_reads_them(connections, chain):
    proxy, raw = connections
    followed, own = CHAINS[chain](proxy), CHAINS[chain](raw)
    assert isinstance(followed, FollowedRelation)
    assert followed.fetchall() == own.fetchall()
    assert followed.columns == own.columns
    assert isinstance(followed.relation, duckdb.DuckDBPyRelation)


def test_a_relation_write_marks_the_model(connections, model):
    proxy, _raw = connections
    proxy.from_df(FRAME[["a", "b"]]).insert_into("t")
    assert model.datalog_dirty is True
    assert proxy.execute("SELECT count(*) FROM t").fetchone() == (7,)
