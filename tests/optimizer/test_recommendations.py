"""The view recommendation report: the exact text of the main shapes, stable across runs, and walks passed over."""

import veldra_duckdb as vd
from veldra_duckdb.bridge_format import JoinTable
from veldra_duckdb.recommendation_engine import find_cycles

RULE = "=" * 42


def test_empty_query_report(model):
    assert model.select().recommend_views() == "\n".join([
        RULE, " Vesk Query Recommendation Engine", RULE, "", "Analyzed query variables:", "  (None found)", "",
        "  No heavy optimization recommendations found. The query join pattern is optimized.", "", RULE,
    ])


def test_three_alias_cycle_report(model):
    customer = model.Concept("Customer", table_name="customer")
    order = model.Concept("Order", table_name="orders")
    product = model.Concept("Product", table_name="product")
    placed = model.Relationship(f"{customer} placed {order}",
                                mapped_to=JoinTable("customer_order", "customer_id", "order_id"))
    contains = model.Relationship(f"{order} contains {product}")
    favourite = model.Relationship(f"{customer} favours {product}",
                                   mapped_to=JoinTable("customer_favourite", "cust_id", "prod_id"))
    c, o, p = customer.ref("Customer_1"), order.ref("Order_2"), product.ref("Product_3")
    query = model.select(c, o, p).where(placed(c, o), contains(o, p), favourite(c, p))
    report = query.recommend_views()
    contains_table = f"rel_orders_{contains.name}_product"
    select = "SELECT t1.customer_id AS CUSTOMER1ID, t3.prod_id AS PRODUCT2ID"
    joins = ["FROM customer_order t1", f"JOIN {contains_table} t2 ON t1.order_id = t2.source_id",
             "JOIN customer_favourite t3 ON t2.target_id = t3.prod_id AND t3.cust_id = t1.customer_id"]
    body = [f"  {select}"] + [f"  {join}" for join in joins]
    expected = [
        RULE, " Vesk Query Recommendation Engine", RULE, "", "Analyzed query variables:",
        "  - Var 'Customer_1' of concept 'Customer'", "  - Var 'Order_2' of concept 'Order'",
        "  - Var 'Product_3' of concept 'Product'", "", "[Recommendation 1] Join Graph Cycles Detected!", "",
        "  Found a join cycle: Customer_1 (Customer) -> Order_2 (Order) -> Product_3 (Product) -> Customer_1",
        "  -> High execution overhead in nested binary seeks. Propose materializing as a Relationship:",
        "  * Veldra Model Definition:", "  ```python", "  CustomerOrderProductCycle = Relationship(", "      m, ",
        '      "{Concept:Customer} cycle {Concept:Product}",',
        '      mapped_to=JoinTable("customer_order_product_cycle", "CUSTOMERID", "PRODUCTID")', "  )", "  ```",
        "  * Backing Database SQL to Materialize:", "  ```sql",
        "  -- Option A: Materialize as a physical table (recommended for static data and maximum performance)",
        "  CREATE TABLE customer_order_product_cycle AS", *body, "  ;", "",
        "  -- Option B: Create a JIT-compiled incremental view (recommended for real-time updates)",
        "  SELECT vesk_create_incremental_view('customer_order_product_cycle', '" + " ".join([select] + joins)
        + "', 'natural');", "",
        "  -- Option C: Create a dynamic view (no storage overhead, but runs runtime joins)",
        "  CREATE VIEW customer_order_product_cycle AS", *body, "  ;", "  ```", "", RULE,
    ]
    assert report.split("\n") == expected
    assert query.recommend_views() == report


def test_neighbours_keep_insertion_order_and_cycles_are_found_once():
    adj = {"a": {"b": None, "c": None}, "b": {"a": None, "c": None}, "c": {"b": None, "a": None}, "d": {}}
    assert find_cycles(adj) == [["a", "b", "c"]]


def test_walk_variables_are_passed_over(model):
    city = model.Concept("City", identify_by={"name": vd.String})
    city.road = model.Relationship(f"{city} has road to {city:road}")
    u, v = city.ref("u"), city.ref("v")
    p = model.path(u, city.road.repeat(1, 2), v).all_paths()
    report = model.select(u.name, p.path_id).where(p.length > 1, u != p).recommend_views()
    assert "Var 'u' of concept 'City'" in report and report.endswith(RULE)
