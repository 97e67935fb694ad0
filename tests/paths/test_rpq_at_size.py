"""Regular path queries where listing every path would exhaust memory: real and random graphs against
outside answers (networkx distances, brute-force enumeration), each heavy search in a capped child."""

import random

import duckdb
import pytest

from veldra_duckdb import rpq

from capped_child import run_capped
from walk_oracle import matching

_KARATE = """
import networkx as nx
import veldra_duckdb as vd
from veldra_duckdb import rpq
from veldra_duckdb.model import Model

graph = nx.karate_club_graph()
club = nx.get_node_attributes(graph, "club")
model = Model()
member = model.Concept("Member", identify_by={"id": vd.Integer})
member.inner = model.Relationship(f"{member} inner {member:inner}")
member.cross = model.Relationship(f"{member} cross {member:cross}")
model.define(*[member.new(id=i) for i in graph.nodes])
arcs = [(u, v) for a, b in graph.edges for u, v in ((a, b), (b, a))]
model.con.executemany("INSERT INTO rel_member_inner_member VALUES (?, ?)", [(u, v) for u, v in arcs if club[u] == club[v]])
model.con.executemany("INSERT INTO rel_member_cross_member VALUES (?, ?)", [(u, v) for u, v in arcs if club[u] != club[v]])
"""


def _karate_oracle():
    """Per start, each end of `cross . inner*` with its fewest hops: one crossing, then a shortest in-club path."""
    import networkx as nx

    graph = nx.karate_club_graph()
    club = nx.get_node_attributes(graph, "club")
    inner = nx.Graph([(a, b) for a, b in graph.edges if club[a] == club[b]])
    inner.add_nodes_from(graph.nodes)
    within = dict(nx.all_pairs_shortest_path_length(inner))
    best = {}
    for start in graph.nodes:
        for crossed in graph.neighbors(start):
            if club[crossed] == club[start]:
                continue
            for end, hops in within[crossed].items():
                key = (start, end)
                best[key] = min(best.get(key, hops + 1), hops + 1)
    return best


@pytest.mark.parametrize("restrictor", ["TRAIL", "SIMPLE", "ACYCLIC", "WALK"])
def test_crossing_then_staying_in_club_on_karate_within_a_memory_cap(restrictor):
    code = _KARATE + f"""
found = model.rpq(0, rpq.seq(member.cross, rpq.star(member.inner)), restrictor={restrictor!r}).paths()
one = model.select(found.dst, found.length).to_df()
everyone = model.rpq(member, rpq.seq(member.cross, rpq.star(member.inner)), restrictor={restrictor!r}).paths()
every = model.select(everyone.src, everyone.dst, everyone.length).to_df()
print(json.dumps([[list(map(int, row)) for row in one.itertuples(index=False)],
                  [list(map(int, row)) for row in every.itertuples(index=False)]]))
"""
    code_status, value, stderr = run_capped(code, cap_bytes=3 << 30)
    assert code_status == 0, stderr[-2000:]
    one, every = value
    oracle = _karate_oracle()
    assert sorted(map(tuple, one)) == sorted((end, hops) for (start, end), hops in oracle.items() if start == 0)
    assert len(one) == 17
    assert sorted(map(tuple, every)) == sorted((s, e, hops) for (s, e), hops in oracle.items())


def test_long_bounded_repetition_answers_like_an_unbounded_one_within_a_memory_cap():
    code = _KARATE + """
rows = []
for pattern in (rpq.repeat(member.inner, 1, 10000), rpq.plus(member.inner),
                rpq.repeat(rpq.alt(member.inner, rpq.seq(member.cross, member.cross)), 1, 10000),
                rpq.plus(rpq.alt(member.inner, rpq.seq(member.cross, member.cross)))):
    found = model.rpq(0, pattern).paths()
    rows.append(sorted(tuple(map(int, row)) for row in model.select(found.dst, found.length).to_df().itertuples(index=False)))
print(json.dumps(rows))
"""
    code_status, value, stderr = run_capped(code, cap_bytes=3 << 30)
    assert code_status == 0, stderr[-2000:]
    assert value[0] == value[1] and value[2] == value[3]
    assert len(value[0]) == len(value[2]) == 17


