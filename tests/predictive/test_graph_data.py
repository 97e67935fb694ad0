"""Graph data of a GNN estimator: node index, node features and typed edge lists read from the database.

The graph object here is a stand-in carrying the fields a `Graph` offers (model, directed, weighted, node and edge
concepts, edge members); the estimator is a stand-in carrying the fields the preparation reads and writes.
"""

from __future__ import annotations

from types import SimpleNamespace

import numpy as np
import pytest

from veldra_duckdb import Model
from veldra_duckdb.reasoners.predictive import predictive_data, predictive_transformer
from veldra_duckdb.reasoners.predictive.predictive_data import (
    get_df,
    get_edges_query,
    get_gnn_pk_column,
    prepare_gnn_data,
    resolve_concept_name,
)
from veldra_duckdb.reasoners.predictive.predictive_transformer import PropertyTransformer
from veldra_duckdb.types import Boolean, Float, Integer, String


def _graph(model, node, edge, directed=False, weighted=False):
    return SimpleNamespace(model=model, directed=directed, weighted=weighted, _node_concept=node, _edge_concept=edge,
                           _edge_src_relationship=edge.src, _edge_dst_relationship=edge.dst,
                           _edge_weight_relationship=edge.weight if weighted else None)


def _estimator(model, graph, transformer=None, train=None):
    return SimpleNamespace(model=model, graph=graph, property_transformer=transformer or PropertyTransformer(),
                           train_rel=train, val_rel=None, node_to_idx={}, idx_to_node={}, id_to_concept={},
                           features_dict={}, edge_index_dict={})


@pytest.fixture
def social():
    """People 1..4 (integer ids) on a graph whose default Node ids are their texts "1".."3"."""
    model = Model("social")
    node = model.Concept("Node", identify_by={"id": String})
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Property(f"{edge} from {node:src}")
    edge.dst = model.Property(f"{edge} to {node:dst}")
    edge.weight = model.Property(f"{edge} has {Float:weight}")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Float:age}")
    person.active = model.Property(f"{person} has {Boolean:active}")
    person.score = model.Property(f"{person} has {Float:score}", column_name="score_col")
    person.follows = model.Relationship(f"{person} follows {person:follows}")
    con = model.con
    con.execute("INSERT INTO node VALUES ('1'), ('2'), ('3'), ('9')")
    con.execute("INSERT INTO edge VALUES (1, '1', '2', 0.5), (2, '2', '3', 2.0), (3, '3', '9', 1.0)")
    con.execute("INSERT INTO person VALUES (1, 10, true, 1.5), (2, 20, false, 2.5), (3, 60, NULL, 1.5), "
                "(4, 30, true, NULL)")
    con.execute("INSERT INTO rel_person_follows_person VALUES (1, 2), (4, 1)")
    return SimpleNamespace(model=model, node=node, edge=edge, person=person)


def test_integer_and_text_ids_share_one_index_and_graph_edges_go_both_ways(social):
    transformer = PropertyTransformer(continuous=[social.person.age])
    train = social.model.select(social.person.id, social.person.age).where(social.person.age < 25)
    gnn = _estimator(social.model, _graph(social.model, social.node, social.edge), transformer, train)
    prepare_gnn_data(gnn)
    assert list(gnn.node_to_idx) == ["Person"]  # "Node" is dropped: the training relation is about Person
    index = gnn.node_to_idx["Person"]
    assert {i: (index[node_id], index[str(node_id)]) for i, node_id in gnn.idx_to_node["Person"].items()} == {
        i: (i, i) for i in range(4)}
    assert gnn.id_to_concept[3] == gnn.id_to_concept["3"] == "Person"
    position = {node_id: i for i, node_id in gnn.idx_to_node["Person"].items()}

    def pairs(*links):
        return sorted((position[a], position[b]) for a, b in links)

    # Node ids "1".."3" are typed through the person index; "9" belongs to no loaded concept and is dropped.
    assert sorted(gnn.edge_index_dict[("Person", "to", "Person")]) == pairs((1, 2), (2, 1), (2, 3), (3, 2))
    assert gnn.edge_index_dict[("Person", "follows", "Person")] == pairs((1, 2), (4, 1))
    ages = gnn.features_dict["Person"][:, 0]
    by_id = {gnn.idx_to_node["Person"][i]: ages[i] for i in range(4)}
    # Fitted on the training rows (ages 10 and 20) only, then applied to everyone.
    assert by_id == pytest.approx({1: -1.0, 2: 1.0, 3: 9.0, 4: 3.0})


