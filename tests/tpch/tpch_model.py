"""The TPC-H schema as a model over the tables of DuckDB's `tpch` extension, and its 22 queries written as a user would.

`load_tpch(model, scale)` generates the tables in the model's database (dbgen) unless they are already there;
`declare(model)` declares the concepts over them; `QUERIES[n](schema)` builds query n. `reference_rows(con, n)` runs
DuckDB's own text of query n for comparison.
"""

import pathlib
import types

from veldra_duckdb import (
    Date, ForeignKey, Integer, String, asc, avg, count, desc, distinct, exists, max, min, not_, not_exists, select, sum,
    top, union, where,
)
from veldra_duckdb import Decimal
from veldra_duckdb.std.datetime import date, year
from veldra_duckdb.std.strings import like, substring

TABLES = ("region", "nation", "supplier", "customer", "part", "partsupp", "orders", "lineitem")


def tpch_extension_file(duckdb_version="1.5.4"):
    """The `tpch` extension file of the duckdb-extension-tpch wheel, or None when the wheel is not installed."""
    try:
        import duckdb_extension_tpch
    except ImportError:
        return None
    path = pathlib.Path(duckdb_extension_tpch.__file__).parent / "extensions" / f"v{duckdb_version}"
    candidate = path / "tpch.duckdb_extension"
    return candidate if candidate.is_file() else None


def load_extension(con):
    extension = tpch_extension_file()
    if extension is None:
        raise RuntimeError("the duckdb-extension-tpch wheel is not installed")
    con.execute(f"LOAD '{extension}'")


def load_tpch(con, scale):
    """Generate the TPC-H tables at `scale` on a plain DuckDB connection, unless they exist already."""
    load_extension(con)
    present = {row[0] for row in con.execute("SELECT table_name FROM information_schema.tables").fetchall()}
    if not set(TABLES) <= present:
        con.execute(f"CALL dbgen(sf={float(scale)})")


def reference_rows(con, number):
    """DuckDB's own answer to query `number` on `con` (its rows as tuples)."""
    text = con.execute("SELECT query FROM tpch_queries() WHERE query_nr = ?", [number]).fetchone()[0]
    return con.execute(text).fetchall()


Money = Decimal(15, 2)


def _members(model, concept, table_prefix, members):
    for name, kind in members.items():
        setattr(concept, name, model.Property(f"{concept} has {kind:{name}}", column_name=f"{table_prefix}_{name}"))


