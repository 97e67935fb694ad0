"""Graphs the engine cannot answer for: an edge without a weight, negative weights, and node counts that the edges
cannot justify. Each gives a sentence naming what is at fault, and the algorithms that do not need what is missing
still answer."""

import json

import duckdb
import networkx as nx
import pytest

from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import load_graph, rows, run_capped

NODES = ["a", "b", "c", "d", "e"]
EDGES = [("a", "b", 2.0), ("b", "c", 1.0), ("c", "a", 4.0), ("c", "d", 1.5), ("d", "e", 3.0), ("b", "d", 1.0)]

IGNORE_WEIGHTS = [
    "num_edges", "degree", "outdegree", "neighbor", "reachable", "weakly_connected_component", "is_connected",
    "is_acyclic", "triangle_count", "local_clustering_coefficient", "num_triangles", "jaccard_similarity",
]
READ_WEIGHTS = [
    "distance", "pagerank", "betweenness_centrality", "eigenvector_centrality", "louvain", "leiden",
    "label_propagation", "infomap", "weighted_degree", "weighted_indegree", "weighted_outdegree",
]


def _graph(model, edges):
    graph = Graph(model, directed=False, weighted=True)
    load_graph(model, graph, NODES, edges)
    return graph


@pytest.fixture
def complete(model):
    return _graph(model, EDGES)


@pytest.fixture
def one_missing():
    from veldra_duckdb.model import Model

    model = Model()
    edges = [EDGES[0], ("b", "c", None), *EDGES[2:]]
    graph = _graph(model, edges)
    yield model, graph
    model.con.close()


@pytest.mark.parametrize("algorithm", IGNORE_WEIGHTS)
def test_an_edge_without_a_weight_leaves_weightless_algorithms_answering(complete, one_missing, algorithm):
    _, graph = one_missing
    assert sorted(rows(getattr(graph, algorithm)())) == sorted(rows(getattr(complete, algorithm)()))


@pytest.mark.parametrize("algorithm", READ_WEIGHTS)
def test_an_edge_without_a_weight_is_refused_by_algorithms_that_read_weights(one_missing, algorithm):
    model, graph = one_missing
    (key,) = model.con.execute("SELECT id FROM edge WHERE weight IS NULL").fetchone()
    message = (rf'The edge "{key}" of the edge concept "Edge" has no value for the weight member "weight", which the '
               rf'graph algorithm "{algorithm}" reads')
    with pytest.raises(duckdb.Error, match=message):
        getattr(graph, algorithm)().to_df()


@pytest.mark.parametrize("bad", ["nan", "inf", "-inf"])
@pytest.mark.parametrize("algorithm", READ_WEIGHTS)
def test_a_weight_that_is_not_finite_is_refused_by_algorithms_that_read_weights(model, algorithm, bad):
    graph = _graph(model, EDGES)
    model.con.execute(f"UPDATE edge SET weight = '{bad}'::DOUBLE WHERE weight = 1.5")
    (key,) = model.con.execute("SELECT id FROM edge WHERE NOT isfinite(weight)").fetchone()
    message = (rf'The edge "{key}" of the edge concept "Edge" has the weight -?(nan|inf) in the weight member '
               rf'"weight", which the graph algorithm "{algorithm}" reads; give every edge a finite weight.')
    with pytest.raises(duckdb.Error, match=message):
        getattr(graph, algorithm)().to_df()
    # Algorithms that read no weights still answer.
    assert rows(graph.num_edges()) == [(len(EDGES),)]


def test_parallel_weights_summed_past_the_largest_double_are_refused(model):
    graph = Graph(model, directed=True, weighted=True, aggregator="sum")
    load_graph(model, graph, ["a", "b"], [("a", "b", 1e308), ("a", "b", 1e308), ("b", "a", 1.0)])
    with pytest.raises(duckdb.Error, match=r'"pagerank" failed: Edge weights must be finite numbers; an edge weighs '
                                           r'inf\.'):
        graph.pagerank().to_df()


