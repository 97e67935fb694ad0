"""Graphs whose nodes are entities of several concepts (people, companies and cities, subtypes of one party
concept) and whose edges are links between them, their ends leading to the parent or to two different subtypes and
stored in a relationship's own table, a named join table or the link's columns: every algorithm against networkx
(betweenness against igraph, which counts parallel edges as networkx does not), node sets that keep every node or
some or none, and the same after SQL writes to the tables and new defines, read from the tables themselves."""

import random

import igraph as ig
import networkx as nx
import pytest

from veldra_duckdb import Float, Integer, JoinTable, Model
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import rows

PEOPLE, COMPANIES, CITIES = list(range(6)), list(range(10, 14)), list(range(20, 23))
PARTIES = PEOPLE + COMPANIES + CITIES
JOIN_TABLES = {"src": ("link_src", "link_id", "party_id"), "dst": ("link_dst", "link_id", "party_id")}


def _declare(model, layout, ends):
    party = model.Concept("Party", identify_by={"id": Integer})
    person, company = (model.Concept(name, extends=[party]) for name in ("Person", "Company"))
    city = model.Concept("City", extends=[party])
    link = model.Concept("Link", identify_by={"lid": Integer})
    tail, head = (party, party) if ends == "parties" else (person, company)
    if layout == "own-table":
        link.src = model.Relationship(f"{link} leaves {tail:src}")
        link.dst = model.Relationship(f"{link} enters {head:dst}")
    elif layout == "join-table":
        link.src = model.Relationship(f"{link} leaves {tail:src}", mapped_to=JoinTable(*JOIN_TABLES["src"]))
        link.dst = model.Relationship(f"{link} enters {head:dst}", mapped_to=JoinTable(*JOIN_TABLES["dst"]))
    else:
        link.src = model.Property(f"{link} leaves {tail:src}")
        link.dst = model.Property(f"{link} enters {head:dst}")
    link.w = model.Property(f"{link} weighs {Float:w}")
    return party, person, company, city, link, tail, head


def _loaded(seed, layout, directed, weighted, ends):
    model = Model(f"several{seed}")
    party, person, company, city, link, tail, head = _declare(model, layout, ends)
    model.define(*[person.new(id=k) for k in PEOPLE], *[company.new(id=k) for k in COMPANIES],
                 *[city.new(id=k) for k in CITIES])
    rnd = random.Random(seed)
    tails, heads = (PARTIES, PARTIES) if ends == "parties" else (PEOPLE, COMPANIES)
    # The last of each kind keeps without links; zero weights; a parallel link; a self-loop between parties.
    arcs = [(rnd.choice(tails[:-1]), rnd.choice(heads[:-1]), rnd.choice([0.0, 0.5, 1.0, 2.0, 3.0])) for _ in range(18)]
    arcs += [arcs[0]] + ([(3, 3, 1.0)] if ends == "parties" else [])
    model.define(*[link.new(lid=at, src=tail.lookup(id=s), dst=head.lookup(id=d), w=w)
                   for at, (s, d, w) in enumerate(arcs)])
    graph = Graph(model, directed=directed, weighted=weighted, node_concept=party, edge_concept=link,
                  edge_src_relationship=link.src, edge_dst_relationship=link.dst,
                  **({"edge_weight_relationship": link.w} if weighted else {}))
    return model, graph, (party, person, company, city, link)


def _stored_links(model, link, layout):
    """(src, dst, weight) of every link as the tables hold it, ends read from where the layout keeps them."""
    con = model.con
    if layout == "columns":
        return con.execute("SELECT src_id, dst_id, w FROM link").fetchall()
    if layout == "join-table":
        (src, link_key, end), (dst, _, _) = JOIN_TABLES["src"], JOIN_TABLES["dst"]
    else:
        src, dst = link.src.prop_obj.mapped_to.table_name, link.dst.prop_obj.mapped_to.table_name
        link_key, end = "source_id", "target_id"
    return con.execute(f"SELECT s.{end}, d.{end}, l.w FROM link AS l JOIN {src} AS s ON s.{link_key} = l.lid "
                       f"JOIN {dst} AS d ON d.{link_key} = l.lid").fetchall()


