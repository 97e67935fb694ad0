"""A cursor of a model's connection used in a `with` block, as DuckDB's own cursors are: its writes reach the rules
like any cursor's, and the block's end closes it, also when the block raises."""

import duckdb
import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Integer


@pytest.fixture
def model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    item = m.Concept("Item", identify_by={"id": Integer})
    item.qty = m.Property(f"{item} has {Integer:qty}")
    item.double = m.Property(f"{item} has double {Integer:double}")
    m.define(item.double(item.qty * 2))
    m.con.execute("INSERT INTO item (id, qty) VALUES (1, 2)")
    return m, item


def _doubles(m, item):
    return sorted(tuple(int(v) for v in row) for row in where(item.qty).select(item.id, item.double).to_df()
                  .itertuples(index=False))


def test_a_cursor_block_writes_what_the_rules_follow_and_closes_it(model):
    m, item = model
    with m.con.cursor() as cursor:
        cursor.execute("INSERT INTO item (id, qty) VALUES (2, 5)")
        cursor.execute("UPDATE item SET qty = 3 WHERE id = 1")
    assert _doubles(m, item) == [(1, 6), (2, 10)]
    with pytest.raises(duckdb.ConnectionException):
        cursor.execute("SELECT 1")


def test_a_block_that_raises_closes_the_cursor_and_keeps_the_error(model):
    m, item = model
    with pytest.raises(ZeroDivisionError):
        with m.con.cursor() as cursor:
            cursor.execute("INSERT INTO item (id, qty) VALUES (3, 1)")
            1 / 0
    with pytest.raises(duckdb.ConnectionException):
        cursor.execute("SELECT 1")
    assert _doubles(m, item) == [(1, 4), (3, 2)]
