"""Every library name the standard library's builders write is on the engine's allow-list, with its kind."""

import inspect

from library_sql_support import allow_list_names, needs_render_tool
from veldra_duckdb.expression import Expression, FunctionCallExpression
from veldra_duckdb.std import (
    bitstring_module, blob_module, datetime, enum_module, geometry_module, json_module, list_module, map_module, math,
    numbers, regex, strings, struct_module, system_module, union_module,
)

pytestmark = needs_render_tool

SCALAR_MODULES = [
    math, numbers, strings, datetime, list_module, map_module, struct_module, union_module, json_module, regex,
    geometry_module, blob_module, bitstring_module, enum_module, system_module,
]

# Builders that answer at once, or that the engine compiles outside the allow-list (the author's own SQL text).
NOT_LIBRARY_CALLS = {"date", "datetime", "precision", "scale", "size", "is_number", "digits_to_bits", "parse"}
REFUSED_NAMES = {"raw_source"}

AGGREGATE_NAMES = [
    "count", "sum", "min", "max", "avg", "product", "stddev_samp", "string_join", "median", "mode", "entropy",
    "stddev_pop", "var_pop", "var_samp", "approx_count_distinct",
]
WINDOW_NAMES = [
    "rank", "dense_rank", "percent_rank", "cume_dist", "row_number", "first_value", "last_value", "nth_value", "top",
    "bottom", "top_distinct", "bottom_distinct", "cumsum_asc", "cummax_asc", "cummin_asc", "sum_over", "avg_over",
    "min_over", "max_over", "count_over", "lag", "lead",
]


def _call_names(node):
    if isinstance(node, FunctionCallExpression):
        yield node.func_name
        for arg in node.args:
            yield from _call_names(arg)
    elif isinstance(node, Expression):
        yield from _call_names(node.left)
        yield from _call_names(node.right)


def _written_names():
    names = {}
    for module in SCALAR_MODULES:
        for name, function in vars(module).items():
            if name.startswith("_") or not inspect.isfunction(function) or function.__module__ != module.__name__:
                continue
            if name in NOT_LIBRARY_CALLS:
                continue
            parameters = inspect.signature(function).parameters.values()
            if any(p.kind is p.VAR_KEYWORD for p in parameters):
                node = function(field=1)
            elif name == "raw_source":
                node = function("sql", "1")
            else:
                node = function(*[2 for p in parameters if p.default is p.empty and p.kind is p.POSITIONAL_OR_KEYWORD])
            for written in _call_names(node):
                names.setdefault(written, f"{module.__name__}.{name}")
    return names


def test_every_written_name_is_allowed_with_its_kind():
    allowed = allow_list_names()
    written = _written_names()
    # 51 math, 12 number, 33 string, 21 date, 17 list, 12 map/struct/union, 8 JSON, 8 regex, 13 geometry, 19 others.
    assert len(written) == 194
    missing = {name: builder for name, builder in written.items() if name not in allowed and name not in REFUSED_NAMES}
    assert not missing
    assert not REFUSED_NAMES & set(allowed)
    assert {name: allowed.get(name) for name in AGGREGATE_NAMES} == dict.fromkeys(AGGREGATE_NAMES, "aggregate")
    assert {name: allowed.get(name) for name in WINDOW_NAMES} == dict.fromkeys(WINDOW_NAMES, "window")
    assert {written[name] for name in written if name in {"grouping", "grouping_id"}} == set()
    assert allowed["grouping"] == allowed["grouping_id"] == "scalar"