def test_a_second_preparation_describes_the_database_as_it_is_now(social):
    graph = _graph(social.model, social.node, social.edge, directed=True)
    transformer = PropertyTransformer(continuous=[social.person.age])
    gnn = _estimator(social.model, graph, transformer)
    maps = [getattr(gnn, field) for field in ("node_to_idx", "idx_to_node", "id_to_concept", "features_dict",
                                              "edge_index_dict")]
    prepare_gnn_data(gnn)
    first = {key: list(pairs) for key, pairs in gnn.edge_index_dict.items()}
    prepare_gnn_data(gnn)
    assert gnn.edge_index_dict == first and all(m is getattr(gnn, f) for m, f in zip(maps, (
        "node_to_idx", "idx_to_node", "id_to_concept", "features_dict", "edge_index_dict")))
    social.model.con.execute("DELETE FROM rel_person_follows_person WHERE source_id = 4")
    social.model.con.execute("DELETE FROM person WHERE id = 4")
    prepare_gnn_data(gnn)
    assert 4 not in gnn.id_to_concept and len(gnn.idx_to_node["Person"]) == 3
    assert [gnn.idx_to_node["Person"][i] for pair in gnn.edge_index_dict[("Person", "follows", "Person")]
            for i in pair] == [1, 2]
    assert len(gnn.edge_index_dict[("Person", "to", "Person")]) == 2


def test_a_relationship_under_two_keys_is_read_once(social):
    social.person.properties["also_follows"] = social.person.properties["follows"]
    gnn = _estimator(social.model, _graph(social.model, social.person, social.edge))
    prepare_gnn_data(gnn)
    assert len(gnn.edge_index_dict[("Person", "follows", "Person")]) == 2


@pytest.mark.parametrize("arrow", [True, False])
def test_category_values_read_as_the_database_text_on_both_paths(social, monkeypatch, arrow):
    if not arrow:
        monkeypatch.setattr(predictive_data, "pa", None)
        monkeypatch.setattr(predictive_transformer, "pa", None)
    person = social.person
    transformer = PropertyTransformer(category=[person.active, person.score], continuous=[person.age])
    gnn = _estimator(social.model, _graph(social.model, person, social.edge), transformer)
    prepare_gnn_data(gnn)
    assert transformer.category_maps == {("Person", "active"): {"false": 0, "missing": 1, "true": 2},
                                         ("Person", "score"): {"1.5": 0, "2.5": 1, "missing": 2}}
    assert gnn.idx_to_node["Person"] == {0: 1, 1: 2, 2: 3, 3: 4}
    assert all(type(node_id) is int for node_id in gnn.idx_to_node["Person"].values())
    np.testing.assert_allclose(gnn.features_dict["Person"], [
        [2, (10 - 30) / np.std([10, 20, 60, 30]), 0], [0, (20 - 30) / np.std([10, 20, 60, 30]), 1],
        [1, 30 / np.std([10, 20, 60, 30]), 0], [2, 0, 2]])


def test_composite_node_key_is_refused(social):
    pair = social.model.Concept("Pair", identify_by={"region": String, "day": Integer})
    with pytest.raises(ValueError, match=r"^Pair has a composite primary key \(\['region', 'day'\]\) -- the "
                                         r"GNN/predictive reasoner only supports a single-column primary key"):
        prepare_gnn_data(_estimator(social.model, _graph(social.model, pair, social.edge)))
    assert get_gnn_pk_column(social.model.Concept("Keyed", identify_by={"customer_id": Integer})) == "customer_id"
    assert get_gnn_pk_column(SimpleNamespace()) == "id"


def test_edge_query_rows(social):
    directed = _graph(social.model, social.node, social.edge, directed=True, weighted=True)
    rows = social.model.con.execute(get_edges_query(directed)).fetchall()
    assert sorted(rows) == [("1", "Node", "2", "Node", 0.5), ("2", "Node", "3", "Node", 2.0),
                            ("3", "Node", "9", "Node", 1.0)]
    undirected = get_edges_query(_graph(social.model, social.node, social.edge), True)
    base = get_edges_query(_graph(social.model, social.node, social.edge))
    pad = "\n" + " " * 12
    assert undirected == (f"{pad}SELECT src, src_type, dst, dst_type, weight FROM ({base}){pad}UNION ALL{pad}SELECT "
                          f"dst, dst_type, src, src_type, weight FROM ({base})\n        ")
    both = social.model.con.execute(undirected).fetchall()
    assert sorted(both) == sorted([(a, "Node", b, "Node", 1.0) for a, b in (("1", "2"), ("2", "3"), ("3", "9"))]
                                  + [(b, "Node", a, "Node", 1.0) for a, b in (("1", "2"), ("2", "3"), ("3", "9"))])


def test_edges_between_two_concepts_are_typed_by_their_ends(social):
    model = social.model
    company = model.Concept("Company", identify_by={"id": Integer})
    job = model.Concept("Job", identify_by={"id": Integer})
    job.worker = model.Property(f"{job} done by {social.person:worker}")
    job.employer = model.Property(f"{job} for {company:employer}")
    model.con.execute("INSERT INTO company VALUES (7)")
    model.con.execute("INSERT INTO job VALUES (1, 2, 7), (2, 3, 7)")
    job.hours = model.Property(f"{job} takes {Float:hours}")
    model.con.execute("UPDATE job SET hours = id * 4")
    graph = SimpleNamespace(model=model, directed=True, weighted=True, _node_concept=social.node, _edge_concept=job,
                            _edge_src_relationship=job.worker, _edge_dst_relationship=job.employer,
                            _edge_weight_relationship=job.hours)
    assert sorted(model.con.execute(get_edges_query(graph)).fetchall()) == [
        (2, "Person", 7, "Company", 4.0), (3, "Person", 7, "Company", 8.0)]
    gnn = _estimator(model, graph)
    prepare_gnn_data(gnn)
    person_index = gnn.node_to_idx["Person"]
    assert gnn.edge_index_dict[("Person", "to", "Company")] == [(person_index[2], 0), (person_index[3], 0)]
    assert gnn.features_dict["Company"].tolist() == [[0.0]]


