"""TPC-DS query shapes written in the modelling language give DuckDB's own answers on the same tables.

The tables come from DuckDB's `tpcds` extension (dsdgen, scale 0.01); the oracle is DuckDB's text of each shape
(`tpcds_model.REFERENCE_SQL`): a total per customer and store against its store's average (query 1, written with
aggregates at two grains, and with aggregates over references of their own), eighteen filtered aggregates over one
reference (query 28), tests for a missing value (queries 44 and 76), and an item set `key == distinct(q[0])` OR-ed
with a zip code test (query 45; at this scale also with zip codes the addresses hold, since the query's own list
matches none). Rows are compared as multisets, numbers to 1e-6. Every shape runs with the engine's join optimiser on and off. The plan of query 1 over references of their own
is checked too: its store and customer pairs come from the totals, not from all pairs of stores and customers.
Every shape is asked once more with its columns aliased and its sort keys written as expressions (`aliased_phrasing`).
"""

import pytest

from aliased_phrasing import aliased
from answer_rows import assert_same_answer
from tpcds_model import REFERENCE_SQL, SHAPES, declare, load_tpcds, q45, q45_reference, tpcds_extension_file

pytestmark = pytest.mark.skipif(tpcds_extension_file() is None, reason="the duckdb-extension-tpcds wheel is missing")


@pytest.fixture(scope="module", params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def tpcds(request):
    from veldra_duckdb.model import Model

    model = Model()
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    load_tpcds(model.con._con, 0.01)
    return model, declare(model)


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_shape_gives_duckdbs_rows(tpcds, name):
    model, schema = tpcds
    want = model.con.execute(REFERENCE_SQL[name]).fetchall()
    assert len(want) > 0
    assert_same_answer(SHAPES[name](schema).to_df().itertuples(index=False), want)


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_shape_with_every_column_aliased_and_expression_sort_keys_gives_duckdbs_rows(tpcds, name):
    model, schema = tpcds
    want = model.con.execute(REFERENCE_SQL[name]).fetchall()
    assert_same_answer(aliased(SHAPES[name](schema)).to_df().itertuples(index=False), want)


@pytest.mark.parametrize("name", ["q01_private", "q01_shared"])
def test_query_1_takes_its_pairs_from_the_totals_not_from_every_store_and_customer(tpcds, name):
    model, schema = tpcds
    plan = model.con._con.execute("EXPLAIN " + SHAPES[name](schema).to_sql()).fetchall()[0][1]
    assert "CROSS_PRODUCT" not in plan
    assert "DELIM" not in plan


def test_query_45_counts_a_sale_that_passes_by_its_zip_code_once(tpcds):
    model, schema = tpcds
    zips = [row[0] for row in model.con.execute(
        "SELECT substr(ca_zip, 1, 5) AS z FROM web_sales, customer, customer_address, date_dim "
        "WHERE ws_bill_customer_sk = c_customer_sk AND c_current_addr_sk = ca_address_sk AND ws_sold_date_sk = "
        "d_date_sk AND d_qoy = 2 AND d_year = 2001 AND ca_zip IS NOT NULL GROUP BY z ORDER BY count(*) DESC, z "
        "LIMIT 9").fetchall()]
    want = model.con.execute(q45_reference(zips)).fetchall()
    assert len(want) > len(model.con.execute(REFERENCE_SQL["q45"]).fetchall())
    assert_same_answer(q45(schema, zips).to_df().itertuples(index=False), want)
