from library_sql_support import Approx, Raises, Sql, check_cases, needs_render_tool

pytestmark = needs_render_tool

L = Sql("[3, 1, 2, 3]")
EMPTY = Sql("[]::INTEGER[]")

CASES = [
    ("list_value", [1, 2, 3], [1, 2, 3]),
    ("list_value", ["a", Sql("NULL")], ["a", None]),
    ("list_append", [L, 9], [3, 1, 2, 3, 9]),
    ("list_append", [EMPTY, 1], [1]),
    ("list_prepend", [0, L], [0, 3, 1, 2, 3]),
    ("list_concat", [Sql("[1]"), Sql("[2, 3]")], [1, 2, 3]),
    ("list_slice", [Sql("['a', 'b', 'c', 'd']"), 2, 3], ["b", "c"]),
    ("list_sort", [L], [1, 2, 3, 3]),
    ("list_sort", [Sql("[2, NULL, 1]")], [1, 2, None]),
    ("list_distinct", [Sql("[1, 1, 2]")], Sql),
    ("list_filter", [L, "x -> x > 1"], [3, 2, 3]),
    ("list_filter", [L, "lambda x: x = 3"], [3, 3]),
    ("list_filter", [L, "x -> (SELECT 1)"], Raises("is neither one of its parameters")),
    ("list_filter", [L, Sql("'x -> x > 1'")], Raises("must be a text constant")),
    ("list_contains", [L, 2], True),
    ("list_contains", [EMPTY, 2], False),
    ("list_position", [L, 3], 1),
    ("list_position", [L, 7], None),
    ("list_reverse", [L], [3, 2, 1, 3]),
    ("list_transform", [L, "x -> x * 10"], [30, 10, 20, 30]),
    ("list_transform", [Sql("[{'n': 'a'}, {'n': 'b'}]"), "p -> upper(p.n)"], Raises("\"upper\" is neither")),
    ("list_transform", [Sql("[{'n': 'a'}, {'n': 'b'}]"), "p -> p.n || '!'"], ["a!", "b!"]),
    ("list_reduce", [Sql("[1, 2, 3, 4]"), "(acc, x) -> acc + x"], 10),
    ("list_dot_product", [Sql("[1.0, 2.0, 3.0]"), Sql("[4.0, 5.0, 6.0]")], Approx(32.0)),
    ("list_inner_product", [Sql("[1.0, 2.0]"), Sql("[3.0, 4.0]")], Approx(11.0)),
    ("list_cosine_similarity", [Sql("[1.0, 0.0]"), Sql("[0.0, 1.0]")], Approx(0.0)),
    ("list_cosine_similarity", [Sql("[1.0, 2.0]"), Sql("[2.0, 4.0]")], Approx(1.0)),
    # The cosine of a zero vector is undefined: missing, not a number a filter would keep.
    ("list_cosine_similarity", [Sql("[0.0, 0.0]"), Sql("[1.0, 2.0]")], None),
    ("list_cosine_similarity", [Sql("[1.0, 2.0]"), Sql("[0, 0]")], None),
    ("list_cosine_similarity", [Sql("[0.0]"), Sql("[0.0]")], None),
    # A vector missing an element has no cosine: missing, the other rows answered.
    ("list_cosine_similarity", [Sql("[1.0, NULL]"), Sql("[1.0, 1.0]")], None),
    ("list_cosine_similarity", [Sql("[1.0, 1.0]"), Sql("[NULL, 1.0]")], None),
    ("list_distance", [Sql("[0.0, 0.0]"), Sql("[3.0, 4.0]")], Approx(5.0)),
    ("list_distance", [Sql("[0.0]"), Sql("[3.0, 4.0]")], Raises("")),
]


def test_list_functions_in_duckdb(con):
    check_cases(con, [case for case in CASES if case[2] is not Sql])


def test_list_distinct_keeps_each_value_once(con):
    from library_sql_support import render_calls

    [(_, sql)] = render_calls([("list_distinct", [Sql("[1, 1, 2, NULL]")])])
    assert sorted(con.execute(f"SELECT {sql}").fetchone()[0]) == [1, 2]
