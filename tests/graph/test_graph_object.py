"""The graph object: its defaults, the aggregator, refusals that leave the model untouched, the proxies, the
algorithm catalogue and the algorithm relationship."""

import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph, GraphAlgorithmRelationship, GraphEdgeProxy, GraphNodeProxy
from veldra_duckdb.reasoners.graph.graph import _validate_aggregator


def test_package_names():
    import veldra_duckdb.reasoners.graph as package

    assert package.__all__ == ["Graph", "GraphNodeProxy", "GraphEdgeProxy", "GraphAlgorithmRelationship"]
    assert vd.Graph is Graph


def test_default_concepts_are_declared_once_and_weight_added_later(model):
    model.use_cpp_compiler = False
    graph = Graph(model, directed=True, weighted=False)
    assert model.use_cpp_compiler is True
    node, edge = model._concepts["Node"], model._concepts["Edge"]
    assert (graph._node_concept, graph._edge_concept) == (node, edge)
    assert node.get_identity_scheme() is not None and "weight" not in edge.properties
    assert graph.aggregator is None and graph._edge_weight_relationship is None and graph.EdgeWeight is None
    assert graph.EdgeSrc is graph._edge_src_relationship and graph.EdgeDst is graph._edge_dst_relationship
    assert graph._edge_src_relationship.prop_obj.target_concept_name == "Node"

    weighted = Graph(model, directed=False, weighted=True, aggregator=" Sum ")
    assert weighted._edge_concept is edge and "weight" in edge.properties
    assert weighted.EdgeWeight is weighted._edge_weight_relationship is not None
    assert weighted.aggregator == "sum"
    assert set(model._concepts) >= {"Node", "Edge"}


def test_directed_is_stored_as_given(model):
    assert Graph(model, directed=1, weighted=0).directed == 1


@pytest.mark.parametrize(
    ("given", "stored"), [("Sum", "sum"), ("  AVG ", "avg"), ("mean", "mean"), ("MAX", "max"), ("min", "min"), (None, None)]
)
def test_aggregator_names_are_normalised(given, stored):
    assert _validate_aggregator(given) == stored


@pytest.mark.parametrize(
    ("given", "shown"), [("median", "'median'"), (5, "5"), ("", "''")]
)
def test_unknown_aggregator_is_refused_before_any_change(model, given, shown):
    model.use_cpp_compiler = False
    message = (
        f"Graph(aggregator={shown}) is not a supported aggregator. Supported: avg, max, mean, min, sum, or None to "
        "keep parallel edges as separate edges (a multigraph)."
    )
    with pytest.raises(ValueError) as error:
        Graph(model, directed=True, weighted=False, aggregator=given)
    assert str(error.value) == message
    assert model.use_cpp_compiler is False and "Node" not in model._concepts and "Edge" not in model._concepts


def test_weighted_edge_concept_without_weight_member_is_refused_before_any_change(model):
    road = model.Concept("Road")
    model.use_cpp_compiler = False
    with pytest.raises(ValueError, match=r"^Graph\(edge_concept=\.\.\., weighted=True\) requires "
                                         r"edge_weight_relationship to be passed alongside it\.$"):
        Graph(model, directed=True, weighted=True, edge_concept=road, edge_src_relationship=object())
    assert model.use_cpp_compiler is False and "Node" not in model._concepts


def test_caller_edge_concept_and_members_are_kept_unchanged(model):
    road = model.Concept("Road")
    graph = Graph(model, directed=True, weighted=False, edge_concept=road)
    assert graph._edge_concept is road and graph.EdgeSrc is None and graph.EdgeDst is None
    assert graph._node_concept is model._concepts["Node"] and "Edge" not in model._concepts


@pytest.mark.parametrize(
    "call",
    [
        lambda m: Graph(m, True, False),
        lambda m: Graph(m, directed=True),
        lambda m: Graph(m, weighted=True),
    ],
    ids=["positional-flags", "no-weighted", "no-directed"],
)
def test_signature_errors(model, call):
    with pytest.raises(TypeError):
        call(model)


