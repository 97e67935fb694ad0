"""The flat feature view of a root concept, checked by its rows: own columns, parents, child and grandchild rollups."""

from __future__ import annotations

import math

import pytest

from veldra_duckdb.reasoners.predictive.predictive_flatten import (
    FlattenError,
    _boolean_true_value_for_string_column,
    _column_variability_and_coverage,
    _child_aggregate_sql,
    _child_aggregate_sql_with_grandchildren,
    _child_cumulative_sql,
    _emit_column_sql,
    build_flatten_sql,
    create_flatten_view,
)
from veldra_duckdb.types import Boolean, Float, Integer, String

from predictive_support import view_rows


def _is_null(value):
    return value is None or (isinstance(value, float) and math.isnan(value))


def test_flat_view_rows_cover_own_columns_parents_and_child_rollups(shop):
    create_flatten_view(shop.model, shop.customer, "customer_features", categorical_topk=2)
    with_orders, without = view_rows(shop.model, "customer_features")
    assert list(with_orders) == [
        "id", "signed_at_year", "signed_at_month", "signed_at_dow", "tier", "region_name", "customer_count",
        "customer_amount_min", "customer_amount_max", "customer_amount_avg", "customer_amount_sum",
        "customer_paid_rate", "customer_rush_rate", "customer_status_share_paid", "customer_status_share_open",
    ]
    # 2024-03-15 is a Friday (dow 5); rates and shares are taken over the non-NULL values only.
    assert with_orders == pytest.approx({
        "id": 1, "signed_at_year": 2024, "signed_at_month": 3, "signed_at_dow": 5, "tier": "gold",
        "region_name": "north", "customer_count": 3, "customer_amount_min": 5.0, "customer_amount_max": 10.0,
        "customer_amount_avg": 7.5, "customer_amount_sum": 15.0, "customer_paid_rate": 0.5,
        "customer_rush_rate": 0.5, "customer_status_share_paid": 2 / 3, "customer_status_share_open": 1 / 3,
    })
    assert without["customer_count"] == 0
    assert all(_is_null(without[name]) for name in ("region_name", "customer_amount_min", "customer_amount_avg",
                                                   "customer_amount_sum", "customer_paid_rate",
                                                   "customer_status_share_paid"))


def test_depth_two_averages_every_grandchild_value_once(shop):
    create_flatten_view(shop.model, shop.customer, "deep", max_depth=2)
    with_orders, without = view_rows(shop.model, "deep")
    # Items 1, 2, 3 under order 1 and 10 under order 3: 16 over 4 values, not the mean of the means 2 and 10.
    assert [with_orders[f"customer_order_{s}"] for s in ("count", "qty_min", "qty_max", "qty_sum", "qty_avg")] == [
        4, 1, 10, 16, 4.0]
    assert "customer_order_qty_navg" not in with_orders
    assert without["customer_order_count"] == 0 and _is_null(without["customer_order_qty_avg"])
    # The child's own columns are those of the flat rollup.
    create_flatten_view(shop.model, shop.customer, "flat")
    assert {k: v for k, v in with_orders.items() if not k.startswith("customer_order_")} == view_rows(
        shop.model, "flat")[0]


@pytest.mark.parametrize(("max_columns", "numeric", "rates"), [
    (None, ["amount"], ["paid", "rush"]),
    (1, ["amount"], []),
    (0, [], []),
])
def test_column_budget_limits_the_child_source_columns(shop, max_columns, numeric, rates):
    # amount covers 2 of 3 rows, paid 2 of 3, rush 2 of 3: equal coverage keeps the earlier pool position.
    create_flatten_view(shop.model, shop.customer, "budget", max_columns=max_columns)
    row = view_rows(shop.model, "budget")[0]
    assert sorted(k[len("customer_"):-len("_min")] for k in row if k.endswith("_min")) == numeric
    assert sorted(k[len("customer_"):-len("_rate")] for k in row if k.endswith("_rate")) == rates