def declare(model):
    """Concepts over the eight TPC-H tables; returns them as a namespace."""
    m = model
    region = m.Concept("Region", table_name="region", identify_by={"r_regionkey": Integer})
    _members(m, region, "r", {"name": String})
    nation = m.Concept("Nation", table_name="nation", identify_by={"n_nationkey": Integer})
    _members(m, nation, "n", {"name": String})
    nation.region = m.Property(f"{nation} lies in {region}", mapped_to=ForeignKey("n_regionkey"))
    supplier = m.Concept("Supplier", table_name="supplier", identify_by={"s_suppkey": Integer})
    _members(m, supplier, "s", {"name": String, "address": String, "phone": String, "acctbal": Money,
                                "comment": String})
    supplier.nation = m.Property(f"{supplier} is based in {nation}", mapped_to=ForeignKey("s_nationkey"))
    customer = m.Concept("Customer", table_name="customer", identify_by={"c_custkey": Integer})
    _members(m, customer, "c", {"name": String, "address": String, "phone": String, "acctbal": Money,
                                "mktsegment": String, "comment": String})
    customer.nation = m.Property(f"{customer} lives in {nation}", mapped_to=ForeignKey("c_nationkey"))
    part = m.Concept("Part", table_name="part", identify_by={"p_partkey": Integer})
    _members(m, part, "p", {"name": String, "mfgr": String, "brand": String, "type": String, "size": Integer,
                            "container": String, "retailprice": Money})
    partsupp = m.Concept("PartSupp", table_name="partsupp", identify_by={"ps_partkey": Integer, "ps_suppkey": Integer})
    _members(m, partsupp, "ps", {"availqty": Integer, "supplycost": Money})
    partsupp.part = m.Property(f"{partsupp} offers {part}", mapped_to=ForeignKey("ps_partkey"))
    partsupp.supplier = m.Property(f"{partsupp} is offered by {supplier}", mapped_to=ForeignKey("ps_suppkey"))
    order = m.Concept("Order", table_name="orders", identify_by={"o_orderkey": Integer})
    _members(m, order, "o", {"orderstatus": String, "totalprice": Money, "orderdate": Date,
                             "orderpriority": String, "shippriority": Integer, "comment": String})
    order.customer = m.Property(f"{order} is placed by {customer}", mapped_to=ForeignKey("o_custkey"))
    lineitem = m.Concept("LineItem", table_name="lineitem", identify_by={"l_orderkey": Integer, "l_linenumber": Integer})
    _members(m, lineitem, "l", {"quantity": Money, "extendedprice": Money, "discount": Money, "tax": Money,
                                "returnflag": String, "linestatus": String, "shipdate": Date, "commitdate": Date,
                                "receiptdate": Date, "shipinstruct": String, "shipmode": String})
    lineitem.order = m.Property(f"{lineitem} belongs to {order}", mapped_to=ForeignKey("l_orderkey"))
    lineitem.part = m.Property(f"{lineitem} ships {part}", mapped_to=ForeignKey("l_partkey"))
    lineitem.supplier = m.Property(f"{lineitem} is supplied by {supplier}", mapped_to=ForeignKey("l_suppkey"))
    return types.SimpleNamespace(region=region, nation=nation, supplier=supplier, customer=customer, part=part,
                                 partsupp=partsupp, order=order, lineitem=lineitem)


def _volume(l):
    return l.extendedprice * (1 - l.discount)


def q01(t):
    l = t.lineitem.ref()
    flags = (l.returnflag, l.linestatus)
    return where(l.shipdate <= date(1998, 9, 2)).select(
        l.returnflag, l.linestatus,
        sum(l.quantity).per(*flags).alias("sum_qty"),
        sum(l.extendedprice).per(*flags).alias("sum_base_price"),
        sum(_volume(l)).per(*flags).alias("sum_disc_price"),
        sum(_volume(l) * (1 + l.tax)).per(*flags).alias("sum_charge"),
        avg(l.quantity).per(*flags).alias("avg_qty"),
        avg(l.extendedprice).per(*flags).alias("avg_price"),
        avg(l.discount).per(*flags).alias("avg_disc"),
        count(l).per(*flags).alias("count_order"),
    )


def _in_region(t, supplier, name):
    n, r = t.nation.ref(), t.region.ref()
    return [supplier.nation(n), n.region(r), r.name == name], n


def q02(t):
    p, s, ps = t.part.ref(), t.supplier.ref(), t.partsupp.ref()
    ps2, s2 = t.partsupp.ref(), t.supplier.ref()
    in_europe, n = _in_region(t, s, "EUROPE")
    in_europe2, _ = _in_region(t, s2, "EUROPE")
    cheapest = min(ps2.supplycost).per(p).where(ps2.part(p), ps2.supplier(s2), *in_europe2)
    return where(
        ps.part(p), ps.supplier(s), p.size == 15, like(p.type, "%BRASS"), *in_europe, ps.supplycost == cheapest,
        top(100, desc(s.acctbal), asc(n.name), asc(s.name), asc(p.p_partkey)),
    ).select(s.acctbal, s.name, n.name, p.p_partkey, p.mfgr, s.address, s.phone, s.comment)


