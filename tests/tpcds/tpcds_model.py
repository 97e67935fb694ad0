"""A few TPC-DS tables as a model over the tables of DuckDB's `tpcds` extension, and query shapes written as a user
would: query 1 (a per-customer-and-store total compared with its store's average; with aggregates at two grains, and
with each aggregate over references of its own), query 28 (eighteen filtered aggregates over one reference), the
store-sales parts of queries 44 and 76 (tests for a missing value), and query 45 (web sales whose address has one of
a list of zip codes or whose item is among a set of items, `key == distinct(q[0])` OR-ed with the zip test).

`load_tpcds(con, scale)` generates the tables unless they are there; `declare(model)` declares the concepts;
`SHAPES[name]` builds a shape's query and `REFERENCE_SQL[name]` is DuckDB's text of the same question.
"""

import pathlib
import types

from veldra_duckdb import (
    Decimal, ForeignKey, Integer, String, asc, avg, count, distinct, exists, not_, select, sum, top, union, where,
)
from veldra_duckdb.std.strings import substring

TABLES = ("store_returns", "store_sales", "catalog_sales", "date_dim", "store", "customer", "item", "web_sales",
          "customer_address")

Money = Decimal(7, 2)


def tpcds_extension_file(duckdb_version="1.5.4"):
    """The `tpcds` extension file of the duckdb-extension-tpcds wheel, or None when the wheel is not installed."""
    try:
        import duckdb_extension_tpcds
    except ImportError:
        return None
    candidate = (pathlib.Path(duckdb_extension_tpcds.__file__).parent / "extensions" / f"v{duckdb_version}" /
                 "tpcds.duckdb_extension")
    return candidate if candidate.is_file() else None


