"""Aggregates over references of their own, keyed on the query's entities through their `.where(...)`, against DuckDB.

Each aggregate ranges over its own sales, linked to the query's store and customer by its own filters; the query
itself reads only the store and the customer. DuckDB's oracle is the same question with one correlated subquery per
aggregate. The cases cover filters that hold nowhere an aggregate has no rows (its groups then give the query's
pairs) and filters that do hold there, aggregates whose value over no rows is not missing, references shared between
aggregates, and aggregates written over other aggregates.
"""

import duckdb
import pytest

from veldra_duckdb import ForeignKey, Integer, String, avg, count, max, not_, select, sum, union, where
from veldra_duckdb.std.aggregates import approx_count_distinct, avg_over, entropy, median

from duckdb_answers import assert_answers_as_duckdb
from test_aggregate_grains import assert_same_rows


@pytest.fixture(params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def shop(request, monkeypatch):
    """Three stores, four customers, and sales of some customers at some stores (one without a customer)."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    store = model.Concept("Store", identify_by={"sid": Integer})
    store.state = model.Property(f"{store} has {String:state}")
    customer = model.Concept("Customer", identify_by={"cid": Integer})
    customer.name = model.Property(f"{customer} has {String:name}")
    sale = model.Concept("Sale", identify_by={"id": Integer})
    sale.amount = model.Property(f"{sale} has {Integer:amount}")
    sale.store = model.Property(f"{sale} is sold at {store}", mapped_to=ForeignKey("sid"))
    sale.customer = model.Property(f"{sale} is bought by {customer}", mapped_to=ForeignKey("cid"))
    model.con.execute("INSERT INTO store (sid, state) VALUES (1, 'TN'), (2, 'TN'), (3, 'GA')")
    model.con.execute("INSERT INTO customer (cid, name) VALUES (1, 'ann'), (2, 'bob'), (3, 'cy'), (4, 'di')")
    model.con.execute("INSERT INTO sale (id, amount, sid, cid) VALUES (1, 10, 1, 1), (2, 30, 1, 1), (3, 5, 1, 2), "
                      "(4, 8, 2, 2), (5, 50, 2, 3), (6, 4, 3, 1), (7, 9, 1, NULL), (8, NULL, 2, 4)")
    return model, store, customer, sale


def _total(store_ref, customer_ref, sale):
    own = sale.ref()
    return sum(own.amount).per(customer_ref, store_ref).where(own.store(store_ref), own.customer(customer_ref))


def _pairs_sql(condition):
    return ("SELECT name, total FROM (SELECT cu.name, st.state, (SELECT sum(amount) FROM sale x WHERE x.sid = st.sid "
            f"AND x.cid = cu.cid) AS total FROM store st CROSS JOIN customer cu) WHERE state = 'TN' AND {condition}")


@pytest.mark.parametrize(("build", "condition"), [
    pytest.param(lambda t: t > 9, "total > 9", id="a-comparison"),
    pytest.param(lambda t: 2 * t <= 20, "2 * total <= 20", id="arithmetic-under-a-comparison"),
    pytest.param(lambda t: not_(t > 9), "NOT (total > 9)", id="a-negated-comparison"),
    pytest.param(lambda t: not_(t == 8), "(total <> 8 OR total IS NULL)", id="a-negated-equality-admits-missing"),
    pytest.param(lambda t: (t | 0) < 9, "coalesce(total, 0) < 9", id="a-default-admits-missing"),
])
def test_a_filter_over_a_per_pair_aggregate_keeps_the_pairs_it_holds_for(shop, build, condition):
    model, store, customer, sale = shop
    st, cu = store.ref(), customer.ref()
    total = _total(st, cu, sale)
    query = where(st.state == "TN", build(total)).select(cu.name, total.alias("total"))
    assert_same_rows(model, query, _pairs_sql(condition))


@pytest.mark.parametrize(("fn", "sql"), [(count, "count"), (entropy, "entropy"),
                                          (approx_count_distinct, "approx_count_distinct"), (median, "median")])
def test_a_per_key_aggregate_over_no_rows_has_its_value_over_no_rows(shop, fn, sql):
    model, store, _, sale = shop
    st, own = store.ref(), sale.ref()
    query = select(st.sid, fn(own.amount).per(st).where(own.store(st), own.amount > 20).alias("v"))
    assert_same_rows(model, query, f"SELECT sid, (SELECT {sql}(amount) FROM sale x WHERE x.sid = st.sid "
                                   "AND amount > 20) FROM store st")


def test_a_count_that_admits_empty_pairs_keeps_them(shop):
    model, store, customer, sale = shop
    st, cu, own = store.ref(), customer.ref(), sale.ref()
    bought = count(own).per(cu, st).where(own.store(st), own.customer(cu))
    query = where(st.state == "TN", bought < 1).select(st.sid, cu.name)
    assert_same_rows(model, query, "SELECT sid, name FROM store st CROSS JOIN customer cu WHERE state = 'TN' AND "
                                   "(SELECT count(*) FROM sale x WHERE x.sid = st.sid AND x.cid = cu.cid) < 1")


def test_one_aggregate_in_a_column_and_a_filter_counts_its_own_rows_once(shop):
    model, store, _, sale = shop
    st, mine, theirs = store.ref(), sale.ref(), sale.ref()
    large = sum(mine.amount).per(st).where(mine.store(st), mine.amount > 8)
    every = sum(theirs.amount).per(st).where(theirs.store(st))
    query = where(large >= 0.5 * every).select(st.sid, large.alias("large"), every.alias("every"))
    assert_same_rows(model, query, "SELECT * FROM (SELECT sid, (SELECT sum(amount) FROM sale x WHERE x.sid = st.sid "
                                   "AND amount > 8) AS l, (SELECT sum(amount) FROM sale x WHERE x.sid = st.sid) AS e "
                                   "FROM store st) WHERE l >= 0.5 * e")


_AVERAGE_SQL = ("SELECT name FROM (SELECT st.sid, cu.name, (SELECT sum(amount) FROM sale x WHERE x.sid = st.sid AND "
                "x.cid = cu.cid) AS total, (SELECT sum(amount) FROM sale x JOIN customer c ON x.cid = c.cid WHERE "
                "x.sid = st.sid) / (SELECT count(DISTINCT x.cid) FROM sale x JOIN customer c ON x.cid = c.cid WHERE "
                "x.sid = st.sid) AS average FROM store st CROSS JOIN customer cu WHERE st.state = 'TN') "
                "WHERE total > average")


@pytest.mark.parametrize("shared", [False, True], ids=["own-customers", "one-customer-reference-shared"])
def test_a_per_pair_total_against_its_stores_average(shop, shared):
    model, store, customer, sale = shop
    st, cu = store.ref(), customer.ref()
    sold, counted, buyer = sale.ref(), sale.ref(), customer.ref()
    average_buyer = buyer if shared else customer.ref()
    store_total = sum(sold.amount).per(st).where(sold.store(st), sold.customer(average_buyer))
    store_customers = count(buyer).per(st).where(counted.store(st), counted.customer(buyer))
    query = where(st.state == "TN", _total(st, cu, sale) > store_total / store_customers).select(cu.name)
    assert_same_rows(model, query, _AVERAGE_SQL)


def test_aggregates_whose_references_are_all_shared_group_the_query_and_are_refused_in_words(shop):
    model, store, customer, sale = shop
    st, cu, sold, buyer = store.ref(), customer.ref(), sale.ref(), customer.ref()
    store_total = sum(sold.amount).per(st).where(sold.store(st), sold.customer(buyer))
    store_customers = count(buyer).per(st).where(sold.store(st), sold.customer(buyer))
    query = where(st.state == "TN", _total(st, cu, sale) > store_total / store_customers).select(cu.name)
    with pytest.raises(duckdb.BinderException, match=r"grouped by the \.per\(\.\.\.\) keys of an aggregate in its "
                                                     r"filters.*give it references of its own"):
        query.to_df()


def test_an_aggregate_over_another_is_refused_with_its_window_form(shop):
    model, store, customer, sale = shop
    st, cu, own = store.ref(), customer.ref(), sale.ref()
    total = sum(own.amount).per(cu, st)
    links = [own.store(st), own.customer(cu)]
    with pytest.raises(Exception, match=r'"avg" has an aggregate inside its argument\b.*avg_over\(<aggregate>\)'
                                        r"\.per\(<keys>\) in place of avg\(<aggregate>\)\.per\(<keys>\)"):
        where(*links, total > avg(total).per(st)).select(cu.name).to_df()
    query = where(*links, total > avg_over(total).per(st)).select(cu.name, st.sid)
    assert_same_rows(model, query, "SELECT name, sid FROM (SELECT c.name, s.sid, sum(amount) AS total, "
                                   "avg(sum(amount)) OVER (PARTITION BY s.sid) AS average FROM sale x JOIN store s "
                                   "ON x.sid = s.sid JOIN customer c ON x.cid = c.cid GROUP BY c.cid, c.name, s.sid) "
                                   "WHERE total > average")


_PER_PAIR_AVERAGE_SQL = ("SELECT sid, cid, avg(sum(amount)) OVER (PARTITION BY sid) FROM sale GROUP BY sid, cid "
                         "HAVING sid IS NOT NULL AND cid IS NOT NULL")


@pytest.mark.parametrize(("columns", "refused"), [
    pytest.param(lambda st, cu: [st.sid], True, id="no-customer-selected"),
    pytest.param(lambda st, cu: [st.sid, cu.name], True, id="a-customer-value-not-its-identity"),
    pytest.param(lambda st, cu: [st.sid, cu.cid], False, id="both-keys-selected"),
])
def test_a_window_over_an_aggregate_whose_groups_the_query_merges_is_refused(shop, columns, refused):
    """The per-store average of each customer's total there reads one total per (store, customer): a query whose
    rows are not those pairs would merge them into one total per store. Refused, naming the forms that answer."""
    model, store, customer, sale = shop
    st, cu, own = store.ref(), customer.ref(), sale.ref()
    average = avg_over(sum(own.amount).per(st, cu)).per(st)
    query = where(own.store(st), own.customer(cu)).select(*columns(st, cu), average)
    if refused:
        with pytest.raises(ValueError, match=r"avg_over\(sum\(Sale\.amount\)\.per\(Store, Customer\)\)\.per\(Store\) "
                                             r"computes over the groups of .*selects no Customer.*Select the inner "
                                             r"aggregate's keys too.*avg\(u\[2\]\)\.per\(u\[0\]\)"):
            query.to_df()
        return
    assert_answers_as_duckdb(model, query, _PER_PAIR_AVERAGE_SQL)


@pytest.mark.parametrize("outer", [avg, max, count])
def test_an_aggregate_over_one_grouped_by_an_entity_of_its_own_is_refused_and_its_query_form_answers(shop, outer):
    """The per-store average of each customer's total there: the customer is the inner aggregate's own, so computed
    once per store it would fold every customer into one total. The refusal names the form that answers."""
    model, store, customer, sale = shop
    st, cu, own, st2, cu2 = store.ref(), customer.ref(), sale.ref(), store.ref(), customer.ref()
    inner = sum(own.amount).per(st, cu).where(own.store(st), own.customer(cu))
    with pytest.raises(Exception, match=r"has an aggregate inside its argument grouped by an entity that only that "
                                        r"aggregate reads.*union\(where\(\.\.\.\)\.select\("):
        select(st.sid, outer(inner).per(st)).to_df()
    totals = union(where(st2.sid > 0).select(st2.sid, cu2.cid, _total(st2, cu2, sale).alias("total")))
    word = outer.__name__
    assert_same_rows(model, select(totals[0], outer(totals[2]).per(totals[0])),
                     f"SELECT sid, {word}(total) FROM (SELECT st.sid, cu.cid, (SELECT sum(amount) FROM sale x "
                     "WHERE x.sid = st.sid AND x.cid = cu.cid) AS total FROM store st CROSS JOIN customer cu) "
                     "GROUP BY sid")


@pytest.mark.parametrize(("build", "condition"), [
    pytest.param(lambda spent: None, "TRUE", id="no-filter"),
    pytest.param(lambda spent: not_(spent > 20), "NOT (s > 20)", id="a-filter-on-one"),
])
def test_two_aggregates_over_references_of_their_own_per_customer(shop, build, condition):
    model, _, customer, sale = shop
    cu, mine, large = customer.ref(), sale.ref(), sale.ref()
    spent = sum(mine.amount).per(cu).where(mine.customer(cu))
    average_large = avg(large.amount).per(cu).where(large.customer(cu), large.amount > 8)
    columns = (cu.cid, spent.alias("spent"), average_large.alias("large"))
    kept = build(spent)
    query = select(*columns) if kept is None else where(kept).select(*columns)
    assert_same_rows(model, query, "SELECT * FROM (SELECT cid, (SELECT sum(amount) FROM sale x WHERE x.cid = cu.cid) "
                                   "AS s, (SELECT avg(amount) FROM sale x WHERE x.cid = cu.cid AND amount > 8) "
                                   f"FROM customer cu) WHERE {condition}")
