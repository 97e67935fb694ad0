"""Aggregate and window rows: the compiler adds FILTER, GROUP BY and OVER; here the tests add them."""

import decimal

import pytest

from library_sql_support import Sql, needs_render_tool, render_calls

pytestmark = needs_render_tool

# Values with a NULL, ties and an empty group.
DATA = "(VALUES ('a', 1, 10.0), ('a', 2, 10.0), ('a', 3, 30.0), ('b', 4, NULL), ('b', 5, 2.0)) t(g, k, v)"

AGGREGATE_CASES = [
    ("count", [], [("a", 3), ("b", 2)]),
    ("count", [Sql("v")], [("a", 3), ("b", 1)]),
    ("sum", [Sql("v")], [("a", decimal.Decimal("50.0")), ("b", decimal.Decimal("2.0"))]),
    ("min", [Sql("v")], [("a", decimal.Decimal("10.0")), ("b", decimal.Decimal("2.0"))]),
    ("max", [Sql("k")], [("a", 3), ("b", 5)]),
    ("avg", [Sql("k")], [("a", 2.0), ("b", 4.5)]),
    ("product", [Sql("k")], [("a", 6.0), ("b", 20.0)]),
    ("median", [Sql("k")], [("a", 2.0), ("b", 4.5)]),
    ("mode", [Sql("v")], [("a", decimal.Decimal("10.0")), ("b", decimal.Decimal("2.0"))]),
    ("approx_count_distinct", [Sql("v")], [("a", 2), ("b", 1)]),
    ("var_pop", [Sql("k")], [("a", pytest.approx(2 / 3)), ("b", 0.25)]),
    ("var_samp", [Sql("k")], [("a", 1.0), ("b", 0.5)]),
    ("stddev_pop", [Sql("k")], [("a", pytest.approx((2 / 3) ** 0.5)), ("b", 0.5)]),
    ("stddev_samp", [Sql("k")], [("a", 1.0), ("b", pytest.approx(0.5 ** 0.5))]),
    ("entropy", [Sql("v")], [("a", pytest.approx(0.9182958340544896)), ("b", 0.0)]),
]


@pytest.mark.parametrize("name, args, expected", AGGREGATE_CASES, ids=[case[0] for case in AGGREGATE_CASES])
def test_aggregates_group_their_rows(con, name, args, expected):
    [(status, sql)] = render_calls([(name, args)])
    assert status == "OK", sql
    rows = con.execute(f"SELECT g, {sql} FROM {DATA} GROUP BY g ORDER BY g").fetchall()
    assert rows == expected


# Ties on v in group a (10.0, 10.0) and a NULL sort key in group b; NULLs sort last.
WINDOW_CASES = [
    ("rank", [], "ORDER BY v NULLS LAST", [1, 1, 3, 2, 1]),
    ("dense_rank", [], "ORDER BY v NULLS LAST", [1, 1, 2, 2, 1]),
    ("row_number", [], "ORDER BY v NULLS LAST, k", [1, 2, 3, 2, 1]),
    ("percent_rank", [], "ORDER BY v NULLS LAST", [0.0, 0.0, 1.0, 1.0, 0.0]),
    ("cume_dist", [], "ORDER BY v NULLS LAST", [pytest.approx(2 / 3), pytest.approx(2 / 3), 1.0, 1.0, 0.5]),
    ("top", [], "ORDER BY v DESC NULLS LAST, k", [2, 3, 1, 2, 1]),
    ("top_distinct", [], "ORDER BY v DESC NULLS LAST", [2, 2, 1, 2, 1]),
    ("first_value", [Sql("k")], "ORDER BY k DESC", [3, 3, 3, 5, 5]),
    ("last_value", [Sql("k")], "ORDER BY k ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING", [3, 3, 3, 5, 5]),
    ("nth_value", [Sql("k"), 2], "ORDER BY k ROWS BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING", [2, 2, 2, 5, 5]),
    ("cumsum_asc", [Sql("k")], "ORDER BY k", [1, 3, 6, 4, 9]),
    ("cummax_asc", [Sql("v")], "ORDER BY k", [decimal.Decimal(x) if x else None for x in ("10.0", "10.0", "30.0", "", "2.0")]),
    ("cummin_asc", [Sql("v")], "ORDER BY k DESC", [decimal.Decimal(x) for x in ("10.0", "10.0", "30.0", "2.0", "2.0")]),
    ("sum_over", [Sql("k")], "", [6, 6, 6, 9, 9]),
    ("avg_over", [Sql("k")], "", [2.0, 2.0, 2.0, 4.5, 4.5]),
    ("min_over", [Sql("k")], "", [1, 1, 1, 4, 4]),
    ("max_over", [Sql("k")], "", [3, 3, 3, 5, 5]),
    ("count_over", [Sql("v")], "", [3, 3, 3, 1, 1]),
    ("count_over", [], "", [3, 3, 3, 2, 2]),
    ("lag", [Sql("k")], "ORDER BY k", [None, 1, 2, None, 4]),
    ("lag", [Sql("k"), 2, 0], "ORDER BY k", [0, 0, 1, 0, 0]),
    ("lead", [Sql("k"), 1, -1], "ORDER BY k", [2, 3, -1, 5, -1]),
]


@pytest.mark.parametrize("name, args, order, expected", WINDOW_CASES, ids=[case[0] for case in WINDOW_CASES])
def test_windows_over_partitions(con, name, args, order, expected):
    [(status, sql)] = render_calls([(name, args)])
    assert status == "OK", sql
    rows = con.execute(f"SELECT {sql} OVER (PARTITION BY g {order}) FROM {DATA} ORDER BY k").fetchall()
    assert [row[0] for row in rows] == expected


def test_string_join_takes_its_separator(con):
    [(status, sql)] = render_calls([("string_join", [Sql("CAST(k AS VARCHAR)"), " | "])])
    assert status == "OK", sql
    rows = dict(con.execute(f"SELECT g, {sql} FROM {DATA} GROUP BY g").fetchall())
    assert sorted(rows["a"].split(" | ")) == ["1", "2", "3"] and sorted(rows["b"].split(" | ")) == ["4", "5"]


def test_grouping_bitmasks_in_a_rollup(con):
    (_, grouping), (_, grouping_id) = render_calls([("grouping", [Sql("g")]), ("grouping_id", [Sql("g"), Sql("k")])])
    rows = con.execute(
        f"SELECT g, k, {grouping}, {grouping_id} FROM {DATA} GROUP BY ROLLUP (g, k) ORDER BY 3, 4, 1, 2"
    ).fetchall()
    assert rows[0] == ("a", 1, 0, 0)
    assert ("a", None, 0, 1) in rows and ("b", None, 0, 1) in rows
    assert rows[-1] == (None, None, 1, 3)
