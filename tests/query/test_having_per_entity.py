"""Conditions on an aggregate of an entity's related rows give DuckDB's rows, whether or not the compiler tests them
per entity before the join.

Random small tables of customers (names repeat), orders and order lines (missing values included); each case is
compared with a hand-written SQL text over the same tables, with the engine's join optimiser on and off.
"""

import pytest

from query_road_support import assert_rows_of

from veldra_duckdb import ForeignKey, Integer, String, asc, count, desc, max, sum, top, where


@pytest.fixture
def sales(seeded_model):
    model, rng = seeded_model
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    order = model.Concept("Order", table_name="orders", identify_by={"oid": Integer})
    order.price = model.Property(f"{order} has {Integer:price}")
    order.customer = model.Property(f"{order} is placed by {customer}", mapped_to=ForeignKey("cid"))
    line = model.Concept("Line", identify_by={"lid": Integer})
    line.qty = model.Property(f"{line} has {Integer:qty}")
    line.order = model.Property(f"{line} belongs to {order}", mapped_to=ForeignKey("oid"))
    line.other = model.Property(f"{line} refers to {order}", mapped_to=ForeignKey("other_oid"))
    model.con.executemany("INSERT INTO customer (cid, name) VALUES (?, ?)",
                          [(c, rng.choice(["ann", "bob", "cy"])) for c in range(1, 6)])
    model.con.executemany("INSERT INTO orders (oid, price, cid) VALUES (?, ?, ?)",
                          [(o, rng.randint(1, 50), rng.choice([None, 1, 2, 3, 4, 5])) for o in range(1, 13)])
    model.con.executemany("INSERT INTO line (lid, qty, oid, other_oid) VALUES (?, ?, ?, ?)",
                          [(i, rng.choice([None, 1, 2, 4, 7]), rng.choice([None, *range(1, 13)]),
                            rng.choice(range(1, 13))) for i in range(1, 50)])
    return model, customer, order, line


JOIN = "FROM orders o JOIN customer c ON o.cid = c.cid JOIN line l ON l.oid = o.oid"


def _case(customer, order, line, how):
    c, o, l = customer.ref(), order.ref(), line.ref()
    total = sum(l.qty)
    if how == "sum-over-lines":
        query = where(o.customer(c), l.order(o), total > 6).select(c.name, o.oid, o.price, total.alias("q"))
        sql = f"SELECT c.name, o.oid, o.price, sum(l.qty) {JOIN} GROUP BY c.name, o.oid, o.price HAVING sum(l.qty) > 6"
    elif how == "lines-own-filter":
        query = where(o.customer(c), l.order(o), l.qty > 1, total >= 5).select(o.oid, c.name, total.alias("q"))
        sql = (f"SELECT o.oid, c.name, sum(l.qty) {JOIN} WHERE l.qty > 1 GROUP BY o.oid, c.name "
               "HAVING sum(l.qty) >= 5")
    elif how == "count-with-top-k":
        n = count(l)
        query = where(o.customer(c), l.order(o), n > 1, top(3, desc(o.price), asc(o.oid))).select(
            o.oid, o.price, n.alias("n"))
        sql = (f"SELECT o.oid, o.price, count(l.lid) {JOIN} GROUP BY o.oid, o.price HAVING count(l.lid) > 1 "
               "ORDER BY o.price DESC, o.oid LIMIT 3")
    elif how == "order-identity-not-selected":
        query = where(o.customer(c), l.order(o), total > 6).select(c.name, total.alias("q"))
        sql = f"SELECT c.name, sum(l.qty) {JOIN} GROUP BY c.name HAVING sum(l.qty) > 6"
    elif how == "lines-linked-twice":
        o2 = order.ref()
        query = where(o.customer(c), l.order(o), l.other(o2), o2.price > 10, max(l.qty) > 2).select(
            o.oid, max(l.qty).alias("m"))
        sql = (f"SELECT o.oid, max(l.qty) {JOIN} JOIN orders o2 ON l.other_oid = o2.oid WHERE o2.price > 10 "
               "GROUP BY o.oid HAVING max(l.qty) > 2")
    elif how == "no-aggregate-selected":
        query = where(o.customer(c), l.order(o), total > 6).select(o.oid, c.name)
        sql = f"SELECT o.oid, c.name {JOIN} GROUP BY o.oid, c.name HAVING sum(l.qty) > 6"
    return query, sql


@pytest.mark.parametrize("how", ["sum-over-lines", "lines-own-filter", "count-with-top-k",
                                 "order-identity-not-selected", "lines-linked-twice", "no-aggregate-selected"])
def test_condition_on_an_aggregate_of_related_rows(sales, how):
    model, customer, order, line = sales
    query, sql = _case(customer, order, line, how)
    assert_rows_of(model, query, sql)
