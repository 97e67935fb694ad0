"""Ranks over aggregates and every rank function give DuckDB's own window values on every road: the frame road
(the engine's table scan), the SQL text of `to_sql()` and the record road (`use_cpp_compiler` off)."""

import random

import pandas as pd
import pytest

from orders_schema import declare_orders
from veldra_duckdb import where
from veldra_duckdb.std.aggregates import asc, count, cume_dist, dense_rank, desc, percent_rank, rank, sum

FUNCTIONS = {"rank": rank, "dense_rank": dense_rank, "percent_rank": percent_rank, "cume_dist": cume_dist}


@pytest.fixture(params=[(seed, join) for seed in (3, 17) for join in (True, False)],
                ids=lambda p: f"seed-{p[0]}-join-{'on' if p[1] else 'off'}")
def orders(request, monkeypatch):
    """Customers in regions with orders, the counts and sums per customer full of ties."""
    from veldra_duckdb.model import Model

    seed, join = request.param
    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    model.con.execute(f"SET enable_vesk_join = {str(join).lower()}")
    customer, order = declare_orders(model)
    rng = random.Random(seed)
    customers = pd.DataFrame({"id": range(1, 13), "region": [rng.choice("nsw") for _ in range(12)]})
    orders = pd.DataFrame({"id": range(100, 140), "c": [rng.randint(1, 12) for _ in range(40)],
                           "amount": [float(rng.randint(1, 4)) for _ in range(40)]})
    rows = model.data(customers)
    model.define(customer.new(id=rows.id, region=rows.region))
    rows = model.data(orders)
    model.define(order.new(id=rows.id, amount=rows.amount, customer=customer.lookup(id=rows.c)))
    return model, customer, order


def _oracle(model, func, aggregate, direction, partitioned):
    value = {"count": 'count(o.id)', "sum": 'sum(o.amount)'}[aggregate]
    partition = "PARTITION BY c.region " if partitioned else ""
    sql = (f'SELECT c.id, {func}() OVER ({partition}ORDER BY {value} {direction} NULLS LAST) AS r '
           f'FROM "order" o JOIN customer c ON o.customer_id = c.id GROUP BY c.id, c.region')
    return _rows(model.con.execute(sql).df())


def _rows(frame):
    return sorted((int(row[0]), round(float(row[1]), 9)) for row in frame[["id", "r"]].itertuples(index=False))


@pytest.mark.parametrize("func", list(FUNCTIONS))
@pytest.mark.parametrize("aggregate", ["count", "sum"])
@pytest.mark.parametrize("direction", ["ASC", "DESC"])
@pytest.mark.parametrize("partitioned", [False, True], ids=["whole", "per-region"])
def test_a_rank_over_an_aggregate_answers_alike_on_every_road(orders, func, aggregate, direction, partitioned):
    model, customer, order = orders
    value = count(order).per(customer) if aggregate == "count" else sum(order.amount).per(customer)
    node = FUNCTIONS[func]((desc if direction == "DESC" else asc)(value))
    if partitioned:
        node = node.per(customer.region)
    query = where(order.customer == customer).select(customer.id, node.alias("r"))
    expected = _oracle(model, func, aggregate, direction, partitioned)
    assert _rows(query.to_df()) == expected
    assert _rows(model.con.execute(query.to_sql()).df()) == expected
    model.use_cpp_compiler = False
    assert _rows(query.to_df()) == expected


@pytest.mark.parametrize("func", list(FUNCTIONS))
def test_record_road_numbers_each_rank_function_as_sql_does(orders, func):
    model, customer, order = orders
    model.use_cpp_compiler = False
    query = where(customer).select(customer.id, FUNCTIONS[func](desc(customer.region)).alias("r"))
    sql = f"SELECT id, {func}() OVER (ORDER BY region DESC NULLS LAST) AS r FROM customer"
    assert _rows(query.to_df()) == _rows(model.con.execute(sql).df())