def test_betweenness_refuses_a_negative_weight_like_distance(model):
    graph = Graph(model, directed=True, weighted=True)
    load_graph(model, graph, ["a", "b", "c"], [("a", "b", 1.0), ("b", "c", -1.0), ("a", "c", 1.0)])
    for algorithm in ("betweenness_centrality", "distance"):
        with pytest.raises(duckdb.Error, match=rf'"{algorithm}" failed: Shortest-path distances need edge weights '
                                                r'of at least 0; an edge weighs -1'):
            getattr(graph, algorithm)().to_df()


def test_an_unweighted_graph_ignores_negative_weights(model):
    graph = Graph(model, directed=True, weighted=False)
    graph._edge_concept.weight = model.Property(f"{graph._edge_concept} has weight {float}")
    load_graph(model, graph, ["a", "b", "c"], [("a", "b"), ("b", "c"), ("a", "c")])
    model.con.execute("UPDATE edge SET weight = -1.0")
    oracle = nx.DiGraph([("a", "b"), ("b", "c"), ("a", "c")])
    assert dict(rows(graph.betweenness_centrality())) == pytest.approx(nx.betweenness_centrality(oracle))


_COUNTS = """
import json
from veldra_duckdb.model import Model
model = Model()
answers = {}
for count in ("2000000000", "9223372036854775807", "CAST(4e12 AS BIGINT)", "-5", "3"):
    for algorithm in ("pagerank", "distance", "weakly_connected_component"):
        sql = (f"SELECT len(vesk_graph_compute('{algorithm}', {count}, [0, 1], [1, 2], [1.0, 1.0], true, false, '', "
               "NULL, NULL))")
        try:
            answers[f"{algorithm} {count}"] = model.con.execute(sql).fetchone()[0]
        except Exception as error:
            answers[f"{algorithm} {count}"] = str(error)
print(json.dumps(answers))
"""


def test_node_counts_the_edges_cannot_justify_are_refused_in_a_sentence():
    child = run_capped(_COUNTS, 4 * 1024**3)
    assert child.returncode == 0, child.stderr[-2000:]
    answers = json.loads(child.stdout.strip().splitlines()[-1])
    for algorithm in ("pagerank", "distance", "weakly_connected_component"):
        for count, shown in (("2000000000", "2000000000"), ("9223372036854775807", "9223372036854775807"),
                             ("CAST(4e12 AS BIGINT)", "4000000000000")):
            assert f"The graph was given {shown} nodes for 2 edges; working over that many nodes needs about" in \
                answers[f"{algorithm} {count}"]
            assert "MB this process can hold." in answers[f"{algorithm} {count}"]
        assert "A graph cannot have a negative number of nodes (-5 given)." in answers[f"{algorithm} -5"]
    assert answers["pagerank 3"] == 3 and answers["distance 3"] == 6 and answers["weakly_connected_component 3"] == 3


def _routes(model, route_identity):
    """Stations and the routes between them, each route keyed as `route_identity` says."""
    from veldra_duckdb.types import Integer, String

    station = model.Concept("Station", identify_by={"station_id": Integer})
    identity = {"start_id": Integer, "end_id": Integer} if route_identity == "two fields" else {"route_id": String}
    route = model.Concept("Route", identify_by=identity)
    route.start = model.Relationship(f"{route} starts at {station}")
    route.end = model.Relationship(f"{route} ends at {station}")
    return station, route