def load_tpcds(con, scale):
    """Generate the TPC-DS tables at `scale` on a plain DuckDB connection, unless they exist already."""
    extension = tpcds_extension_file()
    if extension is None:
        raise RuntimeError("the duckdb-extension-tpcds wheel is not installed")
    con.execute(f"LOAD '{extension}'")
    present = {row[0] for row in con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
    if not set(TABLES) <= present:
        con.execute(f"CALL dsdgen(sf={float(scale)})")


def _members(model, concept, prefix, members):
    for name, kind in members.items():
        setattr(concept, name, model.Property(f"{concept} has {kind:{name}}", column_name=f"{prefix}_{name}"))


def declare(model):
    """Concepts over the six tables the shapes read; returns them as a namespace."""
    m = model
    date = m.Concept("DateDim", table_name="date_dim", identify_by={"d_date_sk": Integer})
    _members(m, date, "d", {"year": Integer, "qoy": Integer, "month_seq": Integer})
    store = m.Concept("Store", table_name="store", identify_by={"s_store_sk": Integer})
    _members(m, store, "s", {"state": String})
    address = m.Concept("CustomerAddress", table_name="customer_address", identify_by={"ca_address_sk": Integer})
    _members(m, address, "ca", {"zip": String, "city": String})
    customer = m.Concept("Customer", table_name="customer", identify_by={"c_customer_sk": Integer})
    _members(m, customer, "c", {"customer_id": String})
    customer.address = m.Property(f"{customer} lives at {address}", mapped_to=ForeignKey("c_current_addr_sk"))
    item = m.Concept("Item", table_name="item", identify_by={"i_item_sk": Integer})
    _members(m, item, "i", {"product_name": String, "category": String, "item_id": String})
    sale = m.Concept("StoreSale", table_name="store_sales",
                     identify_by={"ss_item_sk": Integer, "ss_ticket_number": Integer})
    _members(m, sale, "ss", {"quantity": Integer, "list_price": Money, "coupon_amt": Money, "wholesale_cost": Money,
                             "net_profit": Money, "ext_sales_price": Money, "addr_sk": Integer,
                             "store_sk": Integer})
    sale.item = m.Property(f"{sale} sells {item}", mapped_to=ForeignKey("ss_item_sk"))
    sale.sold_on = m.Property(f"{sale} is sold on {date}", mapped_to=ForeignKey("ss_sold_date_sk"))
    sale.customer = m.Property(f"{sale} is bought by {customer}", mapped_to=ForeignKey("ss_customer_sk"))
    catalog_sale = m.Concept("CatalogSale", table_name="catalog_sales",
                             identify_by={"cs_item_sk": Integer, "cs_order_number": Integer})
    catalog_sale.sold_on = m.Property(f"{catalog_sale} is sold on {date}", mapped_to=ForeignKey("cs_sold_date_sk"))
    catalog_sale.customer = m.Property(f"{catalog_sale} is billed to {customer}",
                                       mapped_to=ForeignKey("cs_bill_customer_sk"))
    returned = m.Concept("StoreReturn", table_name="store_returns",
                         identify_by={"sr_item_sk": Integer, "sr_ticket_number": Integer})
    _members(m, returned, "sr", {"return_amt": Money})
    returned.returned_on = m.Property(f"{returned} is returned on {date}", mapped_to=ForeignKey("sr_returned_date_sk"))
    returned.customer = m.Property(f"{returned} is returned by {customer}", mapped_to=ForeignKey("sr_customer_sk"))
    returned.store = m.Property(f"{returned} is returned to {store}", mapped_to=ForeignKey("sr_store_sk"))
    web = m.Concept("WebSale", table_name="web_sales", identify_by={"ws_item_sk": Integer, "ws_order_number": Integer})
    _members(m, web, "ws", {"sales_price": Money})
    web.item = m.Property(f"{web} sells {item}", mapped_to=ForeignKey("ws_item_sk"))
    web.sold_on = m.Property(f"{web} is sold on {date}", mapped_to=ForeignKey("ws_sold_date_sk"))
    web.billed_to = m.Property(f"{web} is billed to {customer}", mapped_to=ForeignKey("ws_bill_customer_sk"))
    return types.SimpleNamespace(date=date, store=store, customer=customer, item=item, sale=sale, returned=returned,
                                 catalog_sale=catalog_sale, address=address, web=web)


def q01(t):
    r, d, s, c = t.returned.ref(), t.date.ref(), t.store.ref(), t.customer.ref()
    total = sum(r.return_amt).per(c, s)
    store_average = sum(r.return_amt).per(s) / count(c).per(s)
    return where(
        r.returned_on(d), d.year == 2000, r.customer(c), r.store(s), s.state == "TN", total > 1.2 * store_average,
        top(100, asc(c.customer_id)),
    ).select(c.customer_id)


def _returns_in_2000(r, d):
    return [r.returned_on(d), d.year == 2000]


def q01_private(t):
    """Query 1 with each aggregate over references of its own, the query itself reading only the store and the
    customer."""
    s, c = t.store.ref(), t.customer.ref()
    r, d, r2, d2, c2, r3, d3, c3 = (t.returned.ref(), t.date.ref(), t.returned.ref(), t.date.ref(), t.customer.ref(),
                                    t.returned.ref(), t.date.ref(), t.customer.ref())
    total = sum(r.return_amt).per(c, s).where(*_returns_in_2000(r, d), r.customer(c), r.store(s))
    store_total = sum(r2.return_amt).per(s).where(*_returns_in_2000(r2, d2), r2.store(s), r2.customer(c2))
    store_customers = count(c3).per(s).where(*_returns_in_2000(r3, d3), r3.customer(c3), r3.store(s))
    return where(s.state == "TN", total > 1.2 * store_total / store_customers,
                 top(100, asc(c.customer_id))).select(c.customer_id)


def q01_shared(t):
    """As `q01_private`, the two store-level aggregates naming one customer reference between them."""
    s, c = t.store.ref(), t.customer.ref()
    r, d, r2, d2, r3, d3, c3 = (t.returned.ref(), t.date.ref(), t.returned.ref(), t.date.ref(), t.returned.ref(),
                                t.date.ref(), t.customer.ref())
    total = sum(r.return_amt).per(c, s).where(*_returns_in_2000(r, d), r.customer(c), r.store(s))
    store_total = sum(r2.return_amt).per(s).where(*_returns_in_2000(r2, d2), r2.store(s), r2.customer(c3))
    store_customers = count(c3).per(s).where(*_returns_in_2000(r3, d3), r3.customer(c3), r3.store(s))
    return where(s.state == "TN", total > 1.2 * store_total / store_customers,
                 top(100, asc(c.customer_id))).select(c.customer_id)


_BUCKETS = ((0, 5, 8, 459, 57), (6, 10, 90, 2323, 31), (11, 15, 142, 12214, 79), (16, 20, 135, 6071, 38),
            (21, 25, 122, 836, 17), (26, 30, 154, 7326, 7))


def q28(t):
    ss = t.sale.ref()
    columns = []
    for n, (low, high, price, coupon, cost) in enumerate(_BUCKETS, 1):
        bucket = [ss.quantity >= low, ss.quantity <= high,
                  ((ss.list_price >= price) & (ss.list_price <= price + 10))
                  | ((ss.coupon_amt >= coupon) & (ss.coupon_amt <= coupon + 1000))
                  | ((ss.wholesale_cost >= cost) & (ss.wholesale_cost <= cost + 20))]
        columns += [avg(ss.list_price).where(*bucket).alias(f"b{n}_lp"),
                    count(ss.list_price).where(*bucket).alias(f"b{n}_cnt"),
                    count(distinct(ss.list_price)).where(*bucket).alias(f"b{n}_cntd")]
    return select(*columns)


# Query 44 reads store 4; the small scales of the tests have only the first stores.
_Q44_STORE = 1


def q44(t):
    ss, baseline_sale = t.sale.ref(), t.sale.ref()
    baseline = avg(baseline_sale.net_profit).where(baseline_sale.store_sk == _Q44_STORE,
                                                   not_(baseline_sale.addr_sk == baseline_sale.addr_sk))
    profit = avg(ss.net_profit).per(ss.ss_item_sk)
    return where(ss.store_sk == _Q44_STORE, profit > 0.9 * baseline).select(ss.ss_item_sk, profit.alias("rank_col"))


def q76(t):
    ss, i, d = t.sale.ref(), t.item.ref(), t.date.ref()
    keys = (d.year, d.qoy, i.category)
    return where(not_(ss.store_sk == ss.store_sk), ss.sold_on(d), ss.item(i)).select(
        *keys, count(ss).per(*keys).alias("sales_cnt"), sum(ss.ext_sales_price).per(*keys).alias("sales_amt"))


def q76_top(t):
    """The groups of query 76 that hold more than one sale, the first ten in the order of their keys: the top-k
    orders the groups after their filter."""
    ss, i, d = t.sale.ref(), t.item.ref(), t.date.ref()
    return where(not_(ss.store_sk == ss.store_sk), ss.sold_on(d), ss.item(i), count(ss) > 1,
                 top(10, asc(d.year), asc(d.qoy), asc(i.category))).select(
        d.year, d.qoy, i.category, count(ss).alias("sales_cnt"), sum(ss.ext_sales_price).alias("sales_amt"))


def _pairs_in_year(sale, date, customer, item_key):
    """The distinct (customer, item) pairs of the sales of months 1200 to 1211, as a union of one query."""
    return union(where(sale.sold_on(date), date.month_seq >= 1200, date.month_seq <= 1211, sale.customer(customer))
                 .select(customer.c_customer_sk, item_key))


def _also_in(pairs, other):
    return exists(other).per(pairs).where(other[0] == pairs[0], other[1] == pairs[1])


def q97(t):
    """Customers and items bought in the store only, in the catalog only, and in both (the full outer join of
    the two sets of pairs written as counts)."""
    ss, cs = t.sale.ref(), t.catalog_sale.ref()
    store = _pairs_in_year(ss, t.date.ref(), t.customer.ref(), ss.ss_item_sk)
    catalog = _pairs_in_year(cs, t.date.ref(), t.customer.ref(), cs.cs_item_sk)
    return select(count(store).where(not_(_also_in(store, catalog))).alias("store_only"),
                  count(catalog).where(not_(_also_in(catalog, store))).alias("catalog_only"),
                  count(store).where(_also_in(store, catalog)).alias("store_and_catalog"))


Q45_ZIPS = ("85669", "86197", "88274", "83405", "86475", "85392", "85460", "80348", "81792")
_Q45_ITEMS = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29)