def q03(t):
    c, o, l = t.customer.ref(), t.order.ref(), t.lineitem.ref()
    revenue = sum(_volume(l)).per(o).alias("revenue")
    return where(
        c.mktsegment == "BUILDING", o.customer(c), l.order(o), o.orderdate < date(1995, 3, 15),
        l.shipdate > date(1995, 3, 15), top(10, desc(revenue), asc(o.orderdate)),
    ).select(o.o_orderkey, revenue, o.orderdate, o.shippriority)


def q04(t):
    o, l = t.order.ref(), t.lineitem.ref()
    late = exists(l).per(o).where(l.order(o), l.commitdate < l.receiptdate)
    return where(o.orderdate >= date(1993, 7, 1), o.orderdate < date(1993, 10, 1), late).select(
        o.orderpriority, count(o).per(o.orderpriority).alias("order_count"))


def q05(t):
    c, o, l, s = t.customer.ref(), t.order.ref(), t.lineitem.ref(), t.supplier.ref()
    in_asia, n = _in_region(t, s, "ASIA")
    return where(
        o.customer(c), l.order(o), l.supplier(s), c.nation(n), *in_asia,
        o.orderdate >= date(1994, 1, 1), o.orderdate < date(1995, 1, 1),
    ).select(n.name, sum(_volume(l)).per(n).alias("revenue"))


def q06(t):
    l = t.lineitem.ref()
    return where(
        l.shipdate >= date(1994, 1, 1), l.shipdate < date(1995, 1, 1), l.discount >= 0.05, l.discount <= 0.07,
        l.quantity < 24,
    ).select(sum(l.extendedprice * l.discount).alias("revenue"))


def q07(t):
    s, l, o, c = t.supplier.ref(), t.lineitem.ref(), t.order.ref(), t.customer.ref()
    n1, n2 = t.nation.ref(), t.nation.ref()
    keys = (n1.name, n2.name, year(l.shipdate))
    return where(
        l.supplier(s), l.order(o), o.customer(c), s.nation(n1), c.nation(n2),
        ((n1.name == "FRANCE") & (n2.name == "GERMANY")) | ((n1.name == "GERMANY") & (n2.name == "FRANCE")),
        l.shipdate >= date(1995, 1, 1), l.shipdate <= date(1996, 12, 31),
    ).select(n1.name.alias("supp_nation"), n2.name.alias("cust_nation"), year(l.shipdate).alias("l_year"),
             sum(_volume(l)).per(*keys).alias("revenue"))


def q08(t):
    p, s, l, o, c = t.part.ref(), t.supplier.ref(), t.lineitem.ref(), t.order.ref(), t.customer.ref()
    n1, n2, r = t.nation.ref(), t.nation.ref(), t.region.ref()
    o_year = year(o.orderdate)
    brazil = sum(where(n2.name == "BRAZIL").select(_volume(l)) | 0).per(o_year)
    return where(
        l.part(p), l.supplier(s), l.order(o), o.customer(c), c.nation(n1), n1.region(r), r.name == "AMERICA",
        s.nation(n2), o.orderdate >= date(1995, 1, 1), o.orderdate <= date(1996, 12, 31),
        p.type == "ECONOMY ANODIZED STEEL",
    ).select(o_year.alias("o_year"), (brazil / sum(_volume(l)).per(o_year)).alias("mkt_share"))


def q09(t):
    p, s, l, ps, o, n = (t.part.ref(), t.supplier.ref(), t.lineitem.ref(), t.partsupp.ref(), t.order.ref(),
                         t.nation.ref())
    o_year = year(o.orderdate)
    amount = _volume(l) - ps.supplycost * l.quantity
    return where(
        l.supplier(s), ps.supplier(s), ps.part(p), l.part(p), l.order(o), s.nation(n), like(p.name, "%green%"),
    ).select(n.name.alias("nation"), o_year.alias("o_year"), sum(amount).per(n.name, o_year).alias("sum_profit"))


