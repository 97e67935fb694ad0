"""A second phrasing of some TPC-H queries, written the other natural way a user might: per-key aggregates in an
embedded query joined back on their key, a distinct set of keys in an embedded query, grouping by the selected
columns instead of a `per`, and a joined entity filtered with a negation instead of `not_exists`.

`PHRASINGS[n](schema)` builds query n over the namespace of `tpch_model.declare`; the rows must be DuckDB's own.
"""

from veldra_duckdb import asc, avg, count, desc, distinct, min, not_, select, sum, top, union, where
from veldra_duckdb.std.datetime import date
from veldra_duckdb.std.strings import like

from tpch_model import _in_region, _volume


def q02(t):
    p, s, ps = t.part.ref(), t.supplier.ref(), t.partsupp.ref()
    ps2, s2 = t.partsupp.ref(), t.supplier.ref()
    in_europe, n = _in_region(t, s, "EUROPE")
    in_europe2, _ = _in_region(t, s2, "EUROPE")
    min_cost = union(where(ps2.supplier(s2), *in_europe2).select(ps2.ps_partkey, min(ps2.supplycost)))
    return where(
        ps.part(p), ps.supplier(s), p.size == 15, like(p.type, "%BRASS"), *in_europe,
        ps.ps_partkey == min_cost[0], ps.supplycost == min_cost[1],
        top(100, desc(s.acctbal), asc(n.name), asc(s.name), asc(p.p_partkey)),
    ).select(s.acctbal, s.name, n.name, p.p_partkey, p.mfgr, s.address, s.phone, s.comment)


def q16(t):
    ps, p, s = t.partsupp.ref(), t.part.ref(), t.supplier.ref()
    return where(
        ps.part(p), ps.supplier(s), p.brand != "Brand#45", not_(like(p.type, "MEDIUM POLISHED%")),
        p.size.isin([49, 14, 23, 45, 19, 3, 36, 9]), not_(like(s.comment, "%Customer%Complaints%")),
    ).select(p.brand, p.type, p.size, count(distinct(ps.ps_suppkey)).alias("supplier_cnt"))


def q17(t):
    l, p, l2 = t.lineitem.ref(), t.part.ref(), t.lineitem.ref()
    small = union(select(l2.l_partkey, 0.2 * avg(l2.quantity)))
    return where(
        l.part(p), p.brand == "Brand#23", p.container == "MED BOX", l.l_partkey == small[0], l.quantity < small[1],
    ).select((sum(l.extendedprice) / 7.0).alias("avg_yearly"))


def q18(t):
    cu, o, l = t.customer.ref(), t.order.ref(), t.lineitem.ref()
    quantity = sum(l.quantity)
    return where(
        o.customer(cu), l.order(o), quantity > 300, top(100, desc(o.totalprice), asc(o.orderdate)),
    ).select(cu.name, cu.c_custkey, o.o_orderkey, o.orderdate, o.totalprice, quantity.alias("quantity"))


def q18_sums_apart(t):
    """The filter and the selected column each write their own sum of the order's quantities."""
    cu, o, l = t.customer.ref(), t.order.ref(), t.lineitem.ref()
    return where(
        o.customer(cu), l.order(o), sum(l.quantity) > 300, top(100, desc(o.totalprice), asc(o.orderdate)),
    ).select(cu.name, cu.c_custkey, o.o_orderkey, o.orderdate, o.totalprice, sum(l.quantity).alias("quantity"))


def q20(t):
    s, n, ps, p, l = t.supplier.ref(), t.nation.ref(), t.partsupp.ref(), t.part.ref(), t.lineitem.ref()
    s2 = t.supplier.ref()
    shipped = sum(l.quantity).per(ps).where(
        l.part(p), l.supplier(s2), l.shipdate >= date(1994, 1, 1), l.shipdate < date(1995, 1, 1))
    excess = union(where(ps.part(p), ps.supplier(s2), like(p.name, "forest%"), ps.availqty > 0.5 * shipped).select(
        distinct(ps.ps_suppkey)))
    return where(s.nation(n), n.name == "CANADA", s.s_suppkey == excess[0]).select(s.name, s.address)


PHRASINGS = {number: globals()[f"q{number:02d}"] for number in (2, 16, 17, 18, 20)}
# Further phrasings, by name; the first two digits are the query's number.
MORE_PHRASINGS = {"q18-sums-apart": q18_sums_apart}
