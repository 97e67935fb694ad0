"""A top-k without a partition keeps rows of a query: as one of its columns it is refused in words naming the
condition form, which answers the question."""

import random

import pytest

from veldra_duckdb import Model, select, where
from veldra_duckdb.std.aggregates import asc, bottom, bottom_distinct, desc, top, top_distinct
from veldra_duckdb.types import Float, Integer


@pytest.fixture
def orders():
    chance = random.Random(7)
    model = Model("limits", db_path=":memory:")
    order = model.Concept("Order", identify_by={"oid": Integer})
    order.total = model.Property(f"{order} has {Float:total}")
    order.shop = model.Property(f"{order} in shop {Integer:shop}")
    model.define(*[order.new(oid=key, total=chance.randrange(1000) / 4, shop=key % 3) for key in range(20)])
    yield model, order
    model.con.close()


@pytest.mark.parametrize(
    ("columns", "named"),
    [
        (lambda o: (o.oid, top(3, desc(o.total))), "top(3, desc(Order.total))"),
        (lambda o: (o.oid, bottom(2, o.total)), "bottom(2, Order.total)"),
        (lambda o: (o.oid, top_distinct(2, asc(o.total))), "top_distinct(2, asc(Order.total))"),
        (lambda o: (o.oid, bottom_distinct(1, o.total)), "bottom_distinct(1, Order.total)"),
        (lambda o: (o.oid, top(3, desc(o.total)).alias("best")), "top(3, desc(Order.total))"),
        (lambda o: (o.oid, top(3, o.total) & (o.shop == 1)), "top(3, Order.total)"),
    ],
    ids=["top", "bottom", "top distinct", "bottom distinct", "aliased", "inside a condition"],
)
def test_a_row_limit_among_the_columns_is_refused_naming_the_condition_form(orders, columns, named):
    model, order = orders
    with pytest.raises(ValueError) as raised:
        select(*columns(order))
    message = str(raised.value)
    assert named in message and f"where({named}).select(...)" in message
    with pytest.raises(ValueError, match="cannot be a column of select"):
        model.where(order.shop == 1).select(*columns(order))


def test_the_condition_form_keeps_the_largest_rows_like_duckdb(orders):
    model, order = orders
    answer = where(top(3, desc(order.total), order.oid)).select(order.oid, order.total).to_df()
    expected = model.con.execute('SELECT oid, total FROM "order" ORDER BY total DESC, oid DESC LIMIT 3').fetchall()
    assert sorted(answer.itertuples(index=False, name=None)) == sorted(expected)


def test_a_partitioned_ranking_stays_a_column(orders):
    model, order = orders
    answer = select(order.oid, top(1, desc(order.total), order.oid).per(order.shop).alias("best")).to_df()
    expected = model.con.execute(
        'SELECT oid, row_number() OVER (PARTITION BY shop ORDER BY total DESC, oid DESC) <= 1 FROM "order"'
    ).fetchall()
    assert sorted(answer.itertuples(index=False, name=None)) == sorted(expected)