def q10(t):
    c, o, l, n = t.customer.ref(), t.order.ref(), t.lineitem.ref(), t.nation.ref()
    revenue = sum(_volume(l)).per(c).alias("revenue")
    return where(
        o.customer(c), l.order(o), o.orderdate >= date(1993, 10, 1), o.orderdate < date(1994, 1, 1),
        l.returnflag == "R", c.nation(n), top(20, desc(revenue)),
    ).select(c.c_custkey, c.name, revenue, c.acctbal, n.name, c.address, c.phone, c.comment)


def _in_germany(t, ps):
    s, n = t.supplier.ref(), t.nation.ref()
    return [ps.supplier(s), s.nation(n), n.name == "GERMANY"]


def q11(t):
    ps, p, ps2 = t.partsupp.ref(), t.part.ref(), t.partsupp.ref()
    value = sum(ps.supplycost * ps.availqty).per(p)
    total = sum(ps2.supplycost * ps2.availqty).where(*_in_germany(t, ps2))
    return where(ps.part(p), *_in_germany(t, ps), value > total * 0.0001).select(
        p.p_partkey, value.alias("value"))


def q12(t):
    o, l = t.order.ref(), t.lineitem.ref()
    urgent = o.orderpriority.isin(["1-URGENT", "2-HIGH"])
    return where(
        l.order(o), l.shipmode.isin(["MAIL", "SHIP"]), l.commitdate < l.receiptdate, l.shipdate < l.commitdate,
        l.receiptdate >= date(1994, 1, 1), l.receiptdate < date(1995, 1, 1),
    ).select(
        l.shipmode,
        sum(where(urgent).select(1) | 0).per(l.shipmode).alias("high_line_count"),
        sum(where(not_(urgent)).select(1) | 0).per(l.shipmode).alias("low_line_count"),
    )


def q13(t):
    c, o = t.customer.ref(), t.order.ref()
    orders_of = count(o).per(c).where(o.customer(c), not_(like(o.comment, "%special%requests%"))) | 0
    counts = union(select(c.c_custkey.alias("custkey"), orders_of.alias("c_count")))
    return select(counts[1].alias("c_count"), count(counts[0]).per(counts[1]).alias("custdist"))


def q14(t):
    l, p = t.lineitem.ref(), t.part.ref()
    promo = sum(where(like(p.type, "PROMO%")).select(_volume(l)) | 0)
    return where(l.part(p), l.shipdate >= date(1995, 9, 1), l.shipdate < date(1995, 10, 1)).select(
        (100.00 * promo / sum(_volume(l))).alias("promo_revenue"))


def _revenue_per_supplier(t):
    l, s = t.lineitem.ref(), t.supplier.ref()
    return union(where(l.supplier(s), l.shipdate >= date(1996, 1, 1), l.shipdate < date(1996, 4, 1)).select(
        s.s_suppkey.alias("supplier_no"), sum(_volume(l)).per(s).alias("total_revenue")))


def q15(t):
    s = t.supplier.ref()
    revenue, revenue2 = _revenue_per_supplier(t), _revenue_per_supplier(t)
    return where(s.s_suppkey == revenue[0], revenue[1] == max(revenue2[1])).select(
        s.s_suppkey, s.name, s.address, s.phone, revenue[1].alias("total_revenue"))


def q16(t):
    ps, p, s = t.partsupp.ref(), t.part.ref(), t.supplier.ref()
    complained = not_exists(s).per(ps).where(ps.supplier(s), like(s.comment, "%Customer%Complaints%"))
    keys = (p.brand, p.type, p.size)
    return where(
        ps.part(p), p.brand != "Brand#45", not_(like(p.type, "MEDIUM POLISHED%")),
        p.size.isin([49, 14, 23, 45, 19, 3, 36, 9]), complained,
    ).select(*keys, count(distinct(ps.ps_suppkey)).per(*keys).alias("supplier_cnt"))


