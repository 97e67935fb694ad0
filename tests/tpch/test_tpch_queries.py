"""The 22 TPC-H queries written in the modelling language give DuckDB's own answers on the same tables.

The tables come from DuckDB's `tpch` extension (dbgen, scale 0.01); DuckDB's own query texts (`tpch_queries()`) are
the oracle; some queries are also written a second way (`tpch_phrasings`). Rows are compared as multisets (ties on
the ORDER BY columns may come in any order), numbers to 1e-6.
Every query runs with the engine's join optimiser on and off.
"""

import pytest

from answer_rows import assert_same_answer
from tpch_model import QUERIES, declare, load_tpch, reference_rows, tpch_extension_file
from tpch_phrasings import PHRASINGS

pytestmark = pytest.mark.skipif(tpch_extension_file() is None, reason="the duckdb-extension-tpch wheel is missing")


@pytest.fixture(scope="module", params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def tpch(request):
    from veldra_duckdb.model import Model

    model = Model()
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    load_tpch(model.con._con, 0.01)
    return model, declare(model)


@pytest.mark.parametrize("number", sorted(QUERIES))
def test_query_gives_duckdbs_rows(tpch, number):
    model, schema = tpch
    _assert_duckdbs_rows(model, QUERIES[number](schema), number)


@pytest.mark.parametrize("number", sorted(PHRASINGS))
def test_second_phrasing_gives_duckdbs_rows(tpch, number):
    model, schema = tpch
    _assert_duckdbs_rows(model, PHRASINGS[number](schema), number)


def _assert_duckdbs_rows(model, query, number):
    assert_same_answer(query.to_df().itertuples(index=False), reference_rows(model.con._con, number))
