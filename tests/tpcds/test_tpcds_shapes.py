"""TPC-DS query shapes written in the modelling language give DuckDB's own answers on the same tables.

The tables come from DuckDB's `tpcds` extension (dsdgen, scale 0.01); the oracle is DuckDB's text of each shape
(`tpcds_model.REFERENCE_SQL`): a total per customer and store against its store's average (query 1, written with
aggregates at two grains, and with aggregates over references of their own), eighteen filtered aggregates over one
reference (query 28), and tests for a missing value (queries 44 and 76). Rows are compared as multisets, numbers to
1e-6. Every shape runs with the engine's join optimiser on and off. The plan of query 1 over references of their own
is checked too: its store and customer pairs come from the totals, not from all pairs of stores and customers.
"""

import pytest

from answer_rows import assert_same_answer
from tpcds_model import REFERENCE_SQL, SHAPES, declare, load_tpcds, tpcds_extension_file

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


@pytest.mark.parametrize("name", ["q01_private", "q01_shared"])
def test_query_1_takes_its_pairs_from_the_totals_not_from_every_store_and_customer(tpcds, name):
    model, schema = tpcds
    plan = model.con._con.execute("EXPLAIN " + SHAPES[name](schema).to_sql()).fetchall()[0][1]
    assert "CROSS_PRODUCT" not in plan
    assert "DELIM" not in plan
