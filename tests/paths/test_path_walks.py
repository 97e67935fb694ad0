"""Walks over one repeated relationship through the engine, against walks enumerated in Python."""

import duckdb
import pandas as pd
import pytest

from walk_data import ROADS
from walk_oracle import walks

TOLL = {(s, d): toll for s, d, toll in ROADS}


def _road_walks(start, low, high):
    return {nodes for nodes, labels in walks(start, high) if low <= len(labels) and all(label == "road" for label in labels)}


def _grouped(frame):
    """path_id -> list of (step, node) rows."""
    out = {}
    for path_id, step, node in frame.itertuples(index=False):
        out.setdefault(path_id, []).append((step, node))
    return {key: sorted(value) for key, value in out.items()}


@pytest.mark.parametrize(("low", "high"), [(1, 1), (1, 3), (2, 3), (0, 2)])
def test_walks_from_a_start_give_one_row_per_node(model, cities, low, high):
    u, v = cities.ref("u"), cities.ref("v")
    p = model.path(u, cities.road.repeat(low, high), v).all_paths()
    frame = model.select(p.path_id, p.nodes["index"], cities(p.nodes).name).where(u.name == "a").to_df()
    found = {tuple(node for _, node in rows) for rows in _grouped(frame).values()}
    assert found == _road_walks("a", low, high)
    lengths = model.select(p.path_id, p.length, v.name).where(u.name == "a").to_df()
    assert all(length == high or length >= low for _, length, _ in lengths.itertuples(index=False))


def test_end_binding_fields_and_node_positions(model, cities):
    u, v = cities.ref("u"), cities.ref("v")
    p = model.path(u, cities.road.repeat(2), v).all_paths()
    frame = model.select(u.name, v.name, p.path_id, p.relationship_fields["index"], p.relationship_fields["field"],
                         p.relationship_fields["field_index"], p.nodes(0), p.nodes(2)).where(v.name == "a").to_df()
    rows = sorted(tuple(row) for row in frame.itertuples(index=False))
    # The only 2-hop road walk into a: b -> c -> a.
    assert {(row[0], row[1], row[6], row[7]) for row in rows} == {("b", "a", "b", "a")}
    fields = sorted((row[3], None if pd.isna(row[4]) else int(row[4]), None if pd.isna(row[5]) else int(row[5]))
                    for row in rows)
    assert fields == [(0, None, None), (1, TOLL["b", "c"], 1), (2, TOLL["c", "a"], 1)]


def test_pattern_conditions_apply_to_every_query_holding_the_walk(model, cities):
    u, v = cities.ref("u"), cities.ref("v")
    pattern = model.path(u, cities.road.repeat(1, 3), v).where(u.name == "c")
    p = pattern.all_paths()
    frame = model.select(u.name, v.name, p.path_id).to_df()
    assert set(frame["name"] if "name" in frame else frame.iloc[:, 0]) == {"c"}
    ends = {nodes[-1] for nodes in _road_walks("c", 1, 3)}
    assert set(frame.iloc[:, 1]) == ends


def test_two_traversals_of_one_pattern_do_not_alias(model, cities):
    u, v = cities.ref("u"), cities.ref("v")
    pattern = model.path(u, cities.rail.repeat(1), v)
    first, second = pattern.all_paths(), pattern.all_paths()
    assert first.alias != second.alias
    frame = model.select(first.path_id, second.path_id, u.name).where(u.name == "b").to_df()
    assert len(frame) == 4  # one walk of two nodes, crossed with itself


@pytest.mark.parametrize(
    ("low", "high", "message"),
    [(3, 1, "must not be below the lower one"), (-1, 2, 'lower hop bound "-1"'), (0, 0, None)],
)
def test_bad_bounds_are_refused_when_compiled(model, cities, low, high, message):
    u, v = cities.ref("u"), cities.ref("v")
    if message is None:
        with pytest.raises(ValueError, match="exactly 0 hops"):
            cities.road.repeat(low, high)
        return
    p = model.path(u, cities.road.repeat(low, high), v).all_paths()
    with pytest.raises(duckdb.Error, match=message):
        model.select(p.path_id).to_df()