def test_relation_frames_by_position(social):
    person = social.person
    gnn = SimpleNamespace(model=social.model)
    assert sorted(get_df(gnn, person).iloc[:, 0]) == [1, 2, 3, 4]
    assert list(get_df(gnn, person.ref()).columns) == ["id", "age", "active", "score_col"]
    by_reference = get_df(gnn, person.age)
    assert by_reference.values.tolist() == get_df(gnn, person.properties["age"]).values.tolist()
    assert sorted(map(tuple, by_reference.values.tolist())) == [(1, 10.0), (2, 20.0), (3, 60.0), (4, 30.0)]
    assert sorted(map(tuple, get_df(gnn, person.follows).values.tolist())) == [(1, 2), (4, 1)]
    assert get_df(gnn, None).shape == (0, 0) and get_df(gnn, 3).shape == (0, 0)
    person.nick = social.model.Relationship(f"{person} is called {String:nick}")
    social.model.con.execute("INSERT INTO " + person.properties["nick"].table_name + " VALUES (1, 'al'), (1, 'bo')")
    nicknames = get_df(gnn, person.nick)
    assert nicknames.values.tolist() == [[1, "al"], [1, "bo"]] and nicknames.columns[0] == "source_id"
    query = social.model.select(person.id, person.age)
    assert get_df(gnn, query).equals(query.to_df())


@pytest.mark.parametrize(("relation", "name"), [
    (lambda s: None, None), (lambda s: s.person, "Person"), (lambda s: s.person.ref(), "Person"),
    (lambda s: s.person.age, "Person"), (lambda s: s.edge.properties["src"], "Edge"),
    (lambda s: s.model.select(s.person.id), "Person"), (lambda s: s.model.select(), None),
    (lambda s: s.model.select(s.person.id.alias("who"), s.person.age), None),
])
def test_concept_name_behind_a_relation(social, relation, name):
    assert resolve_concept_name(relation(social)) == name


def test_a_relationship_that_cannot_be_read_is_passed_over_quietly_and_keeps_the_other_edges(social, monkeypatch,
                                                                                                capsys):
    original = social.model.select

    def select(*projections):
        query = original(*projections)
        if len(projections) == 2 and getattr(projections[0], "_name", None) == "id":
            raise RuntimeError("boom")
        return query

    monkeypatch.setattr(social.model, "select", select)
    gnn = _estimator(social.model, _graph(social.model, social.person, social.edge, directed=True))
    prepare_gnn_data(gnn)
    assert "follows" not in capsys.readouterr().out  # the fit was not asked to use it: nothing is said of it
    assert list(gnn.edge_index_dict) == [("Person", "to", "Person")]
    assert gnn.features_dict["Person"].shape == (4, 1)


def test_a_subtype_node_reads_the_members_it_inherits_in_its_parents_row():
    """Members of a subtype that takes its parent's identity: their ages are read in the parent's row, their level in
    their own; each feature is the standardised column DuckDB reads for them."""
    model = Model("vips")
    person = model.Concept("Person", identify_by={"id": Integer})
    person.age = model.Property(f"{person} has {Float:age}")
    vip = model.Concept("Vip", extends=[person])
    vip.level = model.Property(f"{vip} has {Float:level}")
    edge = model.Concept("Edge", identify_by={"id": Integer})
    edge.src = model.Property(f"{edge} from {vip:src}")
    edge.dst = model.Property(f"{edge} to {vip:dst}")
    model.con.execute("INSERT INTO person VALUES (1, 10), (2, 25), (3, 31), (4, 70)")
    model.define(vip.new(id=1, level=1.0), vip.new(id=2, level=5.0), vip.new(id=4, level=2.0, age=71))
    model.con.execute("INSERT INTO edge VALUES (1, 1, 2), (2, 2, 4)")
    gnn = _estimator(model, _graph(model, vip, SimpleNamespace(src=edge.src, dst=edge.dst, weight=None)),
                     PropertyTransformer(continuous=[vip.age, vip.level]))
    gnn.graph._edge_concept = edge
    prepare_gnn_data(gnn)
    stored = np.array(model.con.execute("SELECT p.age, v.level FROM vip v JOIN person p ON p.id = v.id ORDER BY v.id")
                      .fetchall(), dtype=float)
    assert [gnn.idx_to_node["Vip"][i] for i in range(3)] == [1, 2, 4]
    np.testing.assert_allclose(gnn.features_dict["Vip"], (stored - stored.mean(axis=0)) / stored.std(axis=0))
