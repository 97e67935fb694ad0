"""The 22 TPC-H queries written in the modelling language give DuckDB's own answers on the same tables.

The tables come from DuckDB's `tpch` extension (dbgen, scale 0.01); DuckDB's own query texts (`tpch_queries()`) are
the oracle; some queries are also written a second way (`tpch_phrasings`), and every one of them once more with its
columns aliased and its sort keys written as expressions (`aliased_phrasing`). Rows are compared as multisets (ties on
the ORDER BY columns may come in any order), numbers to 1e-6.
Every query runs with the engine's join optimiser on and off.
"""

import pytest

from aliased_phrasing import aliased
from answer_rows import assert_same_answer
from tpch_model import QUERIES, declare, load_tpch, reference_rows, tpch_extension_file
from tpch_phrasings import MORE_PHRASINGS, PHRASINGS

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


@pytest.mark.parametrize("name", sorted(MORE_PHRASINGS))
def test_further_phrasing_gives_duckdbs_rows(tpch, name):
    model, schema = tpch
    _assert_duckdbs_rows(model, MORE_PHRASINGS[name](schema), int(name[1:3]))


@pytest.mark.parametrize("phrasing", [
    *(pytest.param(QUERIES[number], id=f"q{number:02d}") for number in sorted(QUERIES)),
    *(pytest.param(PHRASINGS[number], id=f"q{number:02d}-second") for number in sorted(PHRASINGS)),
    *(pytest.param(MORE_PHRASINGS[name], id=name) for name in sorted(MORE_PHRASINGS)),
])
def test_query_with_every_column_aliased_and_expression_sort_keys_gives_duckdbs_rows(tpch, phrasing):
    model, schema = tpch
    query = phrasing(schema)
    _assert_duckdbs_rows(model, aliased(query), int(phrasing.__name__[1:3]))


def _assert_duckdbs_rows(model, query, number):
    assert_same_answer(query.to_df().itertuples(index=False), reference_rows(model.con._con, number))
