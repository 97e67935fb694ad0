"""Aggregates at two grains in one query, and aggregates over references that nothing relates, against DuckDB.

An aggregate whose `.per(...)` keys are only some of the query's keys is computed at its own grain; an aggregate
over references that nothing relates to the others is computed over those references alone; an aggregate over
references of its own, keyed on the query's entities by its `.where(...)`, is computed for each of the query's rows.
Each case is compared, as a multiset of rows, with DuckDB's own SQL over the same tables (window partitions for the
coarser grain, one scalar subquery per aggregate for unrelated references, one correlated subquery per aggregate over
references of its own), with the engine's join optimiser on and off; the random cases change the tables between
queries, and their filters over aggregates of their own do and do not hold where an aggregate has no rows.
"""

import pytest

from veldra_duckdb import ForeignKey, Integer, String, avg, count, max, min, not_, select, sum, where


def _value(value):
    import pandas as pd

    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and value != value):
        return None
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        return round(float(value), 9)
    return value.item() if hasattr(value, "item") else value


def _rows(rows):
    return sorted((tuple(_value(v) for v in row) for row in rows), key=repr)


def assert_same_rows(model, query, sql):
    """The query's rows, through `to_df()` and through its `to_sql()` text, are DuckDB's rows for ``sql``."""
    want = _rows(model.con.execute(sql).fetchall())
    assert _rows(query.to_df().itertuples(index=False)) == want
    assert _rows(model.con.execute(query.to_sql()).fetchall()) == want


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def model(request, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    m = Model()
    m.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    return m


@pytest.fixture
def sales(model):
    sale = model.Concept("Sale", identify_by={"id": Integer})
    sale.region = model.Property(f"{sale} has {String:region}")
    sale.city = model.Property(f"{sale} has {String:city}")
    sale.amount = model.Property(f"{sale} has {Integer:amount}")
    model.con.execute("INSERT INTO sale (id, region, city, amount) VALUES (1, 'north', 'oslo', 10), "
                      "(2, 'north', 'oslo', 5), (3, 'north', 'bergen', 20), (4, 'south', 'rome', 7)")
    return model, sale


def test_a_coarser_aggregate_beside_a_finer_one_is_computed_at_its_own_grain(sales):
    model, sale = sales
    s = sale.ref()
    city_total = sum(s.amount).per(s.region, s.city)
    region_total = sum(s.amount).per(s.region)
    query = where(s.amount > 0).select(s.region, s.city, city_total.alias("city_total"),
                                       region_total.alias("region_total"), (city_total / region_total).alias("share"))
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [
        ("north", "bergen", 20, 35, pytest.approx(20 / 35)), ("north", "oslo", 15, 35, pytest.approx(15 / 35)),
        ("south", "rome", 7, 7, 1.0)]
    assert_same_rows(model, query, "SELECT DISTINCT region, city, sum(amount) OVER (PARTITION BY region, city), "
                                   "sum(amount) OVER (PARTITION BY region), sum(amount) OVER (PARTITION BY region, "
                                   "city) / sum(amount) OVER (PARTITION BY region) FROM sale WHERE amount > 0")


def test_a_filter_comparing_two_grains_reads_each_at_its_own(sales):
    model, sale = sales
    s = sale.ref()
    city_total = sum(s.amount).per(s.region, s.city)
    region_total = sum(s.amount).per(s.region)
    query = where(city_total > 0.5 * region_total).select(s.region, s.city, city_total.alias("total"))
    assert sorted(query.to_df().itertuples(index=False, name=None)) == [("north", "bergen", 20), ("south", "rome", 7)]


def test_a_condition_on_a_whole_query_aggregate_beside_grouped_ones_is_a_group_condition(sales):
    model, sale = sales
    s = sale.ref()
    query = where(sum(s.amount) > 40).select(s.region, sum(s.amount).per(s.region).alias("total"))
    assert_same_rows(model, query, "SELECT region, sum(amount) FROM sale GROUP BY region "
                                   "HAVING (SELECT sum(amount) FROM sale) > 40")


@pytest.fixture
def bought(model):
    sale = model.Concept("Sale", identify_by={"id": Integer})
    sale.qty = model.Property(f"{sale} has {Integer:qty}")
    sale.price = model.Property(f"{sale} has {Integer:price}")
    sale.region = model.Property(f"{sale} has {String:region}")
    region = model.Concept("Region", identify_by={"id": Integer})
    region.x = model.Property(f"{region} has {Integer:x}")
    model.con.execute("INSERT INTO sale (id, qty, price, region) VALUES (1, 1, 10, 'n'), (2, 2, 20, 'n'), "
                      "(3, 5, 30, 's'), (4, 6, 40, 's')")
    model.con.execute("INSERT INTO region (id, x) VALUES (1, 1), (2, 2), (3, 3)")
    return model, sale, region


def test_aggregates_over_two_unrelated_references_of_one_concept_count_each_alone(bought):
    model, sale, _ = bought
    small, large = sale.ref(), sale.ref()
    query = select(count(small.price).where(small.qty < 3), sum(small.price).where(small.qty < 3),
                   count(large.price).where(large.qty >= 3), sum(large.price).where(large.qty >= 3))
    assert list(query.to_df().itertuples(index=False, name=None)) == [(2, 30, 2, 70)]
    assert_same_rows(model, query, "SELECT (SELECT count(price) FROM sale WHERE qty < 3), (SELECT sum(price) "
                                   "FROM sale WHERE qty < 3), (SELECT count(price) FROM sale WHERE qty >= 3), "
                                   "(SELECT sum(price) FROM sale WHERE qty >= 3)")


@pytest.mark.parametrize(("build", "sql"), [
    pytest.param(lambda s, r: select(sum(s.price), count(r)),
                 "SELECT (SELECT sum(price) FROM sale), (SELECT count(*) FROM region)", id="two-concepts"),
    pytest.param(lambda s, r: where(s.qty > 1).select(sum(s.price).alias("p"), sum(r.x).alias("x")),
                 "SELECT (SELECT sum(price) FROM sale WHERE qty > 1), (SELECT sum(x) FROM region)",
                 id="a-filter-on-one"),
    pytest.param(lambda s, r: where(s.qty > 1).select(sum(s.price) / count(r)),
                 "SELECT (SELECT sum(price) FROM sale WHERE qty > 1) / (SELECT count(*) FROM region)",
                 id="one-expression-over-both"),
    pytest.param(lambda s, r: select(s.region, sum(s.price).per(s.region), sum(r.x)),
                 "SELECT region, sum(price), (SELECT sum(x) FROM region) FROM sale GROUP BY region",
                 id="beside-grouped"),
    pytest.param(lambda s, r: select(s.region, sum(s.price), count(r)),
                 "SELECT region, sum(price), (SELECT count(*) FROM region) FROM sale GROUP BY region",
                 id="beside-a-plain-column"),
])
def test_an_aggregate_over_an_unrelated_concept_is_computed_over_it_alone(bought, build, sql):
    model, sale, region = bought
    assert_same_rows(model, build(sale.ref(), region.ref()), sql)


def test_aggregates_of_one_reference_with_different_filters_of_their_own(bought):
    model, sale, _ = bought
    s = sale.ref()
    query = where(s.price > 10).select(sum(s.price).where(s.qty < 3), count(s.price).where(s.qty < 3),
                                       sum(s.qty).where(s.qty >= 3), count(s), max(s.region))
    assert_same_rows(model, query, "SELECT sum(price) FILTER (WHERE qty < 3), count(price) FILTER (WHERE qty < 3), "
                                   "sum(qty) FILTER (WHERE qty >= 3), count(*), max(region) FROM sale WHERE price > 10")


def test_a_plain_column_of_an_unrelated_concept_is_still_refused(bought):
    _, sale, region = bought
    s, r = sale.ref(), region.ref()
    with pytest.raises(ValueError, match="nothing relates them"):
        select(s.region, r.x, sum(s.price).per(s.region)).to_df()


# Random tables and queries: sales of stores to customers, keys and values missing at random.

@pytest.fixture
def shops(seeded_model):
    model, rng = seeded_model
    store = model.Concept("Store", identify_by={"sid": Integer})
    store.region = model.Property(f"{store} has {String:region}")
    store.city = model.Property(f"{store} has {String:city}")
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    customer.segment = model.Property(f"{customer} has {String:segment}")
    sale = model.Concept("Sale", identify_by={"id": Integer})
    sale.amount = model.Property(f"{sale} has {Integer:amount}")
    sale.qty = model.Property(f"{sale} has {Integer:qty}")
    sale.channel = model.Property(f"{sale} has {String:channel}")
    sale.store = model.Property(f"{sale} is sold at {store}", mapped_to=ForeignKey("sid"))
    sale.customer = model.Property(f"{sale} is bought by {customer}", mapped_to=ForeignKey("cid"))
    model.con.executemany("INSERT INTO store (sid, region, city) VALUES (?, ?, ?)",
                          [(i, rng.choice([None, "n", "s", "e"]), rng.choice(["a", "b", "c"])) for i in range(1, 7)])
    model.con.executemany("INSERT INTO customer (cid, segment) VALUES (?, ?)",
                          [(i, rng.choice([None, "x", "y"])) for i in range(1, 6)])
    for i in range(1, 41):
        _insert_sale(model, rng, i)
    return model, rng, store, customer, sale


def _insert_sale(model, rng, i):
    model.con.execute("INSERT INTO sale (id, amount, qty, channel, sid, cid) VALUES (?, ?, ?, ?, ?, ?)",
                      [i, rng.choice([None, 1, 3, 4, 8, 15]), rng.randint(0, 6), rng.choice(["web", "shop", None]),
                       rng.choice([None, *range(1, 7)]), rng.choice([None, *range(1, 6)])])


def _change_tables(model, rng, next_id):
    """One random write: a new sale, a sale gone, or a changed amount."""
    kind = rng.choice(["insert", "delete", "update"])
    if kind == "insert":
        _insert_sale(model, rng, next_id)
    elif kind == "delete":
        model.con.execute("DELETE FROM sale WHERE id = ?", [rng.randint(1, next_id)])
    else:
        model.con.execute("UPDATE sale SET amount = ? WHERE id = ?", [rng.choice([None, 2, 9]), rng.randint(1, next_id)])


_AGGREGATES = {"sum": (sum, "sum"), "count": (count, "count"), "min": (min, "min"), "max": (max, "max"),
               "avg": (avg, "avg")}


def _two_grain_case(rng, store, customer, sale):
    """A query with an aggregate per its keys and another per some of them, and DuckDB's text of it."""
    sa, st, cu = sale.ref(), store.ref(), customer.ref()
    dimensions = [(st.region, "st.region"), (st.city, "st.city"), (cu.segment, "cu.segment"),
                  (sa.channel, "sa.channel")]
    fine = rng.sample(dimensions, rng.randint(2, 3))
    coarse = rng.sample(fine, rng.randint(0, len(fine) - 1))
    values = [(sa.amount, "sa.amount"), (sa.qty, "sa.qty")]
    (fine_fn, fine_sql), (fine_value, fine_value_sql) = _AGGREGATES[rng.choice(list(_AGGREGATES))], rng.choice(values)
    (coarse_fn, coarse_sql), (coarse_value, coarse_value_sql) = (
        _AGGREGATES[rng.choice(list(_AGGREGATES))], rng.choice(values))
    fine_agg = fine_fn(fine_value).per(*[d for d, _ in fine])
    coarse_agg = coarse_fn(coarse_value)
    if len(coarse) > 0:
        coarse_agg = coarse_agg.per(*[d for d, _ in coarse])

    def over(keys):
        return "OVER (PARTITION BY " + ", ".join(k for _, k in keys) + ")" if len(keys) > 0 else "OVER ()"

    fine_window = f"{fine_sql}({fine_value_sql}) {over(fine)}"
    coarse_window = f"{coarse_sql}({coarse_value_sql}) {over(coarse)}"
    filters = [sa.store(st), sa.customer(cu)]
    row_filter, outer_filter = "TRUE", "TRUE"
    if rng.random() < 0.5:
        threshold = rng.randint(0, 4)
        filters.append(sa.qty > threshold)
        row_filter = f"sa.qty > {threshold}"
    shape = rng.choice(["none", "fine-over-coarse", "coarse-alone"])
    if shape == "fine-over-coarse":
        filters.append(fine_agg >= 0.5 * coarse_agg)
        outer_filter = "f >= 0.5 * c"
    elif shape == "coarse-alone":
        filters.append(coarse_agg > 3)
        outer_filter = "c > 3"
    query = where(*filters).select(*[d for d, _ in fine], fine_agg.alias("f"), coarse_agg.alias("c"))
    keys = ", ".join(k for _, k in fine)
    sql = (f"SELECT * FROM (SELECT DISTINCT {keys}, {fine_window} AS f, {coarse_window} AS c FROM sale sa "
           f"JOIN store st ON sa.sid = st.sid JOIN customer cu ON sa.cid = cu.cid WHERE {row_filter}) "
           f"WHERE {outer_filter}")
    return query, sql




def _group_case(rng, store, customer, sale):
    """One group of related references, a filter on it and one to three aggregates over it, with their SQL."""
    sa, st, cu = sale.ref(), store.ref(), customer.ref()
    shape = rng.choice(["sale", "sale-at-store", "customer"])
    filters, aggregates, selects = [], [], []
    if shape == "customer":
        source = "customer c"
        aggregates.append(count(cu))
        selects.append("count(*)")
        where_sql = "TRUE"
        if rng.random() < 0.5:
            filters.append(cu.segment == "x")
            where_sql = "c.segment = 'x'"
        return filters, aggregates, [f"(SELECT {s} FROM {source} WHERE {where_sql})" for s in selects]
    source = "sale s" if shape == "sale" else "sale s JOIN store st ON s.sid = st.sid"
    conditions = ["TRUE"]
    if shape == "sale-at-store":
        # The store is read by an aggregate too: a part of the query read only by its filters is refused.
        filters.append(sa.store(st))
        aggregates.append(count(st))
        selects.append(("count(DISTINCT st.sid)", conditions))
        if rng.random() < 0.5:
            filters.append(st.city != "a")
            conditions.append("st.city <> 'a'")
    if rng.random() < 0.6:
        threshold = rng.randint(0, 5)
        filters.append(sa.qty >= threshold)
        conditions.append(f"s.qty >= {threshold}")
    for _ in range(rng.randint(1, 3)):
        name = rng.choice(list(_AGGREGATES))
        fn, fn_sql = _AGGREGATES[name]
        value, value_sql = rng.choice([(sa.amount, "s.amount"), (sa.qty, "s.qty")])
        own_sql = list(conditions)
        aggregate = fn(value)
        if rng.random() < 0.4:
            limit = rng.randint(1, 9)
            aggregate = aggregate.where(sa.amount < limit)
            own_sql.append(f"s.amount < {limit}")
        aggregates.append(aggregate)
        selects.append((f"{fn_sql}({value_sql})", own_sql))
    return filters, aggregates, [f"(SELECT {s} FROM {source} WHERE {' AND '.join(w)})" for s, w in selects]


def test_random_aggregates_over_unrelated_references_match_duckdb(shops):
    model, rng, store, customer, sale = shops
    for step in range(25):
        filters, aggregates, subqueries = [], [], []
        for _ in range(rng.randint(2, 3)):
            group_filters, group_aggregates, group_sql = _group_case(rng, store, customer, sale)
            filters += group_filters
            aggregates += group_aggregates
            subqueries += group_sql
        order = list(range(len(aggregates)))
        rng.shuffle(order)
        projections = [aggregates[i].alias(f"a{n}") for n, i in enumerate(order)]
        query = where(*filters).select(*projections) if len(filters) > 0 else select(*projections)
        assert_same_rows(model, query, "SELECT " + ", ".join(subqueries[i] for i in order))
        _change_tables(model, rng, 41 + step)


# Aggregates over references of their own, keyed on the query's stores and customers through their filters.

_OWN_FILTERS = ("none", "compare", "compare-coarse", "not-greater", "not-equal", "default")


def _keyed(rng, fn_name, keys, store_ref, customer_ref, sale):
    """An aggregate over a sale reference of its own, linked to the given keys, and its correlated SQL."""
    fn, fn_sql = _AGGREGATES[fn_name]
    own = sale.ref()
    value, column = rng.choice([(own.amount, "amount"), (own.qty, "qty")])
    links, conditions = [], []
    for key in keys:
        if key == "store":
            links.append(own.store(store_ref))
            conditions.append("x.sid = st.sid")
        else:
            links.append(own.customer(customer_ref))
            conditions.append("x.cid = cu.cid")
    if rng.random() < 0.5:
        threshold = rng.randint(0, 4)
        links.append(own.qty > threshold)
        conditions.append(f"x.qty > {threshold}")
    per = [store_ref if key == "store" else customer_ref for key in keys]
    aggregate = fn(value).per(*per).where(*links)
    return aggregate, f"(SELECT {fn_sql}(x.{column}) FROM sale x WHERE {' AND '.join(conditions)})"


def _private_case(rng, store, customer, sale):
    """A query whose aggregates each range over sales of their own, keyed on the query's store and customer, with a
    filter over them that does or does not hold where an aggregate has no rows; and DuckDB's text of it."""
    st, cu = store.ref(), customer.ref()
    keys = rng.choice([("store", "customer"), ("store",), ("customer",)])
    fine, fine_sql = _keyed(rng, rng.choice(list(_AGGREGATES)), keys, st, cu, sale)
    coarse, coarse_sql = _keyed(rng, rng.choice(list(_AGGREGATES)), keys[:1], st, cu, sale)
    threshold = rng.randint(-1, 9)
    shape = rng.choice(_OWN_FILTERS)
    filters, where_sql = [], ["TRUE"]
    if shape == "compare":
        filters.append(fine > threshold)
        where_sql.append(f"a > {threshold}")
    elif shape == "compare-coarse":
        filters.append(fine >= 0.5 * coarse)
        where_sql.append("a >= 0.5 * b")
    elif shape == "not-greater":
        filters.append(not_(fine > threshold))
        where_sql.append(f"NOT (a > {threshold})")
    elif shape == "not-equal":
        # A negated equality holds where the value is missing.
        filters.append(not_(fine == threshold))
        where_sql.append(f"(a <> {threshold} OR a IS NULL)")
    elif shape == "default":
        filters.append((fine | 0) > threshold)
        where_sql.append(f"coalesce(a, 0) > {threshold}")
    if "store" in keys and rng.random() < 0.5:
        filters.append(st.region == "n")
        where_sql.append("region = 'n'")
    columns = [st.sid if key == "store" else cu.cid for key in keys]
    names = ", ".join("sid" if key == "store" else "cid" for key in keys)
    key_sql = ", ".join("st.sid, st.region" if key == "store" else "cu.cid" for key in keys)
    sources = " CROSS JOIN ".join("store st" if key == "store" else "customer cu" for key in keys)
    projections = [*columns, fine.alias("a"), coarse.alias("b")]
    query = where(*filters).select(*projections) if len(filters) > 0 else select(*projections)
    sql = (f"SELECT {names}, a, b FROM (SELECT {key_sql}, {fine_sql} AS a, {coarse_sql} AS b FROM {sources}) "
           f"WHERE {' AND '.join(where_sql)}")
    return query, sql


@pytest.mark.parametrize("case", [pytest.param(_two_grain_case, id="at-two-grains"),
                                  pytest.param(_private_case, id="over-references-of-their-own")])
def test_random_aggregates_match_duckdb(shops, case):
    model, rng, store, customer, sale = shops
    for step in range(25):
        query, sql = case(rng, store, customer, sale)
        assert_same_rows(model, query, sql)
        _change_tables(model, rng, 41 + step)