def q45(t, zips=Q45_ZIPS):
    """Web sales of the second quarter of 2001 per zip code and city of the buyer's address, for the zip codes of a
    list or the items among the ids of a few items: the item set is `distinct(chosen[0])`, OR-ed with the zip test."""
    ws, c, a, d, i, j = t.web.ref(), t.customer.ref(), t.address.ref(), t.date.ref(), t.item.ref(), t.item.ref()
    chosen = union(where(j.i_item_sk.isin(list(_Q45_ITEMS))).select(j.item_id))
    return where(
        ws.billed_to(c), c.address(a), ws.item(i), ws.sold_on(d), d.qoy == 2, d.year == 2001,
        substring(a.zip, 1, 5).isin(list(zips)) | (i.item_id == distinct(chosen[0])),
    ).select(a.zip, a.city, sum(ws.sales_price).per(a.zip, a.city).alias("sales"))


def q45_reference(zips=Q45_ZIPS):
    """DuckDB's text of query 45 for the zip codes ``zips``."""
    return (
        "SELECT ca_zip, ca_city, sum(ws_sales_price) FROM web_sales, customer, customer_address, date_dim, item "
        "WHERE ws_bill_customer_sk = c_customer_sk AND c_current_addr_sk = ca_address_sk AND ws_item_sk = i_item_sk "
        f"AND (substr(ca_zip, 1, 5) IN ({', '.join(repr(z) for z in zips)}) OR i_item_id IN (SELECT i_item_id "
        f"FROM item WHERE i_item_sk IN ({', '.join(str(k) for k in _Q45_ITEMS)}))) AND ws_sold_date_sk = d_date_sk "
        "AND d_qoy = 2 AND d_year = 2001 GROUP BY ca_zip, ca_city ORDER BY ca_zip, ca_city LIMIT 100"
    )