def test_column_budget_drops_near_constant_columns_first(shop):
    shop.order.flag = shop.model.Property(f"{shop.order} has {String:flag}")
    shop.order.level = shop.model.Property(f"{shop.order} has {Integer:level}")
    shop.model.con.execute("UPDATE \"order\" SET flag = 't', level = 3")
    shop.model.con.execute('UPDATE "order" SET amount = 1 WHERE amount IS NULL')
    create_flatten_view(shop.model, shop.customer, "budget", max_columns=3)
    row = view_rows(shop.model, "budget")[0]
    assert "customer_flag_rate" not in row and "customer_level_min" not in row
    assert {"customer_amount_min", "customer_paid_rate", "customer_rush_rate"} <= set(row)


def test_cutoff_rollups_count_events_up_to_the_cutoff_and_windows_after_the_boundary(events):
    create_flatten_view(events.model, events.customer, "asof", cutoff_col="as_of", windows=["30 days"])
    first, second, early = view_rows(events.model, "asof")
    # The event exactly at the cutoff counts; the one exactly 30 days earlier is outside the window.
    assert first == pytest.approx({
        "id": 1, "as_of_year": 2024, "as_of_month": 1, "as_of_dow": 3, "name": "a", "customer_count": 3,
        "customer_amount_sum": 17.0, "customer_amount_min": 7.0, "customer_amount_max": 10.0,
        "customer_amount_avg": 8.5, "customer_paid_rate": 1 / 3, "customer_count_last_30days": 2,
        "customer_amount_sum_last_30days": 10.0, "customer_amount_avg_last_30days": 5.0,
        "customer_paid_rate_last_30days": 0.0,
    })
    # 10 and NULL inside the window: the as-of average leaves the NULL out, the window average divides by events.
    assert (second["customer_amount_avg"], second["customer_amount_avg_last_30days"]) == (10.0, 5.0)
    assert (early["customer_count"], early["customer_count_last_30days"], early["customer_amount_sum_last_30days"]) \
        == (0, 0, 0)
    assert all(_is_null(early[name]) for name in ("customer_amount_sum", "customer_amount_avg", "customer_paid_rate",
                                                 "customer_amount_avg_last_30days"))


def test_names_and_values_with_quotes_blanks_and_unicode_stay_data(shop):
    model = shop.model
    odd = model.Concept("Odd", table_name='odd "tbl" -- é', identify_by={"id": Integer})
    odd.score = model.Property(f"{odd} has {Float:score}", column_name='sc"o re')
    odd.label = model.Property(f"{odd} has {String:label}", column_name="lab'el")
    odd.owner = model.Property(f"{odd} owned by {shop.customer:owner}")
    model.con.execute('INSERT INTO "odd ""tbl"" -- é" VALUES (1, 2.5, \'it\'\'s -- é\', 1), '
                      "(2, 3.5, 'it''s -- é', 1), (3, 1.0, 'plain', 1)")
    create_flatten_view(model, shop.customer, 'view "q" -- é', categorical_topk=2, min_category_share=0.1,
                        windows=None)
    row = view_rows(model, 'view "q" -- é')[0]
    assert row['owner_sc"o re_sum'] == 7.0
    assert row["owner_lab'el_share_it's -- é"] == pytest.approx(2 / 3)
    assert row["owner_lab'el_share_plain"] == pytest.approx(1 / 3)


def test_multi_hot_list_elements_and_embedding_warning(shop):
    con = shop.model.con
    con.execute("ALTER TABLE customer ADD COLUMN tags VARCHAR[]")
    con.execute("ALTER TABLE customer ADD COLUMN vec DOUBLE[]")
    con.execute("UPDATE customer SET tags = ['red', 'O''Brien', NULL], vec = [1.0] WHERE id = 1")
    con.execute("UPDATE customer SET tags = ['red'] WHERE id = 2")
    assert _emit_column_sql(shop.model, "customer", "root", "tags", "", "VARCHAR[]") == [
        """list_contains("root"."tags", 'red')::INTEGER AS "tags_is_red\"""",
        """list_contains("root"."tags", 'O''Brien')::INTEGER AS "tags_is_O'Brien\"""",
    ]
    with pytest.warns(UserWarning, match=r"column 'vec' on 'customer' is an embedding \(DOUBLE\[\]\)"):
        assert _emit_column_sql(shop.model, "customer", "root", "vec", "", "DOUBLE[]") == []