def _oracle(model, link, layout, directed, weighted):
    nodes = [key for (key,) in model.con.execute("SELECT id FROM party WHERE id IS NOT NULL").fetchall()]
    oracle = (nx.MultiDiGraph if directed else nx.MultiGraph)()
    oracle.add_nodes_from(nodes)
    for s, d, w in _stored_links(model, link, layout):
        if s in oracle and d in oracle:
            oracle.add_edge(s, d, weight=w if weighted else 1.0)
    return oracle


def _close(actual, expected, tolerance=1e-6):
    assert set(actual) == set(expected)
    assert actual == pytest.approx(expected, abs=tolerance)


def _partition(labels):
    return {frozenset(n for n in labels if labels[n] == label) for label in set(labels.values())}


def _betweenness(oracle, weighted):
    """igraph's betweenness, normalised as networkx normalises it; None where a weight of 0 leaves igraph out."""
    arcs = list(oracle.edges(data="weight"))
    if weighted and any(w <= 0 for _, _, w in arcs):
        return None
    nodes = list(oracle.nodes)
    other = ig.Graph(directed=oracle.is_directed())
    other.add_vertices([str(n) for n in nodes])
    other.add_edges([(str(u), str(v)) for u, v, _ in arcs])
    scale = (1 if oracle.is_directed() else 2) / ((len(nodes) - 1) * (len(nodes) - 2))
    values = other.betweenness(directed=oracle.is_directed(), weights=[w for _, _, w in arcs] if weighted else None)
    return {n: x * scale for n, x in zip(nodes, values)}