@pytest.mark.parametrize("role", ["edge_concept", "node_concept"])
def test_a_concept_identified_by_two_fields_is_refused_at_the_graph(model, role):
    from veldra_duckdb.types import Integer

    station, route = _routes(model, "two fields")
    concepts = {"edge_concept": route, "node_concept": station}
    if role == "node_concept":
        concepts["node_concept"] = model.Concept("Dock", identify_by={"station_id": Integer, "slot": Integer})
    before = set(model._concepts)
    with pytest.raises(ValueError, match=rf"Graph\({role}=\w+\): '\w+' is identified by 2 fields \(\w+, \w+\), but a "
                                         r"graph reads each node and edge by one identity field\. Give \w+ a "
                                         r"single-field identity"):
        Graph(model, directed=True, weighted=False, **concepts, edge_src_relationship=route.start,
              edge_dst_relationship=route.end)
    assert set(model._concepts) == before


def test_a_graph_over_routes_keyed_by_one_field_answers(model):
    station, route = _routes(model, "one field")
    model.define(*[station.new(station_id=key) for key in (1, 2, 3)])
    links = [("r1", 1, 2), ("r2", 2, 3), ("r3", 1, 3), ("r4", 3, 1)]
    for key, start, end in links:
        model.define(route.new(route_id=key, start=station.lookup(station_id=start),
                               end=station.lookup(station_id=end)))
    graph = Graph(model, directed=True, weighted=False, node_concept=station, edge_concept=route,
                  edge_src_relationship=route.start, edge_dst_relationship=route.end)
    oracle = nx.DiGraph([(start, end) for _, start, end in links])
    assert rows(graph.num_edges()) == [(oracle.number_of_edges(),)]
    assert sorted(rows(graph.outdegree())) == sorted(oracle.out_degree())


def _priced_routes(model):
    """Stations and the routes between them, with members of every kind a caller might pass as the weight."""
    from veldra_duckdb.types import Boolean, Float, Integer, Number, String

    station, route = _routes(model, "one field")
    route.km = model.Property(f"{route} is {Float:km} long")
    route.stops = model.Property(f"{route} has {Integer:stops} stops")
    route.fare = model.Property(f"{route} costs {Number.size(8, 2):fare}")
    route.name = model.Property(f"{route} is named {String:name}")
    route.night = model.Property(f"{route} runs at night {Boolean:night}")
    route.late = model.Relationship(f"{route} runs late by {Float:late}")
    station.depth = model.Property(f"{station} lies {Float:depth} deep")
    model.Concept("Express", extends=[route])
    model.define(*[station.new(station_id=key, depth=1.0) for key in (1, 2, 3)])
    for key, start, end, km in [("r1", 1, 2, 2.0), ("r2", 2, 3, 5.0), ("r3", 1, 3, 4.0)]:
        model.define(route.new(route_id=key, start=station.lookup(station_id=start),
                               end=station.lookup(station_id=end), km=km, stops=int(km), fare=km, name=key,
                               night=True))
    return station, route


# A weight member the engine cannot read as a number of the edge: each would otherwise fail only when a query runs
# (a binder or conversion error), or, for a truth value or a property of the node concept whose name the edge
# concept also has, give weights that look right and are not.
BAD_WEIGHTS = [
    ("text", lambda station, route: route.name, r"Route\.name\) holds String values, not numbers"),
    ("truth-value", lambda station, route: route.night, r"Route\.night\) holds Boolean values, not numbers"),
    ("end-relationship", lambda station, route: route.end,
     r"Route\.end\) is a Relationship, leading from an edge to the concept 'Station', not a property"),
    ("valued-relationship", lambda station, route: route.late, r"Route\.late\) is a Relationship"),
    ("node-property", lambda station, route: station.depth,
     r"Station\.depth\) is a property of 'Station', not of the edge concept 'Route'"),
    ("node-identity", lambda station, route: station.station_id,
     r"Station\.station_id\) is a property of 'Station', not of the edge concept 'Route'"),
    ("concept", lambda station, route: station, r"Station\) was given a Concept, which is no member"),
    ("member-name", lambda station, route: "km", r"'km'\) was given a str, which is no member"),
]