def test_category_ties_are_cut_the_same_way_on_every_probe(shop):
    con = shop.model.con
    con.execute("UPDATE \"order\" SET status = CASE id WHEN 1 THEN 'b' WHEN 2 THEN 'a' ELSE 'c' END")
    create_flatten_view(shop.model, shop.customer, "ties", categorical_topk=2, min_category_share=0.0)
    row = view_rows(shop.model, "ties")[0]
    assert [k for k in row if "_share_" in k] == ["customer_status_share_a", "customer_status_share_b"]


def test_refused_schema_raises_every_reason_and_keeps_the_old_view(shop):
    create_flatten_view(shop.model, shop.customer, "kept")
    before = str(view_rows(shop.model, "kept"))
    with pytest.raises(FlattenError) as refused:
        create_flatten_view(shop.model, shop.customer, "kept", cutoff_col="tier",
                            windows=["0 days", "soon", "1 day'; DROP TABLE customer; --"])
    assert str(refused.value) == "; ".join([
        "cutoff_col='tier' is not a Date/DateTime property on Customer.",
        "Order (a child via customer) has no Date/DateTime column for cutoff-aware rollup -- pass "
        "child_time_cols={...} to name one, or omit cutoff_col.",
        "windows entry '0 days' must be a positive duration (e.g. '30 days') -- zero or negative durations are not "
        "supported.",
        "windows entry 'soon' could not be parsed as a duration (e.g. '30 days').",
        "windows entry \"1 day'; DROP TABLE customer; --\" could not be parsed as a duration (e.g. '30 days').",
    ])
    assert str(view_rows(shop.model, "kept")) == before


@pytest.mark.parametrize(("options", "message"), [
    ({"max_depth": 3}, "only supports max_depth=1"),
    ({"max_depth": 0}, "only supports max_depth=1"),
    ({"max_depth": 2, "cutoff_col": "nothing"}, "max_depth=2 together with cutoff_col"),
])
def test_unsupported_depth_is_refused_before_any_query(shop, options, message):
    statements = []
    original = shop.model.con.execute
    shop.model.con.execute = lambda sql, *a, **k: (statements.append(sql), original(sql, *a, **k))[1]
    try:
        with pytest.raises(NotImplementedError, match=message):
            build_flatten_sql(shop.model, shop.customer, **options)
    finally:
        del shop.model.con.execute
    assert statements == []


def test_root_without_joins_ends_with_its_from_line(shop):
    lonely = shop.model.Concept("Lonely", identify_by={"id": Integer})
    assert build_flatten_sql(shop.model, lonely) == 'SELECT "root"."id" AS "id"\nFROM "lonely" AS "root"\n'


@pytest.fixture
def printed(shop):
    """The tables the worked examples print: orders (customer_id, amount, returned, status) and order_items."""
    model = shop.model
    orders = model.Concept("Orders", identify_by={"id": Integer})
    orders.amount = model.Property(f"{orders} has {Float:amount}")
    orders.returned = model.Property(f"{orders} has {Boolean:returned}")
    orders.status = model.Property(f"{orders} has {String:status}")
    orders.customer_id = model.Property(f"{orders} has {Integer:customer_id}")
    items = model.Concept("OrderItems", table_name="order_items", identify_by={"id": Integer})
    items.qty = model.Property(f"{items} has {Integer:qty}")
    items.order = model.Property(f"{items} of {orders:order}")
    model.con.execute("INSERT INTO orders VALUES (1, 3, true, 'paid', 1), (2, 4, false, 'paid', 1), "
                      "(3, 5, false, 'open', 2)")
    return orders, items


