"""The 22 TPC-H queries written in the modelling language give DuckDB's own answers on the same tables.

The tables come from DuckDB's `tpch` extension (dbgen, scale 0.01); DuckDB's own query texts (`tpch_queries()`) are
the oracle; some queries are also written a second way (`tpch_phrasings`). Rows are compared as multisets (ties on
the ORDER BY columns may come in any order), numbers to 1e-6.
Every query runs with the engine's join optimiser on and off.
"""

import decimal
import math

import pytest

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


def _value(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, decimal.Decimal):
        return float(value)
    if hasattr(value, "isoformat"):
        return value.isoformat()[:10]
    return value


def _rows(rows):
    rows = [tuple(_value(v) for v in row) for row in rows]
    return sorted(rows, key=lambda row: tuple((v is None, type(v).__name__, v if v is not None else 0) for v in row))


def _same(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6)
    return a == b


@pytest.mark.parametrize("number", sorted(QUERIES))
def test_query_gives_duckdbs_rows(tpch, number):
    model, schema = tpch
    _assert_duckdbs_rows(model, QUERIES[number](schema), number)


@pytest.mark.parametrize("number", sorted(PHRASINGS))
def test_second_phrasing_gives_duckdbs_rows(tpch, number):
    model, schema = tpch
    _assert_duckdbs_rows(model, PHRASINGS[number](schema), number)


def _assert_duckdbs_rows(model, query, number):
    got = _rows(query.to_df().itertuples(index=False))
    want = _rows(reference_rows(model.con._con, number))
    assert len(got) == len(want)
    mismatched = [(g, w) for g, w in zip(got, want) if len(g) != len(w) or not all(map(_same, g, w))]
    assert mismatched == []
