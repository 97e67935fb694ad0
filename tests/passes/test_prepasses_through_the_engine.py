"""Rows of queries whose shape a prepass rewrites, through the data-frame road and through the SQL text road.

Customers 1 Ann (Oslo), 2 Bob (Oslo), 3 Cy (Rome); purchases (id, amount, status, customer):
10 50 open 1, 11 70 open 1, 12 20 closed 2, 13 200 closed 3, 14 5 open 3.
"""

import pytest

from veldra_duckdb import count, desc, rank, select, top, union, where
from veldra_duckdb.std.aggregates import avg, sum
from veldra_duckdb.types import Float, Integer, String


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def store(request, model):
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    customer = model.Concept("Customer", identify_by={"id": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    customer.city = model.Property(f"{customer} has {String:city}")
    purchase = model.Concept("Purchase", identify_by={"id": Integer})
    purchase.amount = model.Property(f"{purchase} has {Float:amount}")
    purchase.status = model.Property(f"{purchase} has {String:status}")
    purchase.buyer = model.Property(f"{purchase} has {Integer:buyer}")
    model.con.execute("INSERT INTO customer (id, name, city) VALUES (1, 'Ann', 'Oslo'), (2, 'Bob', 'Oslo'), "
                      "(3, 'Cy', 'Rome')")
    model.con.execute("INSERT INTO purchase (id, amount, status, buyer) VALUES (10, 50, 'open', 1), "
                      "(11, 70, 'open', 1), (12, 20, 'closed', 2), (13, 200, 'closed', 3), (14, 5, 'open', 3)")
    return model, customer, purchase


def _rows(records):
    return sorted(tuple(None if value != value else value for value in row) for row in records)


def _frame_rows(query):
    frame = query.to_df()
    assert not [column for column in frame.columns if str(column).startswith("__")]
    return _rows(frame.itertuples(index=False))


def _sql_rows(model, query):
    """Rows of the SQL text, without the hidden columns it keeps (a sort key holding an aggregate groups the query)."""
    result = model.con.execute(query.to_sql())
    shown = [i for i, column in enumerate(result.description) if not column[0].startswith("__")]
    return _rows(tuple(row[i] for i in shown) for row in result.fetchall())


def _grouped(c, p):
    return where(p.buyer == c.id).select(c.city, count(p)), [("Oslo", 3), ("Rome", 2)]


def _threshold_only(c, p):
    return where(sum(p.amount).per(p.status) > 150).select(count(p)), [(2,)]


def _top_by_hidden_count(c, p):
    return where(top(1, desc(count(p).per(p.status)))).select(p.status), [("open",)]


def _member_of_a_union(c, p):
    a, b = p.ref(), p.ref()
    statuses = union(where(a.amount > 100).select(a.status), where(b.amount < 0).select(b.status))
    return where(p.status == statuses[0]).select(count(p)), [(2,)]


ROAD_CASES = [
    ("grouping keys from the projections", _grouped),
    ("per-aggregate threshold as membership", _threshold_only),
    ("aggregate only in a top-k sort key", _top_by_hidden_count),
    ("membership in a union", _member_of_a_union),
]


@pytest.mark.parametrize(("name", "build"), ROAD_CASES, ids=[case[0] for case in ROAD_CASES])
def test_rows_on_both_roads(store, name, build):
    model, customer, purchase = store
    query, rows = build(customer, purchase)
    assert _frame_rows(query) == rows
    assert _sql_rows(model, query) == rows


def _above_the_average(c, p):
    other = p.ref()
    return where(p.amount > where(other.amount > 0).select(avg(other.amount))).select(p.id), [(11,), (13,)]


def _beyond_a_count(c, p):
    closed = p.ref()
    return where(c.id > where(closed.status == "closed").select(count(closed))).select(c.name), [("Cy",)]


def _operand_inside_a_conjunction(c, p):
    other = p.ref()
    average = where(other.amount > 0).select(avg(other.amount))
    return where((p.amount > average) & (p.status == "open")).select(p.id), [(11,)]


NESTED_OPERAND_CASES = [
    ("compared with an averaged query", _above_the_average),
    ("compared with a counted query", _beyond_a_count),
    ("compared inside a conjunction", _operand_inside_a_conjunction),
]


@pytest.mark.parametrize(("name", "build"), NESTED_OPERAND_CASES, ids=[case[0] for case in NESTED_OPERAND_CASES])
def test_nested_query_as_an_operand(store, name, build):
    model, customer, purchase = store
    query, rows = build(customer, purchase)
    assert _frame_rows(query) == rows
    assert _sql_rows(model, query) == rows


def test_ranks_come_without_hidden_columns(store):
    model, _, purchase = store
    query = select(purchase.id, rank(desc(purchase.amount)))
    assert _frame_rows(query) == [(10, 3), (11, 2), (12, 4), (13, 1), (14, 5)]


def test_text_road_unifies_variables_and_inlines_nested_queries(store):
    model, _, purchase = store
    x = Float.ref()
    bound = where(purchase.amount == x, x > 60).select(purchase.id, x)
    assert _sql_rows(model, bound) == [(11, 70.0), (13, 200.0)]
    nested = where(where(purchase.amount > 60), purchase.status == "closed").select(purchase.id)
    assert _sql_rows(model, nested) == [(13,)]
