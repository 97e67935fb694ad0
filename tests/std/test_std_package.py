"""The std package's members and public names, and the package root's copies of the aggregate and number names."""

import importlib
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

import veldra_duckdb as vd
from veldra_duckdb import std
from veldra_duckdb.std import aggregates, numbers

STD_NAMES = [
    "paths", "strings", "math", "datetime", "aggregates", "alglib", "regex", "numbers", "constraints", "list_module",
    "struct_module", "json_module", "blob_module", "bitstring_module", "map_module", "union_module", "geometry_module",
    "enum_module", "system_module",
]
AGGREGATE_CLASSES = [
    "PerBuilder", "SortKey", "RankExpression", "TopExpression", "CumsumExpression", "CumulativeExpression",
    "WindowAggExpression", "LagLeadExpression", "ValueWindowExpression",
]


def test_std_publishes_its_modules_in_order():
    assert std.__all__ == STD_NAMES
    assert not any(inspect.isfunction(getattr(std, name, None)) for name in dir(std))


@pytest.mark.parametrize(
    "member, module",
    [("list_module", "list"), ("struct_module", "struct"), ("json_module", "json"), ("blob_module", "blob"),
     ("bitstring_module", "bitstring"), ("map_module", "map"), ("union_module", "union"),
     ("geometry_module", "geometry"), ("system_module", "system"), ("enum_module", "enum_module"),
     ("strings", "strings"), ("paths", "paths")],
)
def test_suffixed_members_are_the_modules_themselves(member, module):
    assert getattr(std, member) is importlib.import_module(f"veldra_duckdb.std.{module}")


def test_loading_the_package_leaves_re_unloaded():
    code = "import sys, veldra_duckdb; print('veldra_duckdb.std.re' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            cwd=str(Path(vd.__file__).parents[1]))
    assert result.stdout.strip() == "False", result.stderr
    assert "re" not in std.__all__


@pytest.mark.parametrize("module, count", [(aggregates, 45), (numbers, 16)])
def test_public_name_tuples_name_distinct_module_functions(module, count):
    names = module.PUBLIC_NAMES
    assert isinstance(names, tuple) and len(names) == len(set(names)) == count
    assert all(inspect.isfunction(getattr(module, name)) for name in names)
    assert not set(names) & {"per", "float", "raw_source", *AGGREGATE_CLASSES}
    assert not any(name.startswith("_") for name in names)


def test_aggregate_names_follow_definition_order():
    source = inspect.getsource(aggregates)
    defined = [
        name for name, function in vars(aggregates).items()
        if inspect.isfunction(function) and function.__module__ == aggregates.__name__ and not name.startswith("_")
    ]
    assert [name for name in defined if name != "per"] == list(aggregates.PUBLIC_NAMES)
    positions = [source.index(f"\ndef {name}(") for name in aggregates.PUBLIC_NAMES]
    assert positions == sorted(positions)
    classes = [source.index(f"\nclass {name}") for name in AGGREGATE_CLASSES]
    assert classes == sorted(classes)


def test_package_root_binds_the_very_functions_in_order():
    for module in (aggregates, numbers):
        for name in module.PUBLIC_NAMES:
            assert getattr(vd, name) is getattr(module, name)
    tail = list(aggregates.PUBLIC_NAMES) + list(numbers.PUBLIC_NAMES)
    assert vd.__all__[-len(tail):] == tail
    assert vd.md5 is std.strings.md5 and vd.sha256 is std.strings.sha256
    assert vd.least is std.math.least and vd.log2 is std.math.log2
    assert vd.concat is not std.strings.concat
    assert aggregates.AggregateExpression is importlib.import_module("veldra_duckdb.aggregate_expression").AggregateExpression
    assert aggregates.BaseExpression is importlib.import_module("veldra_duckdb.expression").BaseExpression


@pytest.mark.parametrize("name", AGGREGATE_CLASSES)
def test_only_the_seven_node_classes_are_expression_nodes(name):
    cls = getattr(aggregates, name)
    assert issubclass(cls, aggregates.BaseExpression) is (name not in ("PerBuilder", "SortKey"))
    assert cls.__bases__ in ((object,), (aggregates.BaseExpression,))