@pytest.mark.parametrize(("given", "reason"), [pytest.param(make, reason, id=name) for name, make, reason in BAD_WEIGHTS])
def test_a_weight_member_that_holds_no_number_of_the_edge_is_refused_at_the_graph(model, given, reason):
    station, route = _priced_routes(model)
    model.use_cpp_compiler = False
    with pytest.raises(ValueError, match=r"^Graph\(edge_weight_relationship=" + reason + r".* A weighted graph reads "
                                         r"each edge's weight from a number-valued property \(Float, Integer or "
                                         r"Number\.size\) of its edge concept 'Route'"):
        Graph(model, directed=True, weighted=True, node_concept=station, edge_concept=route,
              edge_src_relationship=route.start, edge_dst_relationship=route.end,
              edge_weight_relationship=given(station, route))
    assert model.use_cpp_compiler is False and "Node" not in model._concepts


@pytest.mark.parametrize("member", ["km", "stops", "fare"])
@pytest.mark.parametrize("edges", ["Route", "Express"])
def test_a_number_valued_weight_of_the_edge_concept_or_its_parent_answers(model, member, edges):
    station, route = _priced_routes(model)
    edge_concept = model._concepts[edges]
    if edges == "Express":
        model.define(*[edge_concept.new(route_id=key) for key in ("r1", "r2", "r3")])
    graph = Graph(model, directed=True, weighted=True, node_concept=station, edge_concept=edge_concept,
                  edge_src_relationship=edge_concept.start, edge_dst_relationship=edge_concept.end,
                  edge_weight_relationship=getattr(edge_concept, member))
    oracle = nx.DiGraph()
    oracle.add_weighted_edges_from([(1, 2, 2.0), (2, 3, 5.0), (1, 3, 4.0)])
    assert dict(rows(graph.weighted_outdegree())) == pytest.approx(dict(oracle.out_degree(weight="weight")))


STRENGTHS = ["pagerank", "eigenvector_centrality", "louvain", "leiden", "label_propagation", "infomap"]


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize("algorithm", STRENGTHS)
def test_a_negative_weight_is_refused_where_weights_are_strengths(model, algorithm, directed):
    """PageRank, eigenvector centrality and the community searches read a weight as a tie's strength: a negative
    one would give scores that look like answers (a negative PageRank), so it is refused; sums of weights answer."""
    edges = [("a", "b", -1.0), ("a", "c", 2.0), ("b", "c", 1.0), ("c", "a", 1.0), ("c", "d", 0.0)]
    graph = Graph(model, directed=directed, weighted=True)
    load_graph(model, graph, ["a", "b", "c", "d"], edges)
    with pytest.raises(duckdb.Error, match=rf'"{algorithm}" failed: [\w ]+ reads edge weights as the strengths of '
                                           r'ties, which cannot be negative; an edge weighs -1\.0+\. Give every edge '
                                           r'a weight of at least 0, or use an unweighted graph\.'):
        getattr(graph, algorithm)().to_df()
    oracle = (nx.MultiDiGraph if directed else nx.MultiGraph)()
    oracle.add_weighted_edges_from(edges)
    assert dict(rows(graph.weighted_degree())) == pytest.approx(dict(oracle.degree(weight="weight")))
    # Unweighted, the same edges answer.
    plain = Graph(model, directed=directed, weighted=False)
    assert len(rows(getattr(plain, algorithm)())) == 4


def test_parallel_weights_merged_to_a_strength_of_at_least_zero_answer(model):
    graph = Graph(model, directed=True, weighted=True, aggregator="sum")
    load_graph(model, graph, ["a", "b", "c"], [("a", "b", -1.0), ("a", "b", 3.0), ("b", "c", 1.0), ("c", "a", 1.0)])
    oracle = nx.DiGraph()
    oracle.add_weighted_edges_from([("a", "b", 2.0), ("b", "c", 1.0), ("c", "a", 1.0)])
    assert dict(rows(graph.pagerank(tolerance=1e-10))) == pytest.approx(nx.pagerank(oracle, tol=1e-12), abs=1e-6)
