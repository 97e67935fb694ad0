"""Regular path queries through the engine, against every walk enumerated and matched in Python."""

import duckdb
import pytest

import veldra_duckdb as vd
from veldra_duckdb import rpq

from walk_oracle import EDGES, matching

PATTERNS = {
    "road-star-rail": lambda c: rpq.seq(rpq.star(c.road), c.rail),
    "road-or-rail-plus": lambda c: rpq.plus(rpq.alt(c.road, c.rail)),
    "road-two-to-three": lambda c: rpq.repeat(c.road, 2, 3),
    "optional-rail-then-road": lambda c: rpq.opt(c.rail) >> c.road,
    "road-star": lambda c: rpq.star(c.road),
}


def _paths(model, result):
    frame = model.select(result.path_id, result.src, result.dst, result.length, result.nodes, result.labels,
                         result.group, result.rank).to_df()
    return [tuple(row) for row in frame.itertuples(index=False)]


def _is_walk(nodes, labels):
    return all((s, d, label) in EDGES for s, d, label in zip(nodes, nodes[1:], labels))


@pytest.mark.parametrize("name", list(PATTERNS))
@pytest.mark.parametrize("restrictor", ["WALK", "TRAIL", "ACYCLIC", "SIMPLE"])
def test_selectors_against_enumerated_walks(model, cities, name, restrictor):
    pattern = PATTERNS[name](cities)
    expected = matching(pattern.to_regex_string(), "a", 9, restrictor)

    def run(selector):
        return _paths(model, model.rpq("a", pattern, selector=selector, restrictor=restrictor).paths())

    for selector in ("ANY_SHORTEST", "ANY", "REACHABLE"):
        rows = run(selector)
        assert sorted((dst, length) for _, _, dst, length, *_ in rows) == sorted(
            (end, len(paths[0][1])) for end, paths in expected.items())
        assert all(_is_walk(list(nodes), list(labels)) and src == "a" for _, src, _, _, nodes, labels, *_ in rows)
    shortest = {(tuple(nodes), tuple(labels)) for _, _, _, _, nodes, labels, *_ in run("ALL_SHORTEST")}
    assert shortest == {path for paths in expected.values() for path in paths if len(path[1]) == len(paths[0][1])}
    k_rows = run(rpq.Selector.SHORTEST(2))
    for end, paths in expected.items():
        lengths = sorted(length for _, _, dst, length, *_ in k_rows if dst == end)
        assert lengths == [len(labels) for _, labels in paths[:2]]
    grouped = run(rpq.Selector.SHORTEST_GROUPS(2))
    for end, paths in expected.items():
        kept = sorted({len(labels) for _, labels in paths})[:2]
        mine = {(tuple(n), tuple(l), g) for _, _, dst, _, n, l, g, _ in grouped if dst == end}
        assert mine == {(n, l, kept.index(len(l)) + 1) for n, l in paths if len(l) in kept}


def test_whole_concept_start_with_a_filter_and_an_end_alias(model, cities):
    target = cities.ref("t")
    result = model.rpq(cities, rpq.plus(cities.rail), end=target, start_where=cities.name == "b").paths()
    frame = model.select(result.src, target.name, result.length).where(target.name != "b").to_df()
    assert sorted(map(tuple, frame.itertuples(index=False))) == [("b", "a", 2), ("b", "c", 3), ("b", "d", 1)]
    everyone = model.rpq(cities, cities.rail, selector="REACHABLE").paths()
    assert len(model.select(everyone.src, everyone.dst).to_df()) == 3


def test_labels_accessor_and_empty_start(model, cities):
    result = model.rpq(["d", "zzz"], rpq.seq(cities.rail, cities.road)).paths()
    frame = model.select(result.dst, result.edges["label"]).to_df()
    assert [(dst, list(labels)) for dst, labels in frame.itertuples(index=False)] == [("b", ["rail", "road"])]
    none = model.rpq([], cities.rail).paths()
    assert model.select(none.path_id).to_df().empty


@pytest.mark.parametrize(
    ("selector", "pattern", "message"),
    [
        (("SHORTEST_K", 0), lambda c: c.road, "needs k of at least 1, got 0"),
        (("ANY_K", -2), lambda c: c.road, 'path count k "-2"'),
        ("ANY", lambda c: rpq.seq(), "names no relationship"),
        ("ANY", lambda c: rpq.repeat(c.road, 3, 1), r"bounds \{3,1\} are reversed"),
    ],
)
def test_bad_walks_are_refused_when_compiled(model, cities, selector, pattern, message):
    result = model.rpq("a", pattern(cities), selector=selector).paths()
    with pytest.raises(duckdb.Error, match=message):
        model.select(result.path_id).to_df()
