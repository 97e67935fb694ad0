"""Exact text AST of function calls (arguments written as given: in order, a None as a NULL), the join form,
case chains, and the rank and window nodes."""

import pytest

from veldra_duckdb import asc, desc, rank, sum, where
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.compiler.ast_serializer import serialize_node
from veldra_duckdb.expression import FunctionCallExpression
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.std import json as json_functions
from veldra_duckdb.std import list as list_functions
from veldra_duckdb.std import map as map_functions
from veldra_duckdb.std.aggregates import SortKey

_AGE = "[1,age,Person_1]"
_NAME = "[1,name,Person_1]"
_G = "[0,Company_2,Company]"


class _Key:
    """A sort key told apart by its fields, not its class."""

    def __init__(self, expr, direction):
        self.expr = expr
        self.direction = direction


def _carrier(value, *conditions):
    return where(*conditions).select(value) if conditions else where().select(value)


CASES = [
    ("call keeps the name's case", lambda p, c: FunctionCallExpression("UPPER", [p.name]), "[6,UPPER,,[1,name,Person_1]]"),
    ("call name is encoded", lambda p, c: FunctionCallExpression("a,b", []), "[6,a%2Cb,,]"),
    (
        "map keys and values stay paired",
        lambda p, c: map_functions.map(["b", "a"], [2, 1]),
        "[6,map,,[26,,,[5,,%27b%27][5,,%27a%27]][26,,,[5,,2][5,,1]]]",
    ),
    (
        "a None list item stays in place",
        lambda p, c: list_functions.list_value("x", None, "y"),
        "[6,list_value,,[5,,%27x%27][5,,null][5,,%27y%27]]",
    ),
    (
        "a None JSON value keeps its name",
        lambda p, c: json_functions.json_object(a=None, b=1),
        "[6,json_object,,[5,,%27a%27][5,,null][5,,%27b%27][5,,1]]",
    ),
    (
        "join writes the separator then the items",
        lambda p, c: FunctionCallExpression("JOIN", [[p.name, p.age], "-"]),
        "[6,join,,[5,,%27-%27]" + _NAME + _AGE + "]",
    ),
    (
        "join over a tuple is an ordinary call",
        lambda p, c: FunctionCallExpression("join", [(p.name,), "-"]),
        "[6,join,,[26,,,[1,name,Person_1]][5,,%27-%27]]",
    ),
    (
        "rank without keys or grouping",
        lambda p, c: rank(),
        "[6,rank,,[12,,,][6,sort_keys,,]]",
    ),
    (
        "row number per group, descending",
        lambda p, c: agg.row_number(desc(p.age)).per(c),
        "[6,row_number,,[12,,," + _G + "][6,sort_keys,,[6,sort_key_DESC,," + _AGE + "]]]",
    ),
    (
        "a key's direction is copied as stored",
        lambda p, c: rank(_Key(p.age, "asc")),
        "[6,rank,,[12,,,][6,sort_keys,,[6,sort_key_asc,," + _AGE + "]]]",
    ),
    (
        "nth value carries its position",
        lambda p, c: agg.nth_value(p.name, 2, asc(p.age)),
        "[6,nth_value,," + _NAME + "[12,,,][6,sort_keys,,[6,sort_key_ASC,," + _AGE + "]][6,window_index,,[5,,2]]]",
    ),
    (
        "first value has no position",
        lambda p, c: agg.first_value(p.name, p.age),
        "[6,first_value,," + _NAME + "[12,,,][6,sort_keys,,[6,sort_key_ASC,," + _AGE + "]]]",
    ),
    (
        "running sum",
        lambda p, c: agg.cumsum_asc(p.age, p.age).per(c),
        "[6,cumsum_asc,," + _AGE + "[12,,," + _G + "][6,sort_keys,,[6,sort_key_ASC,," + _AGE + "]]]",
    ),
    (
        "running maximum",
        lambda p, c: agg.cummax_asc(p.age, p.age),
        "[6,cummax_asc,," + _AGE + "[12,,,][6,sort_keys,,[6,sort_key_ASC,," + _AGE + "]]]",
    ),
    ("count over without argument", lambda p, c: agg.count_over(), "[6,count_over,,[12,,,]]"),
    ("sum over a partition", lambda p, c: agg.sum_over(p.age).per(c), "[6,sum_over,," + _AGE + "[12,,," + _G + "]]"),
    (
        "lead writes its offset always and no default when None",
        lambda p, c: agg.lead(p.age, p.name),
        "[6,lead,," + _AGE + "[12,,,][6,sort_keys,,[6,sort_key_ASC,," + _NAME + "]][6,lag_offset,,[5,,1]]]",
    ),
    (
        "lag with a default",
        lambda p, c: agg.lag(p.age, SortKey(p.name, "DESC"), offset=2, default=0),
        "[6,lag,," + _AGE + "[12,,,][6,sort_keys,,[6,sort_key_DESC,," + _NAME + "]][6,lag_offset,,[5,,2]]"
        "[6,lag_default,,[5,,0]]]",
    ),
    (
        "case chain of two carriers and a default",
        lambda p, c: _carrier("old", p.age > 60) | _carrier("young", p.age < 20) | 0,
        "[6,coalesce,,[6,,,[5,,%27old%27][11,,,[2,%3E,," + _AGE + "[5,,60]]]]"
        "[6,,,[5,,%27young%27][11,,,[2,%3C,," + _AGE + "[5,,20]]]][5,,0]]",
    ),
    (
        "carrier of an aggregate without conditions",
        lambda p, c: _carrier(sum(p.age)) | 0,
        "[6,coalesce,,[6,,,[6,sum,," + _AGE + "]][5,,0]]",
    ),
]


@pytest.mark.parametrize(("build", "expected"), [pytest.param(b, e, id=i) for i, b, e in CASES])
def test_call_and_window_text(shop, build, expected):
    p, c = shop.Person.ref(), shop.Company.ref()
    assert serialize_node(build(p, c)) == expected


def test_an_empty_function_name_is_a_case_arm(shop):
    p = shop.Person.ref()
    arm = AggregateExpression.__new__(AggregateExpression)
    arm.func, arm.arg, arm._per, arm._filters = "", p.name, [], [p.age > 1]
    assert serialize_node(arm) == "[6,,," + _NAME + "[11,,,[2,%3E,," + _AGE + "[5,,1]]]]"
