"""TPC-DS query shapes written in the modelling language give DuckDB's own answers on the same tables.

The tables come from DuckDB's `tpcds` extension (dsdgen, scale 0.01); the oracle is DuckDB's text of each shape
(`tpcds_model.REFERENCE_SQL`): a total per customer and store against its store's average (query 1), eighteen
filtered aggregates over one reference (query 28), and tests for a missing value (queries 44 and 76). Rows are
compared as multisets, numbers to 1e-6. Every shape runs with the engine's join optimiser on and off.
"""

import decimal
import math

import pytest

from tpcds_model import REFERENCE_SQL, SHAPES, declare, load_tpcds, tpcds_extension_file

pytestmark = pytest.mark.skipif(tpcds_extension_file() is None, reason="the duckdb-extension-tpcds wheel is missing")


@pytest.fixture(scope="module", params=[True, False], ids=["join-optimiser-on", "join-optimiser-off"])
def tpcds(request):
    from veldra_duckdb.model import Model

    model = Model()
    model.con.execute(f"SET enable_vesk_join = {str(request.param).lower()}")
    load_tpcds(model.con._con, 0.01)
    return model, declare(model)


def _value(value):
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return None
    if hasattr(value, "item"):
        value = value.item()
    if isinstance(value, decimal.Decimal):
        return float(value)
    return value


def _rows(rows):
    rows = [tuple(_value(v) for v in row) for row in rows]
    return sorted(rows, key=lambda row: tuple((v is None, type(v).__name__, v if v is not None else 0) for v in row))


def _same(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)) and not isinstance(a, bool):
        return math.isclose(a, b, rel_tol=1e-6, abs_tol=1e-6)
    return a == b


@pytest.mark.parametrize("name", sorted(SHAPES))
def test_shape_gives_duckdbs_rows(tpcds, name):
    model, schema = tpcds
    want = _rows(model.con.execute(REFERENCE_SQL[name]).fetchall())
    got = _rows(SHAPES[name](schema).to_df().itertuples(index=False, name=None))
    assert len(want) > 0
    assert len(got) == len(want)
    assert all(len(g) == len(w) and all(_same(a, b) for a, b in zip(g, w)) for g, w in zip(got, want))
