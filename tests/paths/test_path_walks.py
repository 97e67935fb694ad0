"""Walks over one repeated relationship through the engine, against walks enumerated in Python."""

import duckdb
import pandas as pd
import pytest

from veldra_duckdb import not_, rpq, where
from walk_data import CITIES, ROADS
from walk_oracle import matching, walks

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


# -- walks read only under not_ or | ---------------------------------------------------------------------------------


def _ends(start, low, high):
    """(hops, end) of every road walk from ``start`` of ``low`` to ``high`` hops."""
    return [(len(nodes) - 1, nodes[-1]) for nodes in _road_walks(start, low, high)]


def _walk_of(model, cities):
    u, v = cities.ref("u"), cities.ref("v")
    return u, v, model.path(u, cities.road.repeat(1, 3), v).all_paths()


@pytest.mark.parametrize(("build", "expected"), [
    pytest.param(lambda u, v, w: (where(not_(w.length > 2)).select(u.name)),
                 lambda: [(c,) for c in CITIES if all(hops <= 2 for hops, _ in _ends(c, 1, 3))], id="not"),
    pytest.param(lambda u, v, w: where((u.name == "f") | (w.length == 3)).select(u.name),
                 lambda: [(c,) for c in CITIES if c == "f" or any(hops == 3 for hops, _ in _ends(c, 1, 3))],
                 id="under-or"),
    pytest.param(lambda u, v, w: where(not_(w.length > 0, v.name == "e")).select(u.name),
                 lambda: [(c,) for c in CITIES if all(end != "e" for _, end in _ends(c, 1, 3))], id="with-its-end"),
    pytest.param(lambda u, v, w: where(not_(w.length > 1)).select(u.name, v.name),
                 lambda: [(a, b) for a in CITIES for b in CITIES if (2, b) not in _ends(a, 2, 2)
                          and (3, b) not in _ends(a, 3, 3)], id="both-ends-outside"),
])
def test_a_walk_read_only_under_not_or_or_is_an_existence_test(model, cities, build, expected):
    """`not_(w.length > 2)` asks for the starts from which no such walk exists (and each start once), as the walks
    Python enumerates say; the end a walk binds is the walk's when nothing else reads it."""
    frame = build(*_walk_of(model, cities)).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == sorted(expected())


@pytest.mark.parametrize(("build", "expected"), [
    pytest.param(lambda u, v, w: where(not_(v.name == "e")).select(u.name, w.length),
                 lambda: [(a, 1) for a, b, _ in ROADS if b != "e"] * 2, id="walk-selected"),
    pytest.param(lambda u, v, w: where(w.length == 1, not_(v.name == "e")).select(u.name),
                 lambda: [(a,) for a, b, _ in ROADS if b != "e"] * 2, id="walk-in-a-filter"),
])
def test_the_end_of_a_walk_the_rows_hold_stays_the_walks_end(model, cities, build, expected):
    """One row per node of each one-hop walk that does not end in e: the end read under not_ is the walk's own."""
    u, v = cities.ref("u"), cities.ref("v")
    walk = model.path(u, cities.road.repeat(1, 1), v).all_paths()
    frame = build(u, v, walk).to_df()
    assert sorted(map(tuple, frame.values.tolist())) == sorted(expected())


def test_a_path_query_read_only_under_not_or_or_is_an_existence_test(model, cities):
    reached = {end for end, paths in matching("`road`+", "a", 9).items() if len(paths) > 0}
    c, d = cities.ref(), cities.ref()
    result, other = model.rpq("a", rpq.plus(cities.road)).paths(), model.rpq("d", rpq.plus(cities.road)).paths()
    assert sorted(where(not_(result.dst == c.name)).select(c.name).to_df()["name"]) == sorted(set(CITIES) - reached)
    from_d = {end for end, paths in matching("`road`+", "d", 9).items() if len(paths) > 0}
    assert sorted(where((d.name == "a") | (other.dst == d.name)).select(d.name).to_df()["name"]) == sorted(
        from_d | {"a"})