def test_printed_subqueries(shop, printed):
    orders, items = printed
    for _, member in list(orders.properties.items()):
        if member.name in ("returned", "status", "customer_id"):
            del orders.properties[member.name]
    assert _child_aggregate_sql(shop.model, orders, "customer_id", "orders") == (
        'SELECT "customer_id" AS "join_key", COUNT(*) AS "orders_count", MIN("amount") AS "orders_amount_min", '
        'MAX("amount") AS "orders_amount_max", AVG("amount") AS "orders_amount_avg", SUM("amount") AS '
        '"orders_amount_sum" FROM "orders" GROUP BY "customer_id"')
    assert _child_cumulative_sql(shop.model, orders, "customer_id", "ordered_at", "orders",
                                 [("amount", orders.properties["amount"])]) == (
        'SELECT "customer_id" AS "join_key", "ordered_at" AS "__cutoff_time", COUNT(*) OVER (PARTITION BY '
        '"customer_id" ORDER BY "ordered_at") AS "orders_count", SUM("amount") OVER (PARTITION BY "customer_id" '
        'ORDER BY "ordered_at") AS "orders_amount_sum", COUNT("amount") OVER (PARTITION BY "customer_id" ORDER BY '
        '"ordered_at") AS "orders_amount_navg", MIN("amount") OVER (PARTITION BY "customer_id" ORDER BY '
        '"ordered_at") AS "orders_amount_min", MAX("amount") OVER (PARTITION BY "customer_id" ORDER BY '
        '"ordered_at") AS "orders_amount_max" FROM "orders"')


def test_printed_depth_two_subquery(shop, printed):
    orders, items = printed
    del orders.properties["customer_id"]
    meta = [("items", "order_id", items, [("qty", items.properties["qty"])])]
    sql = _child_aggregate_sql_with_grandchildren(shop.model, orders, "customer_id", "orders", meta,
                                                  categorical_topk=2)
    grandchild = ('SELECT "order_id" AS "join_key", COUNT(*) AS "orders_items_count", MIN("qty") AS '
                  '"orders_items_qty_min", MAX("qty") AS "orders_items_qty_max", SUM("qty") AS "orders_items_qty_sum", '
                  'COUNT("qty") AS "orders_items_qty_navg" FROM "order_items" GROUP BY "order_id"')
    assert sql == (
        'SELECT __depth2_child."customer_id" AS "join_key", COUNT(*) AS "orders_count", '
        'MIN(__depth2_child."amount") AS "orders_amount_min", MAX(__depth2_child."amount") AS "orders_amount_max", '
        'AVG(__depth2_child."amount") AS "orders_amount_avg", SUM(__depth2_child."amount") AS "orders_amount_sum", '
        'AVG((__depth2_child."returned")::INTEGER) AS "orders_returned_rate", AVG((__depth2_child."status" = '
        '\'paid\')::INTEGER) AS "orders_status_share_paid", AVG((__depth2_child."status" = \'open\')::INTEGER) AS '
        '"orders_status_share_open", SUM(COALESCE("__depth2_gc_0"."orders_items_count", 0)) AS "orders_items_count", '
        'MIN("__depth2_gc_0"."orders_items_qty_min") AS "orders_items_qty_min", '
        'MAX("__depth2_gc_0"."orders_items_qty_max") AS "orders_items_qty_max", '
        'SUM(COALESCE("__depth2_gc_0"."orders_items_qty_sum", 0)) AS "orders_items_qty_sum", '
        'SUM(COALESCE("__depth2_gc_0"."orders_items_qty_navg", 0)) AS "orders_items_qty_navg" FROM "orders" AS '
        f'__depth2_child LEFT JOIN ({grandchild}) AS "__depth2_gc_0" ON __depth2_child."id" = '
        '"__depth2_gc_0"."join_key" GROUP BY __depth2_child."customer_id"')


