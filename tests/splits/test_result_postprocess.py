"""Sorting, competition ranks and top-k cuts of fetched records, read from the hidden sort and group key columns."""

from types import SimpleNamespace

import pytest

from veldra_duckdb.expression_nodes import AliasedExpression
from veldra_duckdb.query_postprocess import _needs_local_postprocess, post_process_results
from veldra_duckdb.std.aggregates import RankExpression, SortKey, TopExpression, asc, desc


def _query(projections=(), filters=()):
    return SimpleNamespace(projections=list(projections), filters=list(filters))


def _records(*rows, columns=("v", "__sort_key_0")):
    return [dict(zip(columns, row)) for row in rows]


def _column(records, name):
    return [record.get(name) for record in records]


KEY = object()  # a bare sort expression; only its position matters here


@pytest.mark.parametrize(
    "builder, values, expected",
    [
        (lambda: TopExpression(10, [KEY], "top"), [5, None, 7, 3], [None, 7, 5, 3]),
        (lambda: TopExpression(10, [desc(KEY)], "top"), [5, None, 7, 3], [None, 7, 5, 3]),
        (lambda: TopExpression(10, [asc(KEY)], "top"), [5, None, 7, 3], [3, 5, 7, None]),
        (lambda: TopExpression(10, [KEY], "bottom"), [5, None, 7, 3], [3, 5, 7, None]),
        (lambda: TopExpression(10, [desc(KEY)], "bottom"), [5, None, 7, 3], [3, 5, 7, None]),
        (lambda: TopExpression(10, [asc(KEY)], "bottom"), [5, None, 7, 3], [None, 7, 5, 3]),
        (lambda: TopExpression(None, [asc(KEY)], "top"), [2, 1, 3], [1, 2, 3]),
        (lambda: TopExpression(2, [KEY], "top"), [1, 9, 5], [9, 5]),
        (lambda: TopExpression(0, [KEY], "top"), [1, 9, 5], []),
    ],
    ids=["top-bare", "top-desc", "top-asc", "bottom-bare", "bottom-desc", "bottom-asc", "order-by", "cut", "zero"],
)
def test_top_filters_sort_in_their_direction_and_cut(builder, values, expected):
    records = _records(*[(f"r{value}", value) for value in values])
    result = post_process_results(_query(filters=[builder()]), records)
    assert [record["v"] for record in result] == [f"r{value}" for value in expected]
    assert all("__sort_key_0" not in record for record in result)


def test_rank_is_the_competition_rank_and_ties_keep_their_order():
    rank = RankExpression([desc(KEY)])
    records = _records(("x", 5), ("y", 3), ("z", 5), ("w", None), ("u", None))
    result = post_process_results(_query([AliasedExpression(rank, "r")]), records)
    assert [(r["v"], r["r"]) for r in result] == [("w", 1), ("u", 1), ("x", 3), ("z", 3), ("y", 5)]


def test_grouped_rank_restarts_per_partition_and_keeps_list_order():
    rank = RankExpression([asc(KEY)]).per(KEY)
    columns = ("v", "__sort_key_0", "__group_key_1")
    records = _records(("a1", 1, "A"), ("b1", 1, "B"), ("a2", 2, "A"), ("b2", 2, "B"), ("a3", 2, "A"),
                       columns=columns)
    result = post_process_results(_query(["p0", rank]), records)
    assert [(r["v"], r["rank_1"]) for r in result] == [("a1", 1), ("b1", 1), ("a2", 2), ("b2", 2), ("a3", 2)]
    assert all(not any(key.startswith("__") for key in r) for r in result)


def test_grouped_cut_keeps_k_per_partition_in_blocks():
    top = TopExpression(1, [KEY], "top").per(KEY)
    columns = ("v", "__sort_key_0", "__group_key_1")
    records = _records(("a9", 9, "A"), ("b8", 8, "B"), ("a7", 7, "A"), ("b6", 6, "B"), columns=columns)
    assert _column(post_process_results(_query(filters=[top]), records), "v") == ["a9", "b8"]


def test_records_without_key_columns_keep_engine_order_and_values():
    rank = AliasedExpression(RankExpression([desc(KEY)]), "r")
    records = [{"v": "b", "r": 2}, {"v": "a", "r": 1}]
    assert post_process_results(_query([rank]), records) == [{"v": "b", "r": 2}, {"v": "a", "r": 1}]
    grouped = TopExpression(1, [KEY], "top").per(KEY)
    records = [{"v": 1}, {"v": 2}]
    assert _column(post_process_results(_query(filters=[grouped]), records), "v") == [1, 2]
    ungrouped = TopExpression(1, [KEY], "top")
    assert _column(post_process_results(_query(filters=[ungrouped]), [{"v": 1}, {"v": 2}]), "v") == [1]


def test_rank_and_top_together_sort_by_the_rank_keys_then_cut():
    rank = AliasedExpression(RankExpression([asc(KEY)]), "r")
    records = _records(("c", 3), ("a", 1), ("b", 2))
    result = post_process_results(_query([rank], [TopExpression(2, [KEY], "top")]), records)
    assert [(r["v"], r["r"]) for r in result] == [("a", 1), ("b", 2)]


def test_plain_queries_only_lose_internal_columns():
    records = [{"v": 2, "__x": 1}, {"v": 1, "__y": 0}]
    query = _query(["p"])
    assert not _needs_local_postprocess(query)
    assert post_process_results(query, records) == [{"v": 2}, {"v": 1}]
    assert post_process_results(_query(filters=[TopExpression(1, [KEY])]), []) == []


def test_a_parameter_limit_is_refused_on_the_record_road():
    from veldra_duckdb.parameter import Parameter

    top = TopExpression(Parameter("k"), [KEY], "top")
    with pytest.raises(ValueError, match="params"):
        post_process_results(_query(filters=[top]), _records(("a", 1)))