SHAPES = {"q01": q01, "q01_private": q01_private, "q01_shared": q01_shared, "q28": q28, "q44": q44, "q45": q45,
          "q76": q76, "q76_top": q76_top, "q97": q97}

_Q28_BUCKETS = " CROSS JOIN ".join(
    f"(SELECT avg(ss_list_price) b{n}_lp, count(ss_list_price) b{n}_cnt, count(DISTINCT ss_list_price) b{n}_cntd "
    f"FROM store_sales WHERE ss_quantity BETWEEN {low} AND {high} AND (ss_list_price BETWEEN {price} AND "
    f"{price}+10 OR ss_coupon_amt BETWEEN {coupon} AND {coupon}+1000 OR ss_wholesale_cost BETWEEN {cost} AND "
    f"{cost}+20))" for n, (low, high, price, coupon, cost) in enumerate(_BUCKETS, 1))

# DuckDB's own text of each shape: query 1 and 28 as the benchmark defines them, and the store-sales parts of
# queries 44 and 76.
REFERENCE_SQL = {
    "q01": "WITH ctr AS (SELECT sr_customer_sk AS cust, sr_store_sk AS store, sum(sr_return_amt) AS total "
           "FROM store_returns, date_dim WHERE sr_returned_date_sk = d_date_sk AND d_year = 2000 "
           "AND sr_customer_sk IS NOT NULL GROUP BY sr_customer_sk, sr_store_sk) "
           "SELECT c_customer_id FROM ctr ctr1, store, customer WHERE ctr1.total > (SELECT avg(total) * 1.2 "
           "FROM ctr ctr2 WHERE ctr1.store = ctr2.store) AND s_store_sk = ctr1.store AND s_state = 'TN' "
           "AND ctr1.cust = c_customer_sk ORDER BY c_customer_id LIMIT 100",
    "q28": "SELECT * FROM " + _Q28_BUCKETS,
    "q44": f"SELECT ss_item_sk, avg(ss_net_profit) FROM store_sales WHERE ss_store_sk = {_Q44_STORE} "
           f"GROUP BY ss_item_sk HAVING avg(ss_net_profit) > 0.9 * (SELECT avg(ss_net_profit) FROM store_sales "
           f"WHERE ss_store_sk = {_Q44_STORE} AND ss_addr_sk IS NULL)",
    "q76": "SELECT d_year, d_qoy, i_category, count(*), sum(ss_ext_sales_price) FROM store_sales, item, date_dim "
           "WHERE ss_store_sk IS NULL AND ss_sold_date_sk = d_date_sk AND ss_item_sk = i_item_sk "
           "GROUP BY d_year, d_qoy, i_category",
    "q97": "WITH ssci AS (SELECT ss_customer_sk customer_sk, ss_item_sk item_sk FROM store_sales, date_dim "
           "WHERE ss_sold_date_sk = d_date_sk AND d_month_seq BETWEEN 1200 AND 1200 + 11 "
           "GROUP BY ss_customer_sk, ss_item_sk), "
           "csci AS (SELECT cs_bill_customer_sk customer_sk, cs_item_sk item_sk FROM catalog_sales, date_dim "
           "WHERE cs_sold_date_sk = d_date_sk AND d_month_seq BETWEEN 1200 AND 1200 + 11 "
           "GROUP BY cs_bill_customer_sk, cs_item_sk) "
           "SELECT sum(CASE WHEN ssci.customer_sk IS NOT NULL AND csci.customer_sk IS NULL THEN 1 ELSE 0 END), "
           "sum(CASE WHEN ssci.customer_sk IS NULL AND csci.customer_sk IS NOT NULL THEN 1 ELSE 0 END), "
           "sum(CASE WHEN ssci.customer_sk IS NOT NULL AND csci.customer_sk IS NOT NULL THEN 1 ELSE 0 END) "
           "FROM ssci FULL OUTER JOIN csci ON (ssci.customer_sk = csci.customer_sk AND ssci.item_sk = csci.item_sk) "
           "LIMIT 100",
}
REFERENCE_SQL["q45"] = q45_reference()
REFERENCE_SQL["q76_top"] = (
    "SELECT d_year, d_qoy, i_category, count(*), sum(ss_ext_sales_price) FROM store_sales, item, date_dim "
    "WHERE ss_store_sk IS NULL AND ss_sold_date_sk = d_date_sk AND ss_item_sk = i_item_sk "
    "GROUP BY d_year, d_qoy, i_category HAVING count(*) > 1 ORDER BY d_year, d_qoy, i_category NULLS LAST LIMIT 10")
# The other spellings of query 1 ask the same question.
REFERENCE_SQL["q01_private"] = REFERENCE_SQL["q01_shared"] = REFERENCE_SQL["q01"]