def q17(t):
    l, p, l2 = t.lineitem.ref(), t.part.ref(), t.lineitem.ref()
    return where(
        l.part(p), p.brand == "Brand#23", p.container == "MED BOX",
        l.quantity < 0.2 * avg(l2.quantity).per(p).where(l2.part(p)),
    ).select((sum(l.extendedprice) / 7.0).alias("avg_yearly"))


def q18(t):
    c, o, l, l2 = t.customer.ref(), t.order.ref(), t.lineitem.ref(), t.lineitem.ref()
    return where(
        o.customer(c), l.order(o), sum(l2.quantity).per(o).where(l2.order(o)) > 300,
        top(100, desc(o.totalprice), asc(o.orderdate)),
    ).select(c.name, c.c_custkey, o.o_orderkey, o.orderdate, o.totalprice, sum(l.quantity).per(o).alias("quantity"))


def q19(t):
    l, p = t.lineitem.ref(), t.part.ref()

    def arm(brand, containers, low, high_size):
        return ((p.brand == brand) & p.container.isin(containers) & (l.quantity >= low) & (l.quantity <= low + 10)
                & (p.size >= 1) & (p.size <= high_size) & l.shipmode.isin(["AIR", "AIR REG"])
                & (l.shipinstruct == "DELIVER IN PERSON"))

    return where(
        l.part(p),
        arm("Brand#12", ["SM CASE", "SM BOX", "SM PACK", "SM PKG"], 1, 5)
        | arm("Brand#23", ["MED BAG", "MED BOX", "MED PKG", "MED PACK"], 10, 10)
        | arm("Brand#34", ["LG CASE", "LG BOX", "LG PACK", "LG PKG"], 20, 15),
    ).select(sum(_volume(l)).alias("revenue"))


def q20(t):
    s, n, ps, p, l = t.supplier.ref(), t.nation.ref(), t.partsupp.ref(), t.part.ref(), t.lineitem.ref()
    shipped = sum(l.quantity).per(ps).where(
        l.part(p), l.supplier(s), l.shipdate >= date(1994, 1, 1), l.shipdate < date(1995, 1, 1))
    stocked = exists(ps).per(s).where(ps.supplier(s), ps.part(p), like(p.name, "forest%"),
                                      ps.availqty > 0.5 * shipped)
    return where(s.nation(n), n.name == "CANADA", stocked).select(s.name, s.address)


def q21(t):
    s, l1, o, n = t.supplier.ref(), t.lineitem.ref(), t.order.ref(), t.nation.ref()
    l2, l3 = t.lineitem.ref(), t.lineitem.ref()
    others = exists(l2).per(l1).where(l2.order(o), l2.l_suppkey != l1.l_suppkey)
    none_late = not_exists(l3).per(l1).where(l3.order(o), l3.l_suppkey != l1.l_suppkey,
                                             l3.receiptdate > l3.commitdate)
    numwait = count(l1).per(s.name).alias("numwait")
    return where(
        l1.supplier(s), l1.order(o), o.orderstatus == "F", l1.receiptdate > l1.commitdate, others, none_late,
        s.nation(n), n.name == "SAUDI ARABIA", top(100, desc(numwait), asc(s.name)),
    ).select(s.name, numwait)


CODES = ["13", "31", "23", "29", "30", "18", "17"]


def q22(t):
    cu, cu2, o = t.customer.ref(), t.customer.ref(), t.order.ref()
    code = substring(cu.phone, 1, 2)
    average = avg(cu2.acctbal).where(cu2.acctbal > 0.00, substring(cu2.phone, 1, 2).isin(CODES))
    return where(
        code.isin(CODES), cu.acctbal > average, not_exists(o).per(cu).where(o.customer(cu)),
    ).select(code.alias("cntrycode"), count(cu).per(code).alias("numcust"),
             sum(cu.acctbal).per(code).alias("totacctbal"))


QUERIES = {number: globals()[f"q{number:02d}"] for number in range(1, 23)}
