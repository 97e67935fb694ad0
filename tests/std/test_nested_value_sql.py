"""Maps, structs, unions and JSON."""

from library_sql_support import Raises, Sql, check_cases, needs_render_tool

pytestmark = needs_render_tool

M = Sql("MAP(['a', 'b'], [1, 2])")
U = Sql("union_value(num := 2)::UNION(num INTEGER, txt VARCHAR)")
J = Sql("'{\"a\": {\"b\": [1, 2]}, \"c\": \"x\"}'")

CASES = [
    ("map", [Sql("['k']"), Sql("[7]")], {"k": 7}),
    ("map_keys", [M], ["a", "b"]),
    ("map_values", [M], [1, 2]),
    ("map_from_entries", [Sql("[{'k': 'a', 'v': 1}]")], {"a": 1}),
    ("map_entries", [M], [{"key": "a", "value": 1}, {"key": "b", "value": 2}]),
    ("element_at", [M, "b"], 2),
    ("element_at", [M, "zz"], None),
    ("cardinality", [M], 2),
    ("cardinality", [Sql("[1, 2, 3]")], 3),
    ("cardinality", [Sql("MAP([], [])::MAP(VARCHAR, INTEGER)")], 0),
    ("cardinality", [Sql("[]::INTEGER[]")], 0),
    ("cardinality", [Sql("NULL::INTEGER[]")], None),
    ("cardinality", [Sql("MAP([1, 2, 3], ['x', 'y', 'z'])")], 3),
    ("struct_pack", ["b", 2, "a", "x"], {"b": 2, "a": "x"}),
    ("struct_pack", ["odd name", 1], {"odd name": 1}),
    ("struct_pack", [Sql("'a'"), 1], Raises("must be a text constant")),
    ("struct_extract", [Sql("{'a': 1, 'b': 'z'}"), "b"], "z"),
    ("union_value", ["num", 2], 2),
    ("union_extract", [U, "num"], 2),
    ("union_extract", [U, "txt"], None),
    ("union_tag", [U], "num"),
    ("json_extract", [J, "$.a.b[1]"], "2"),
    ("json_extract", [J, "$.missing"], None),
    ("json_extract_string", [J, "$.c"], "x"),
    ("json_array", [1, "a", Sql("NULL")], '[1,"a",null]'),
    ("json_array", [], "[]"),
    ("json_object", ["b", 1, "a", "ü"], '{"b":1,"a":"ü"}'),
    ("json_object", [], "{}"),
    ("json_valid", [J], True),
    ("json_valid", ["{oops"], False),
    ("json_type", [J], "OBJECT"),
    ("json_type", [Sql("'[1]'")], "ARRAY"),
    ("json_structure", [Sql("'{\"a\": 1}'")], '{"a":"UBIGINT"}'),
    ("json_keys", [J], ["a", "c"]),
]


def test_nested_value_functions_in_duckdb(con):
    check_cases(con, CASES)