def _same_as_oracle(graph, oracle, weighted):
    weight = "weight" if weighted else None
    nodes = list(oracle.nodes)
    assert rows(graph.num_nodes()) == [(len(nodes),)]
    assert rows(graph.num_edges()) == [(oracle.number_of_edges(),)]
    assert dict(rows(graph.degree())) == dict(oracle.degree())
    if oracle.is_directed():
        assert dict(rows(graph.indegree())) == dict(oracle.in_degree())
        assert dict(rows(graph.outdegree())) == dict(oracle.out_degree())
        _close(dict(rows(graph.weighted_outdegree())), dict(oracle.out_degree(weight="weight")))
    _close(dict(rows(graph.weighted_degree())), dict(oracle.degree(weight="weight")))
    _close(dict(rows(graph.degree_centrality())), nx.degree_centrality(oracle))
    simple = nx.Graph(oracle.to_undirected())
    assert set(rows(graph.neighbor())) == {(u, v) for u in nodes for v in simple.neighbors(u)}
    lengths = {(u, v): float(d) for u, ends in nx.shortest_path_length(oracle, weight=weight) for v, d in ends.items()}
    assert set(rows(graph.reachable())) == set(lengths)
    _close({(u, v): d for u, v, d in rows(graph.distance())}, lengths)
    components = nx.weakly_connected_components(oracle) if oracle.is_directed() else nx.connected_components(oracle)
    components = {frozenset(c) for c in components}
    assert _partition(dict(rows(graph.weakly_connected_component()))) == components
    assert rows(graph.is_connected()) == [(len(components) == 1,)]
    acyclic = nx.is_directed_acyclic_graph(oracle) if oracle.is_directed() else nx.is_forest(oracle)
    assert rows(graph.is_acyclic()) == [(acyclic,)]
    _close(dict(rows(graph.pagerank(tolerance=1e-10, max_iter=1000))),
           nx.pagerank(oracle, tol=1e-12, max_iter=10000, weight="weight"), tolerance=1e-5)
    betweenness = _betweenness(oracle, weighted)
    if betweenness is not None:
        _close(dict(rows(graph.betweenness_centrality())), betweenness)
    without_loops = nx.Graph()
    without_loops.add_nodes_from(nodes)
    without_loops.add_edges_from((u, v) for u, v in simple.edges if u != v)
    triangles = nx.triangles(without_loops)
    assert dict(rows(graph.triangle_count())) == triangles
    assert rows(graph.num_triangles()) == [(sum(triangles.values()) // 3,)]
    _close(dict(rows(graph.local_clustering_coefficient())), nx.clustering(without_loops))
    hops = max(d for _, ends in nx.shortest_path_length(oracle) for d in ends.values())
    low, high = graph.diameter_range()
    assert rows(low) == rows(high) == [(hops,)]
    for name in ("louvain", "leiden", "label_propagation", "infomap"):
        assert {node for node, _ in rows(getattr(graph, name)())} == set(nodes)
    return lengths


# Conditions on a node set's reference, each with the keys it keeps.
FILTERS = {
    "no condition": (None, lambda key: True),
    "every node": (lambda n: n.id > -1000, lambda key: key > -1000),
    "some": (lambda n: n.id < 12, lambda key: key < 12),
    "no node": (lambda n: n.id > 1000, lambda key: key > 1000),
}

CASES = [(layout, directed, weighted, ends) for layout in ("own-table", "join-table", "columns")
         for directed in (True, False) for weighted in (False, True) for ends in ("parties", "person-to-company")]


@pytest.mark.parametrize(("layout", "directed", "weighted", "ends"), CASES,
                         ids=["-".join([c[0], "directed" if c[1] else "undirected", "weighted" if c[2] else "plain",
                                        c[3]]) for c in CASES])
def test_a_graph_over_several_concepts_answers_as_networkx(layout, directed, weighted, ends):
    model, graph, (party, person, company, city, link) = _loaded(4, layout, directed, weighted, ends)
    oracle = _oracle(model, link, layout, directed, weighted)
    lengths = _same_as_oracle(graph, oracle, weighted)
    degree = dict(oracle.degree())
    for concept, members in ((party, PARTIES), (person, PEOPLE), (company, COMPANIES)):
        assert dict(rows(graph.degree(of=concept))) == {n: degree[n] for n in members}
        assert {(u, v): d for u, v, d in rows(graph.distance(from_=concept))} == pytest.approx(
            {p: d for p, d in lengths.items() if p[0] in members})
        assert set(rows(graph.reachable(between=concept))) == {p for p in lengths if set(p) <= set(members)}
    for name, (condition, keeps) in FILTERS.items():
        keep = [n for n in PARTIES if keeps(n)]
        for concept, members in ((party, PARTIES), (person, PEOPLE)):
            n, other = concept.ref(), party.ref()
            k, d = Integer.ref(), Float.ref()
            kept = [x for x in keep if x in members]
            conditions = [] if condition is None else [condition(n)]
            got = model.where(graph.degree(of=n)(n, k), *conditions).select(n.id, k).to_df()
            assert dict(got.itertuples(index=False)) == {x: degree[x] for x in kept}, name
            got = model.where(graph.distance(from_=n)(n, other, d), *conditions).select(n.id, other.id, d).to_df()
            assert {(a, b): x for a, b, x in got.itertuples(index=False)} == pytest.approx(
                {p: x for p, x in lengths.items() if p[0] in kept}), name
            got = model.where(graph.reachable(between=n)(n, other), *conditions).select(n.id, other.id).to_df()
            assert set(got.itertuples(index=False, name=None)) == {p for p in lengths if set(p) <= set(kept)}, name
            got = model.where(graph.distance()(other, n, d), *conditions).select(other.id, n.id, d).to_df()
            assert {(a, b): x for a, b, x in got.itertuples(index=False)} == pytest.approx(
                {p: x for p, x in lengths.items() if p[1] in kept}), name


@pytest.mark.parametrize(("layout", "directed", "weighted", "ends"),
                         [("own-table", True, True, "parties"), ("join-table", False, True, "person-to-company"),
                          ("columns", True, False, "person-to-company"), ("columns", False, False, "parties")])
def test_a_graph_over_several_concepts_follows_writes_and_defines(layout, directed, weighted, ends):
    model, graph, (party, person, company, city, link) = _loaded(9, layout, directed, weighted, ends)
    n, k = party.ref(), Integer.ref()
    kept = model.where(graph.degree()(n, k)).select(n.id, k)
    writes = ["DELETE FROM party WHERE id = 1", "UPDATE link SET w = w + 2 WHERE lid % 3 = 0",
              "INSERT INTO party (id) VALUES (50)", "DELETE FROM link WHERE lid = 2",
              "UPDATE party SET id = 60 WHERE id = 2"]
    for write in writes:
        model.con.execute(write)
        oracle = _oracle(model, link, layout, directed, weighted)
        _same_as_oracle(graph, oracle, weighted)
        assert dict(kept.to_df().itertuples(index=False)) == dict(oracle.degree()), write
    tail, head = (party, party) if ends == "parties" else (person, company)
    model.define(link.new(lid=100, src=tail.lookup(id=0), dst=head.lookup(id=11), w=1.5), person.new(id=70))
    _same_as_oracle(graph, _oracle(model, link, layout, directed, weighted), weighted)


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_a_node_set_reference_no_other_part_reads_stands_for_its_concept(directed):
    """`of=p`, `from_=p`, `to=p`, `between=p` with a reference `p` that no node column, condition or selection
    reads: `p` ranges over every entity of its concept, so the result keeps to that concept's nodes."""
    model, graph, (party, person, company, city, link) = _loaded(6, "columns", directed, True, "parties")
    oracle = _oracle(model, link, "columns", directed, True)
    lengths = {(u, v): float(d) for u, ends in nx.shortest_path_length(oracle, weight="weight") for v, d in ends.items()}
    degree = dict(oracle.degree())
    u, v = party.ref(), party.ref()
    k, d = Integer.ref(), Float.ref()
    for concept, members in ((person, PEOPLE), (company, COMPANIES), (party, PARTIES)):
        free = concept.ref()
        got = model.where(graph.degree(of=free)(u, k)).select(u.id, k).to_df()
        assert dict(got.itertuples(index=False)) == {n: degree[n] for n in members}
        keeps = {"from_": lambda a, b: a in members, "to": lambda a, b: b in members,
                 "between": lambda a, b: a in members and b in members}
        for option, keep in keeps.items():
            got = model.where(graph.distance(**{option: free})(u, v, d)).select(u.id, v.id, d).to_df()
            assert {(a, b): x for a, b, x in got.itertuples(index=False)} == pytest.approx(
                {p: x for p, x in lengths.items() if keep(*p)}), option
            got = model.where(graph.reachable(**{option: free})(u, v)).select(u.id, v.id).to_df()
            assert set(got.itertuples(index=False, name=None)) == {p for p in lengths if keep(*p)}, option


def test_edges_of_subtypes_created_with_their_ends_form_the_graph():
    """Jobs and ownerships, subtypes of one link concept keyed by `lid`, created with their ends looked up in
    `.new(...)`: the graph over every link and the one over jobs alone answer as networkx over the links written."""
    model = Model("subtype-edges")
    party = model.Concept("Party", identify_by={"pid": Integer})
    person, company = (model.Concept(name, extends=[party]) for name in ("Person", "Company"))
    link = model.Concept("Link", identify_by={"lid": Integer})
    link.src = model.Relationship(f"{link} from {party:src}")
    link.dst = model.Relationship(f"{link} to {party:dst}")
    job, ownership = (model.Concept(name, extends=[link]) for name in ("Job", "Ownership"))
    model.define(*[person.new(pid=k) for k in PEOPLE], *[company.new(pid=k) for k in COMPANIES])
    rnd = random.Random(5)
    jobs = [(rnd.choice(PEOPLE), rnd.choice(COMPANIES)) for _ in range(6)]
    owns = [(rnd.choice(COMPANIES), rnd.choice(COMPANIES)) for _ in range(4)]
    model.define(*[job.new(lid=at, src=party.lookup(pid=s), dst=party.lookup(pid=d)) for at, (s, d) in enumerate(jobs)])
    model.define(*[ownership.new(lid=100 + at, src=party.lookup(pid=s), dst=party.lookup(pid=d))
                   for at, (s, d) in enumerate(owns)])
    ends = dict(node_concept=party, edge_src_relationship=link.src, edge_dst_relationship=link.dst)
    every = Graph(model, directed=True, weighted=False, edge_concept=link, **ends)
    only_jobs = Graph(model, directed=True, weighted=False, edge_concept=job, **ends)
    for graph, arcs in ((every, jobs + owns), (only_jobs, jobs)):
        oracle = nx.MultiDiGraph()
        oracle.add_nodes_from(PEOPLE + COMPANIES)
        oracle.add_edges_from(arcs)
        assert rows(graph.num_edges()) == [(len(arcs),)]
        assert dict(rows(graph.degree())) == dict(oracle.degree())
        lengths = {(u, v): float(d) for u, e in nx.shortest_path_length(oracle) for v, d in e.items()}
        assert {(u, v): d for u, v, d in rows(graph.distance())} == lengths
