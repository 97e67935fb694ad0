"""The case tables of the modules again, through the whole query road: builder, text AST, engine, DuckDB.

Cases whose arguments are plain values (texts and numbers) run as the projection of a query over a one-row
concept; the value read from the frame must be the value the table expects.
"""

import decimal
import inspect

import pytest

import test_aggregate_sql  # noqa: F401  (kept apart: aggregates need rows)
import test_blob_bit_enum_system_sql
import test_datetime_sql
import test_list_sql
import test_math_sql
import test_nested_value_sql
import test_number_sql
import test_regex_sql
import test_string_sql
from library_sql_support import Approx, Raises, Sql, needs_render_tool
from test_allow_list_coverage import SCALAR_MODULES

pytestmark = needs_render_tool

TABLES = [test_string_sql, test_math_sql, test_number_sql, test_datetime_sql, test_list_sql, test_nested_value_sql,
          test_regex_sql, test_blob_bit_enum_system_sql]


def _builders():
    """Library name -> the builder whose node carries that name and takes the same positional arguments."""
    builders = {}
    for module in SCALAR_MODULES:
        for name, function in vars(module).items():
            if name.startswith("_") or not inspect.isfunction(function) or function.__module__ != module.__name__:
                continue
            params = list(inspect.signature(function).parameters.values())
            if any(p.kind in (p.VAR_KEYWORD, p.KEYWORD_ONLY) for p in params):
                continue
            builders.setdefault(name, function)
    return builders


def _plain(value):
    return isinstance(value, (str, int, float)) and not isinstance(value, bool)


def _cases():
    builders = _builders()
    cases = []
    for table in TABLES:
        for name, args, expected in table.CASES:
            if expected is Sql or isinstance(expected, (Raises, Approx)) or expected is None:
                continue
            if name not in builders or not all(_plain(arg) for arg in args):
                continue
            try:
                node = builders[name](*args)
            except TypeError:
                continue
            if getattr(node, "func_name", None) != name or list(node.args) != list(args):
                continue
            cases.append(pytest.param(name, args, expected, id=f"{name}{tuple(args)!r}"))
    return cases


CASES = _cases()


@pytest.fixture(scope="module")
def one_row():
    from veldra_duckdb import Integer, Model

    model = Model()
    one = model.Concept("One", identify_by={"id": Integer})
    model.con.execute("INSERT INTO one (id) VALUES (1)")
    return one


def _same(actual, expected):
    if hasattr(actual, "tolist"):
        actual = actual.tolist()
    if hasattr(actual, "item") and not isinstance(actual, (list, dict)):
        actual = actual.item()
    if isinstance(expected, float) and isinstance(actual, (int, float, decimal.Decimal)):
        return float(actual) == expected
    if isinstance(expected, (int, decimal.Decimal)) and isinstance(actual, float):
        # Data frames hold HUGEINT and DECIMAL columns as floats.
        return actual == float(expected)
    if isinstance(expected, bytes) and isinstance(actual, (bytes, bytearray)):
        return bytes(actual) == expected
    return actual == expected


def test_enough_cases_reach_the_query_road():
    assert len(CASES) > 100


@pytest.mark.parametrize("name, args, expected", CASES)
def test_call_through_a_query(one_row, name, args, expected):
    from veldra_duckdb import select

    o = one_row.ref()
    node = _builders()[name](*args)
    frame = select(o.id, node).to_df()
    value = frame.iloc[0, 1]
    assert _same(value, expected), (value, expected)
