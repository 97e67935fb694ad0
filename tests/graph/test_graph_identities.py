"""A graph reads each node by its key, so a key names a node only where it names the same entity: edge ends and node
sets of the node concept, its subtypes and parents of the same identity, or view concepts, answer as networkx does;
those of a concept keeping entities of its own (an unrelated concept, a subtype or sibling identified by keys of its
own) are refused in words, whatever their keys, instead of being matched to the nodes that share a key."""

import duckdb
import networkx as nx
import pytest

import veldra_duckdb as vd
from veldra_duckdb.reasoners.graph import Graph

from graph_helpers import rows

# (how the person and company concepts are declared, whether their keys name the same entities)
SHAPES = {
    "unrelated": False,
    "own-identity-siblings": False,
    "shared-identity-siblings": True,
}


def _people_and_companies(model, shape):
    """People 1..3 and companies 1..2 (overlapping keys), one job from person 3 to company 1, and one knows link
    from person 1 to person 2."""
    party = model.Concept("Party", identify_by={"id": vd.Integer})
    if shape == "unrelated":
        person = model.Concept("Person", identify_by={"id": vd.Integer})
        company = model.Concept("Company", identify_by={"id": vd.Integer})
    elif shape == "own-identity-siblings":
        person = model.Concept("Person", extends=[party], identify_by={"id": vd.Integer})
        company = model.Concept("Company", extends=[party], identify_by={"id": vd.Integer})
    else:
        person = model.Concept("Person", extends=[party])
        company = model.Concept("Company", extends=[party])
    job = model.Concept("Job", identify_by={"jid": vd.Integer})
    job.worker = model.Relationship(f"{job} has worker {person:worker}")
    job.employer = model.Relationship(f"{job} has employer {company:employer}")
    knows = model.Concept("Knows", identify_by={"kid": vd.Integer})
    knows.a = model.Relationship(f"{knows} from {person:a}")
    knows.b = model.Relationship(f"{knows} to {person:b}")
    # Sharing one identity, a company of key 1 would be the party that person 1 is: their keys are kept apart.
    companies = [11, 12] if SHAPES[shape] else [1, 2]
    model.define(*[person.new(id=key) for key in (1, 2, 3)], *[company.new(id=key) for key in companies])
    model.define(job.new(jid=0, worker=person.lookup(id=3), employer=company.lookup(id=companies[0])))
    model.define(knows.new(kid=0, a=person.lookup(id=1), b=person.lookup(id=2)))
    return party, person, company, job, knows, companies


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_edge_ends_leading_to_another_identity_are_refused(model, shape):
    party, person, company, job, knows, companies = _people_and_companies(model, shape)
    graph = Graph(model, directed=True, weighted=False, node_concept=person, edge_concept=job,
                  edge_src_relationship=job.worker, edge_dst_relationship=job.employer)
    if SHAPES[shape]:
        # Companies are parties of other keys: the job leads to no person, so it is no edge.
        assert rows(graph.num_edges()) == [(0,)]
        assert dict(rows(graph.degree())) == {1: 0, 2: 0, 3: 0}
        over_parties = Graph(model, directed=True, weighted=False, node_concept=party, edge_concept=job,
                             edge_src_relationship=job.worker, edge_dst_relationship=job.employer)
        assert dict(rows(over_parties.degree())) == {1: 0, 2: 0, 3: 1, 11: 1, 12: 0}
        return
    message = (r'reads the edge member "employer" of "Job", which leads to the concept "Company": its entities are '
               r'not the graph\'s nodes \("Person"\), even where their keys match')
    for algorithm in ("num_edges", "degree", "reachable", "distance", "pagerank"):
        with pytest.raises(duckdb.Error, match=message):
            getattr(graph, algorithm)().to_df()


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_a_node_set_of_another_identity_is_refused(model, shape):
    party, person, company, job, knows, companies = _people_and_companies(model, shape)
    graph = Graph(model, directed=True, weighted=False, node_concept=person, edge_concept=knows,
                  edge_src_relationship=knows.a, edge_dst_relationship=knows.b)
    c, v = company.ref("c"), person.ref("v")
    k, d = vd.Integer.ref("k"), vd.Float.ref("d")
    forms = {
        "of=": lambda: graph.degree(of=company).to_df(),
        "from_=": lambda: graph.distance(from_=company).to_df(),
        "between=": lambda: graph.reachable(between=company).to_df(),
        "of=reference": lambda: model.select(c.id, k).where(graph.degree(of=c)(c, k)).to_df(),
        "node column": lambda: model.select(c.id, k).where(graph.degree()(c, k)).to_df(),
        "second node column": lambda: model.select(v.id, c.id, d).where(graph.distance()(v, c, d)).to_df(),
    }
    if SHAPES[shape]:
        # The companies are no people: every form keeps no node.
        for name, form in forms.items():
            assert len(form()) == 0, name
        return
    message = (r'a node set of the concept "Company", which is neither the graph\'s node concept "Person" nor a '
               r'subtype, parent or view concept.*its entities are not the graph\'s nodes, even where their keys match')
    for name, form in forms.items():
        with pytest.raises(duckdb.Error, match=message):
            form()
    # The parent passed itself stands for every node: every person is a party.
    if shape == "own-identity-siblings":
        assert dict(rows(graph.degree(of=party))) == {1: 1, 2: 1, 3: 0}