def test_printed_cutoff_joins_and_columns(events):
    sql = build_flatten_sql(events.model, events.customer, cutoff_col="as_of", windows=["30 days"])
    joins = sql.split("\nFROM ")[1].split("\n")[1:]
    cum = _child_cumulative_sql(events.model, events.order, "customer_id", "placed_at", "customer",
                                [("amount", events.order.properties["amount"])],
                                rate_props=[("paid", events.order.properties["paid"], None)])
    # A root row without a cutoff probes with no key, so it matches no running row.
    before = '("root"."as_of" - INTERVAL \'30 days\')'
    assert joins == [
        f'ASOF LEFT JOIN ({cum}) AS "agg_customer" ON (CASE WHEN "root"."as_of" IS NOT NULL THEN "root"."id" END) = '
        '"agg_customer"."join_key" AND "root"."as_of" >= "agg_customer"."__cutoff_time"',
        f'ASOF LEFT JOIN ({cum}) AS "agg_customer_before_30days" ON (CASE WHEN {before} IS NOT NULL THEN "root"."id" '
        f'END) = "agg_customer_before_30days"."join_key" AND {before} >= '
        '"agg_customer_before_30days"."__cutoff_time"',
    ]


@pytest.mark.parametrize(("values", "expected"), [
    (["T", " f "], "t"), (["f"], "t"), (["no"], "yes"), (["n"], "y"), (["Yes", "NO"], "yes"),
    (["true", "f"], None), (["t", "f", "true"], None), (["1", "0"], None), ([None, None], None), ([], None),
])
def test_text_columns_that_spell_booleans(shop, values, expected):
    con = shop.model.con
    con.execute("CREATE TABLE probe (v VARCHAR)")
    for value in values:
        con.execute("INSERT INTO probe VALUES (?)", [value])
    assert _boolean_true_value_for_string_column(shop.model, "probe", "v", "VARCHAR") == expected


@pytest.mark.parametrize(("rows", "expected"), [
    ("SELECT NULL::INTEGER FROM range(10)", (True, 0.0)),
    ("SELECT CASE WHEN i < 4 THEN NULL ELSE 7 END FROM range(10) t(i)", (True, 0.6)),
    ("SELECT CASE WHEN i < 995 THEN 1 ELSE i END FROM range(1000) t(i)", (False, 1.0)),
    ("SELECT CASE WHEN i < 996 THEN 1 ELSE i END FROM range(1000) t(i)", (True, 1.0)),
])
def test_near_constant_probe(shop, rows, expected):
    shop.model.con.execute(f"CREATE TABLE probe AS SELECT * FROM ({rows}) t(v)")
    assert _column_variability_and_coverage(shop.model, "probe", "v") == expected


def test_a_subtype_root_reads_the_members_it_inherits_in_its_parents_row(shop):
    """Gold customers name customers: their signing date, tier and region are read in the customer's row, their own
    member in their table; the rows are DuckDB's for the same join."""
    model = shop.model
    gold = model.Concept("GoldCustomer", extends=[shop.customer])
    gold.since = model.Property(f"{gold} has {Integer:since}")
    model.define(gold.new(id=1, since=2020))
    model.con.execute("INSERT INTO customer VALUES (3, DATE '2022-06-01', 'gold', 1)")
    model.con.execute("INSERT INTO goldcustomer VALUES (2, NULL), (3, 2021)")
    create_flatten_view(model, gold, "gold_features", categorical_topk=2)
    got = [(row["id"], row["signed_at_year"], row["tier"], row["region_name"], row["since"])
           for row in view_rows(model, "gold_features")]
    want = model.con.execute(
        "SELECT g.id, year(c.signed_at), c.tier, r.name, g.since FROM goldcustomer g JOIN customer c ON c.id = g.id "
        "LEFT JOIN region r ON r.id = c.region_id ORDER BY g.id").fetchall()
    assert [tuple(None if _is_null(v) else v for v in row) for row in got] == want
