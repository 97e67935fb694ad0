"""A node set of a concept outside the node concept's family (neither the node concept, a subtype, a parent nor a
view concept) is refused in words, whatever its keys, for every option, a reference and a node column; the accepted
forms (the node concept, a subtype, a parent, a sibling subtype, a view concept) answer as networkx does."""

import duckdb
import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph

# (node key type, foreign concept key type, node keys, foreign keys overlapping the nodes')
KEYS = {
    "text": (vd.String, vd.String, ["a", "b", "c"], ["a", "zz"]),
    "integer": (vd.Integer, vd.Integer, [1, 2, 3], [1, 99]),
    "integer-text": (vd.Integer, vd.String, [1, 2, 3], ["1", "x"]),
}


@pytest.fixture(params=sorted(KEYS))
def foreign(request, model):
    node_type, other_type, nodes, others = KEYS[request.param]
    N = model.Concept("N", identify_by={"id": node_type})
    E = model.Concept("E", identify_by={"eid": vd.Integer})
    E.src = model.Relationship(f"{E} from {N:src}")
    E.dst = model.Relationship(f"{E} to {N:dst}")
    Oth = model.Concept("Oth", identify_by={"id": other_type})
    model.define(*[N.new(id=key) for key in nodes])
    model.define(*[E.new(eid=i, src=N.lookup(id=nodes[i]), dst=N.lookup(id=nodes[i + 1])) for i in range(2)])
    model.define(*[Oth.new(id=key) for key in others])
    graph = Graph(model, directed=True, weighted=False, node_concept=N, edge_concept=E, edge_src_relationship=E.src,
                  edge_dst_relationship=E.dst)
    return model, graph, N, Oth


def _concept_calls(graph, Oth):
    return {
        "degree(of=)": graph.degree(of=Oth),
        "neighbor(of=)": graph.neighbor(of=Oth),
        "distance(from_=)": graph.distance(from_=Oth),
        "distance(to=)": graph.distance(to=Oth),
        "reachable(between=)": graph.reachable(between=Oth),
        "jaccard_similarity(between=)": graph.jaccard_similarity(between=Oth),
        "leiden(of=)": graph.leiden(of=Oth),
    }


def _reference_queries(model, graph, N, Oth):
    o, v = Oth.ref("o"), N.ref("v")
    k, d, c = vd.Integer.ref("k"), vd.Float.ref("d"), vd.Integer.ref("c")
    return {
        "degree(of=o)": model.select(o.id, k).where(graph.degree(of=o)(o, k)),
        "distance(from_=o)": model.select(o.id, v.id, d).where(graph.distance(from_=o)(o, v, d)),
        "distance(to=o)": model.select(v.id, o.id, d).where(graph.distance(to=o)(v, o, d)),
        "reachable(from_=o)": model.select(o.id, v.id).where(graph.reachable(from_=o)(o, v)),
        "reachable(between=o)": model.select(o.id, v.id).where(graph.reachable(between=o)(o, v)),
        "leiden(of=o)": model.select(o.id, c).where(graph.leiden(of=o)(o, c)),
        "degree()(o, k)": model.select(o.id, k).where(graph.degree()(o, k)),
        "reachable()(v, o)": model.select(v.id, o.id).where(graph.reachable()(v, o)),
    }


REFUSAL = r'concept "Oth", which is neither the graph\'s node concept "N" nor a subtype, parent or view concept.*' \
          r'Give .* the node concept, a subtype of it, a view concept, or a reference to one of them'


@pytest.mark.parametrize("form", ["degree(of=)", "neighbor(of=)", "distance(from_=)", "distance(to=)",
                                  "reachable(between=)", "jaccard_similarity(between=)", "leiden(of=)"])
def test_an_unrelated_concept_as_a_node_set_is_refused(foreign, form):
    model, graph, N, Oth = foreign
    with pytest.raises(duckdb.Error, match=REFUSAL):
        _concept_calls(graph, Oth)[form].to_df()


@pytest.mark.parametrize("form", ["degree(of=o)", "distance(from_=o)", "distance(to=o)", "reachable(from_=o)",
                                  "reachable(between=o)", "leiden(of=o)", "degree()(o, k)", "reachable()(v, o)"])
def test_a_reference_to_an_unrelated_concept_as_a_node_set_is_refused(foreign, form):
    model, graph, N, Oth = foreign
    with pytest.raises(duckdb.Error, match=REFUSAL):
        _reference_queries(model, graph, N, Oth)[form].to_df()


def _family(model, kind):
    """A graph over Sub (a subtype of Base) with a b->c->d path, and the node set `kind` names with its members."""
    Base = model.Concept("Base", identify_by={"id": vd.String})
    Base.kind = model.Property(f"{Base} has {vd.String:kind}")
    Sub = model.Concept("Sub", extends=[Base])
    Act = model.Concept("Act", extends=[Sub])
    Sib = model.Concept("Sib", extends=[Base])
    E = model.Concept("E", identify_by={"eid": vd.Integer})
    E.src = model.Relationship(f"{E} from {Sub:src}")
    E.dst = model.Relationship(f"{E} to {Sub:dst}")
    model.define(*[Base.new(id=key, kind="in" if key in "bcz" else "out") for key in "abcdz"])
    model.define(*[Sub.new(id=key) for key in "abcd"])
    model.define(Act.new(id="b"), Act.new(id="d"))
    model.define(Sib.new(id="c"), Sib.new(id="z"))
    model.define(*[E.new(eid=i, src=Sub.lookup(id=s), dst=Sub.lookup(id=t)) for i, (s, t) in enumerate(["bc", "cd"])])
    View = model.Concept("View", identify_by={"id": vd.String})
    b = Base.ref()
    model.define(View, model.where(b.kind == "in").select(b.id.alias("id")))  # b, c and z, which is no node
    graph = Graph(model, directed=True, weighted=False, node_concept=Sub, edge_concept=E, edge_src_relationship=E.src,
                  edge_dst_relationship=E.dst)
    chosen, members = {"node": (Sub, "abcd"), "subtype": (Act, "bd"), "parent": (Base, "abcd"),
                       "sibling": (Sib, "c"), "view": (View, "bc")}[kind]
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from("abcd")
    oracle.add_edges_from(["bc", "cd"])
    return graph, chosen, set(members), oracle


@pytest.mark.parametrize("kind", ["node", "subtype", "parent", "sibling", "view"])
def test_a_concept_of_the_node_family_or_a_view_keeps_to_its_nodes(model, kind):
    graph, chosen, members, oracle = _family(model, kind)
    degree = dict(oracle.degree())
    assert dict(graph.degree(of=chosen).to_df().itertuples(index=False)) == {n: degree[n] for n in members}
    pairs = {(u, v): float(d) for u, ends in nx.shortest_path_length(oracle) for v, d in ends.items()}
    got = {(u, v): d for u, v, d in graph.distance(from_=chosen).to_df().itertuples(index=False)}
    assert got == {p: d for p, d in pairs.items() if p[0] in members}
    c = chosen.ref("c")
    k = vd.Integer.ref("k")
    by_reference = model.select(c.id, k).where(graph.degree(of=c)(c, k)).to_df()
    assert dict(by_reference.itertuples(index=False)) == {n: degree[n] for n in members}
    v = graph.Node.ref("v")
    reach = model.select(c.id, v.id).where(graph.reachable(between=c)(c, v)).to_df()
    assert set(map(tuple, reach.itertuples(index=False))) == {p for p in pairs if p[0] in members and p[1] in members}
