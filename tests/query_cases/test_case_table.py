"""Every shared query case, run for its rows through each road a query can take.

A case (tests/data/query_cases/<group>.json) names a model of models.json, a query expression and the
rows it must give. Each case runs through `to_df` with the engine's join optimiser on and off, and its
`to_sql` text runs on DuckDB without the library. The engine's SQL for the recorded AST must come back
unchanged from the library's text post-processing. Cases without a recorded AST are skipped: record
them with tests/data/query_cases/record_cases.py.
"""

import datetime
import importlib.util
import math
from pathlib import Path

import pandas as pd
import pytest

_CASES_DIR = Path(__file__).resolve().parents[1] / "data" / "query_cases"


def _recorder():
    spec = importlib.util.spec_from_file_location("record_cases", _CASES_DIR / "record_cases.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


RECORDER = _recorder()
MODELS = RECORDER.load_models()
CASES = [case for path in RECORDER.group_files() for case in RECORDER.load_group(path)]


def _plain(value):
    if value is None or value is pd.NA or value is pd.NaT:
        return None
    if hasattr(value, "item") and not isinstance(value, (list, dict, str)):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, (datetime.date, datetime.datetime, datetime.time)):
        return value.isoformat()
    return value


def _same_value(actual, expected):
    if isinstance(actual, bool) or isinstance(expected, bool):
        return actual is expected
    if isinstance(actual, float) and isinstance(expected, (int, float)):
        return math.isclose(actual, expected, rel_tol=1e-9, abs_tol=1e-12)
    return actual == expected


def _ordered_rows(rows, ordered):
    rows = [list(row) for row in rows]
    return rows if ordered else sorted(rows, key=lambda row: [(value is None, repr(value)) for value in row])


def _assert_rows(actual_rows, case, road):
    actual = _ordered_rows([[_plain(value) for value in row] for row in actual_rows], case["ordered"])
    expected = _ordered_rows(case["rows"], case["ordered"])
    same = len(actual) == len(expected) and all(
        len(a) == len(e) and all(_same_value(x, y) for x, y in zip(a, e)) for a, e in zip(actual, expected)
    )
    assert same, f"{case['name']} through {road}: got {actual}, expected {expected}"


@pytest.fixture(scope="module")
def built(request):
    """The case's model with its rows, and a function that builds the case's query afresh.

    Both tests of a case only read the model, so they share it: pytest builds it once per case.
    """
    case = request.param
    if not case.get("ast"):
        pytest.skip(f"{case['name']}: no AST recorded yet")
    with pytest.MonkeyPatch.context() as patch:
        patch.delenv("VESK_DB_PATH", raising=False)
        model, namespace, _ = RECORDER.build_model(MODELS[case["model"]]["setup"])
    yield case, model, lambda: RECORDER.make_query(case, namespace)
    model.con.close()


def _case_ids():
    return [case["name"] for case in CASES]


@pytest.mark.parametrize("built", CASES, ids=_case_ids(), indirect=True)
def test_rows_through_every_road(built):
    case, model, query = built
    for join_setting in ("false", "true"):  # ends as a new model starts, for the other test of the case
        model.con.execute(f"SET enable_vesk_join = {join_setting}")
        _assert_rows(query().to_df().itertuples(index=False, name=None), case, f"to_df, enable_vesk_join {join_setting}")
    sql = query().to_sql()
    _assert_rows(model.con._con.execute(sql).fetchall(), case, "to_sql on plain DuckDB")


@pytest.mark.parametrize("built", CASES, ids=_case_ids(), indirect=True)
def test_post_processing_leaves_the_engines_sql_unchanged(built):
    from veldra_duckdb.compiler.catalog_sync import sync_catalog_to_cpp
    from veldra_duckdb.compiler.sql_postprocess import postprocess_sql

    case, model, query = built
    query()  # building it may declare members the AST names
    sync_catalog_to_cpp(model)
    engine_sql = model.con.execute("SELECT vesk_compile_ast(?)", [case["ast"]]).fetchone()[0]
    assert postprocess_sql(engine_sql) == engine_sql