def test_a_graph_over_the_parent_of_own_identity_subtypes_refuses_their_edges(model):
    """Edges between people, read as a graph over their parent: an own-identity person is no party row."""
    party, person, company, job, knows, companies = _people_and_companies(model, "own-identity-siblings")
    graph = Graph(model, directed=True, weighted=False, node_concept=party, edge_concept=knows,
                  edge_src_relationship=knows.a, edge_dst_relationship=knows.b)
    with pytest.raises(duckdb.Error, match=r'leads to the concept "Person": its entities are not the graph\'s nodes '
                                           r'\("Party"\)'):
        graph.degree().to_df()
    over_people = Graph(model, directed=True, weighted=False, node_concept=person, edge_concept=knows,
                        edge_src_relationship=knows.a, edge_dst_relationship=knows.b)
    oracle = nx.MultiDiGraph([(1, 2)])
    oracle.add_node(3)
    assert dict(rows(over_people.degree())) == dict(oracle.degree())


def test_a_graph_over_a_view_concept_takes_edges_to_the_concept_it_reads_and_no_unrelated_node_set(model):
    """People of the red team as a view concept: links between people are its edges where both ends are red; a
    company, unrelated, is no node set of it."""
    person = model.Concept("Person", identify_by={"id": vd.Integer})
    person.team = model.Property(f"{person} plays in {vd.String:team}")
    company = model.Concept("Company", identify_by={"id": vd.Integer})
    knows = model.Concept("Knows", identify_by={"kid": vd.Integer})
    knows.a = model.Relationship(f"{knows} from {person:a}")
    knows.b = model.Relationship(f"{knows} to {person:b}")
    model.define(*[person.new(id=key, team="red" if key < 4 else "blue") for key in range(6)],
                 *[company.new(id=key) for key in (1, 2)])
    links = [(0, 1), (1, 2), (2, 5), (3, 3), (4, 0)]
    model.define(*[knows.new(kid=at, a=person.lookup(id=s), b=person.lookup(id=d)) for at, (s, d) in enumerate(links)])
    red = model.Concept("Red", identify_by={"id": vd.Integer})
    p = person.ref()
    model.define(red, model.where(p.team == "red").select(p.id.alias("id")))
    graph = Graph(model, directed=True, weighted=False, node_concept=red, edge_concept=knows,
                  edge_src_relationship=knows.a, edge_dst_relationship=knows.b)
    oracle = nx.MultiDiGraph()
    oracle.add_nodes_from(range(4))
    oracle.add_edges_from((s, d) for s, d in links if s < 4 and d < 4)
    assert dict(rows(graph.degree())) == dict(oracle.degree())
    with pytest.raises(duckdb.Error, match=r'a node set of the concept "Company", which is neither the graph\'s node '
                                           r'concept "Red" nor a subtype, parent or view concept'):
        graph.degree(of=company).to_df()