def test_twenty_thousand_nested_parentheses_are_refused_in_a_sentence():
    code = """
import duckdb
import veldra_duckdb as vd
from veldra_duckdb.model import Model

model = Model()
pattern = "(" * 20000 + "`a`" + ")" * 20000
try:
    model.con.execute(
        "SELECT vesk_rpq_walk(?, ['a'], 'ANY_SHORTEST', 0, 'WALK', 2, [0], [0], [1], [0])", [pattern]).fetchall()
    print(json.dumps("answered"))
except duckdb.Error as error:
    print(json.dumps(str(error)))
"""
    code_status, value, stderr = run_capped(code, cap_bytes=3 << 30)
    assert code_status == 0, stderr[-2000:]
    assert "levels deep" in value and "stack" in value


def _random_graph(seed):
    rng = random.Random(seed)
    names = [f"n{i}" for i in range(rng.randint(3, 6))]
    edges = set()
    for _ in range(rng.randint(4, 9)):
        edges.add((rng.choice(names), rng.choice(names), rng.choice(["road", "rail"])))
    return names, sorted(edges)


_RANDOM_PATTERNS = {
    "road-star-rail": lambda c: rpq.seq(rpq.star(c.road), c.rail),
    "any-plus": lambda c: rpq.plus(rpq.alt(c.road, c.rail)),
    "road-one-to-three": lambda c: rpq.repeat(c.road, 1, 3),
    "rail-road-star": lambda c: rpq.star(rpq.seq(c.rail, c.road)),
}


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("restrictor", ["TRAIL", "SIMPLE", "ACYCLIC"])
def test_restricted_selectors_on_random_graphs_match_enumeration(model, seed, restrictor):
    import veldra_duckdb as vd

    names, edges = _random_graph(seed)
    city = model.Concept("City", identify_by={"name": vd.String})
    city.road = model.Relationship(f"{city} has road to {city:road}")
    city.rail = model.Relationship(f"{city} has rail to {city:rail}")
    model.define(*[city.new(name=name) for name in names])
    for label in ("road", "rail"):
        rows = [(s, d) for s, d, kind in edges if kind == label]
        if rows:
            model.con.executemany(f"INSERT INTO rel_city_{label}_city VALUES (?, ?)", rows)
    for name, make in _RANDOM_PATTERNS.items():
        pattern = make(city)
        expected = matching(pattern.to_regex_string(), names[0], len(edges) + 1, restrictor, edges)

        def run(selector):
            found = model.rpq(names[0], pattern, selector=selector, restrictor=restrictor).paths()
            frame = model.select(found.path_id, found.dst, found.length, found.nodes, found.labels, found.group).to_df()
            return [(dst, length, tuple(nodes), tuple(labels), group)
                    for _, dst, length, nodes, labels, group in frame.itertuples(index=False)]

        shortest = {end: len(paths[0][1]) for end, paths in expected.items()}
        for selector in ("ANY_SHORTEST", "ANY", "REACHABLE"):
            rows = run(selector)
            assert sorted((dst, length) for dst, length, *_ in rows) == sorted(shortest.items()), (name, selector)
            assert all((n, l) in expected[dst] for dst, _, n, l, _ in rows), (name, selector)
        assert {(n, l) for _, _, n, l, _ in run("ALL_SHORTEST")} == {
            path for paths in expected.values() for path in paths if len(path[1]) == len(paths[0][1])}, name
        for end, paths in expected.items():
            lengths = sorted(length for dst, length, *_ in run(rpq.Selector.SHORTEST(2)) if dst == end)
            assert lengths == [len(labels) for _, labels in paths[:2]], (name, end)
        grouped = run(rpq.Selector.SHORTEST_GROUPS(2))
        for end, paths in expected.items():
            kept = sorted({len(labels) for _, labels in paths})[:2]
            mine = {(n, l, g) for dst, _, n, l, g in grouped if dst == end}
            assert mine == {(n, l, kept.index(len(l)) + 1) for n, l in paths if len(l) in kept}, (name, end)


@pytest.mark.parametrize(
    "pattern",
    [pytest.param(lambda c: rpq.star(c.road), id="star"), pytest.param(lambda c: rpq.opt(c.rail), id="opt"),
     pytest.param(lambda c: rpq.repeat(c.road, 0, 3), id="zero-to-three")],
)
def test_a_start_without_edges_has_its_zero_hop_walk(model, cities, pattern):
    by_value = model.rpq("f", pattern(cities)).paths()
    by_filter = model.rpq(cities, pattern(cities), start_where=cities.name == "f").paths()
    for found in (by_value, by_filter):
        frame = model.select(found.src, found.dst, found.length, found.nodes).to_df()
        assert [(s, d, n, list(nodes)) for s, d, n, nodes in frame.itertuples(index=False)] == [("f", "f", 0, ["f"])]
    ghost = model.rpq("nobody", pattern(cities)).paths()
    assert model.select(ghost.path_id).to_df().empty