class _Recorder:
    def __init__(self):
        self.calls = []

    def new(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "made"

    def ref(self, *args, **kwargs):
        self.calls.append(("ref", args, kwargs))
        return "ref"


@pytest.mark.parametrize(
    ("args", "kwargs", "expected"),
    [
        (("s", "d"), {}, {"src": "s", "dst": "d"}),
        (("s", "d", 2.5), {}, {"src": "s", "dst": "d", "weight": 2.5}),
        ((), {"dst": "d", "weight": None}, {"dst": "d"}),
        ((), {}, {}),
    ],
)
def test_edge_proxy_new_passes_only_given_ends(model, args, kwargs, expected):
    graph = Graph(model, directed=True, weighted=False)
    recorder = _Recorder()
    graph._edge_concept = recorder
    assert graph.Edge.new(*args, **kwargs) == "made"
    assert recorder.calls == [((), expected)]
    assert list(recorder.calls[0][1]) == list(expected)
    with pytest.raises(TypeError):
        graph.Edge.new(src="s", label="x")


def test_proxies_forward_reads_writes_and_follow_a_rebinding(model):
    graph = Graph(model, directed=True, weighted=False)
    node = graph._node_concept
    assert isinstance(graph.Node, GraphNodeProxy) and isinstance(graph.Edge, GraphEdgeProxy)
    assert str(graph.Node.id) == str(node.id)
    with pytest.raises(AttributeError):
        graph.Node.no_such_member
    graph.Node.label = model.Property(f"{node} has label {vd.String:label}")
    assert "label" in node.properties and "label" not in vars(graph.Node)
    assert graph.Edge.ref().concept is graph._edge_concept
    other = Graph(model, directed=False, weighted=False, node_concept=model.Concept("City", identify_by={"id": vd.String}))
    graph.Node.graph = other
    assert graph.Node.ref().concept is model._concepts["City"]


def test_catalogue_options_and_shapes(model):
    graph = Graph(model, directed=True, weighted=False)
    node = graph._node_concept
    pagerank = graph.pagerank()
    assert (pagerank.name, pagerank.algo_name, pagerank.arity) == ("pagerank", "pagerank", 2)
    assert pagerank.column_types == [node, vd.Float]
    assert list(pagerank.kwargs.items()) == [
        ("damping_factor", 0.85), ("tolerance", 1e-06), ("max_iter", 200), ("diagnostic_info", False)
    ]
    assert graph.pagerank(0.9).kwargs["damping_factor"] == 0.9
    with pytest.raises(TypeError):
        graph.pagerank(0.9, 1e-6, 200, True)
    low, high = graph.diameter_range()
    assert (low.name, high.name, low.column_types, high.kwargs) == ("min_bound", "max_bound", [vd.Integer], {})
    assert list(graph.is_connected(x=1).kwargs.items()) == [("use_cache", False), ("x", 1)]
    with pytest.raises(TypeError):
        graph.is_connected(arity=3)
    assert list(graph.leiden().kwargs.items()) == [("resolution", 1.0), ("max_levels", 100), ("of", None)]
    assert list(graph.reachable().kwargs) == ["full", "from_", "to", "between", "use_cache"]
    assert list(graph.distance().kwargs) == ["full", "from_", "to", "between"]
    assert graph.triangle().column_types == [node, node, node] and list(graph.triangle().kwargs) == ["full"]
    assert graph.jaccard_similarity().column_types == [node, node, vd.Float]
    assert graph.weighted_degree().column_types == [node, vd.Float]
    assert graph.infomap().kwargs["max_levels"] == 1 and graph.louvain().kwargs["max_levels"] == 1
    assert graph.degree() is not graph.degree() and graph.degree().kwargs == {"of": None}


def test_algorithm_relationship_holds_no_storage(model):
    graph = Graph(model, directed=True, weighted=False)
    tables_before = model.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone()
    rel = GraphAlgorithmRelationship(graph, "degree", arity=2, column_types=[graph._node_concept, vd.Integer], of=None)
    assert rel._sync_schema(object()) is None
    assert model.con.execute("SELECT count(*) FROM duckdb_tables()").fetchone() == tables_before
    call = rel("a", "b", "c")
    assert call.rel is rel and tuple(call.args) == ("a", "b", "c")
    assert rel.mapped_to is None and rel.is_concept_to_concept is False and rel.kwargs == {"of": None}
