"""The library calls whose value is a truth value: `fn(x) | cond` is an OR for exactly these.

The engine's allow-list marks them as conditions and the library names the same ones (both decide what `|` after a
call means); DuckDB answers a truth value for every call of them that the modules' SQL tests run, and no other value,
and a truth value for no other function.
"""

import importlib

from library_sql_support import Raises, allow_list_names, needs_render_tool
from veldra_duckdb.boolean_calls import CONDITION_FUNCTIONS

pytestmark = needs_render_tool

_CASE_MODULES = [
    "test_string_sql", "test_regex_sql", "test_math_sql", "test_list_sql", "test_nested_value_sql", "test_number_sql",
    "test_blob_bit_enum_system_sql", "test_datetime_sql", "test_geometry_sql",
]


def _answer_kinds():
    """For each function the SQL tests call: the kinds of value DuckDB answers ("truth" or "other")."""
    kinds: dict = {}
    for module in _CASE_MODULES:
        for case in importlib.import_module(module).CASES:
            name, expected = case[0], case[-1]
            if expected is None or isinstance(expected, Raises):
                continue
            kinds.setdefault(name, set()).add("truth" if isinstance(expected, bool) else "other")
    return kinds


def test_the_engine_and_the_library_name_the_same_conditions():
    marked = {name for name, kind in allow_list_names().items() if kind == "condition"}
    assert marked == CONDITION_FUNCTIONS


def test_duckdb_answers_a_truth_value_exactly_for_the_conditions():
    kinds = _answer_kinds()
    assert {name for name in CONDITION_FUNCTIONS if kinds.get(name) != {"truth"}} == set()
    assert {name for name, found in kinds.items() if "truth" in found} == CONDITION_FUNCTIONS
