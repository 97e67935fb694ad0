from library_sql_support import Raises, Sql, check_cases, needs_render_tool

pytestmark = needs_render_tool

CASES = [
    ("regex_match_anchored", ["abc123", "[a-z]+"], True),
    ("regex_match_anchored", ["123abc", "[a-z]+"], False),
    # The anchor binds the whole pattern, alternatives included.
    ("regex_match_anchored", ["xb", "a|b"], False),
    ("regex_match_anchored", [Sql("NULL"), "a"], None),
    ("regex_match_anchored", ["xb", "a)|(b"], Raises("")),
    ("regex_match_anchored", ["ab", Sql("NULL")], None),
    ("regex_search", ["123abc", "[a-z]+"], True),
    ("regex_search", ["", "a"], False),
    ("regex_fullmatch", ["abc", "[a-z]+"], True),
    ("regex_fullmatch", ["abc1", "[a-z]+"], False),
    ("regex_findall", ["a1b22c333", "[0-9]+"], ["1", "22", "333"]),
    ("regex_findall", ["abc", "[0-9]+"], []),
    ("regex_sub", ["a1b22", "[0-9]+", "#"], "a#b#"),
    ("regex_sub", ["héllo wörld", "(\\pL+) (\\pL+)", "\\2 \\1"], "wörld héllo"),
    ("regexp_extract", ["key=value", "(\\w+)=(\\w+)", 0], "key=value"),
    ("regexp_extract", ["key=value", "(\\w+)=(\\w+)", 2], "value"),
    ("regexp_extract", ["nothing", "(\\d+)", 1], ""),
    ("regexp_escape", ["a.b*c"], "a\\.b\\*c"),
    ("regexp_split_to_array", ["a1b22c", "[0-9]+"], ["a", "b", "c"]),
    ("regex_search", ["abc", "("], Raises("")),
    # Python's classes in a constant pattern, inside and outside a bracket; \W cannot be part of an RE2 bracket.
    ("regex_match_anchored", ["日本x", r"\w\w"], True),
    ("regexp_extract", ["n° ٣٤!", r"(\d+)", 1], "٣٤"),
    ("regexp_split_to_array", ["a\u3000b c", r"\s"], ["a", "b", "c"]),
    ("regex_findall", ["a b", r"[\W]"], [" "]),
    ("regex_findall", ["añ_1 b", r"[^\W\d_]+"], ["añ", "b"]),
    ("regex_findall", ["a\\w", r"\\w"], ["\\w"]),
]


def test_regular_expressions_in_duckdb(con):
    check_cases(con, CASES)
