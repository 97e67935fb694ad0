"""Membership in a subtype as a condition: `Root(n)` states a membership (it is `Root.new(...)`), so as a filter it
is refused with the forms that test membership, and those forms give the rows DuckDB's own SQL gives."""

import random

import pytest

import veldra_duckdb as vd
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.types import Integer

REFUSAL = (r"where\(\) got Root\(\.\.\.\), which states that an entity is a Root .* Write exists\(r\)\.where\(r == n\) "
           r"with r = Root\.ref\(\) for the entities that are a Root, and not_exists\(r\)\.where\(r == n\) for those "
           r"that are not\.")


@pytest.fixture
def tree(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    root = model.Concept("Root", extends=[node])
    leaf = model.Concept("Leaf", extends=[node])
    rng = random.Random(5)
    keys = list(range(1, 13))
    model.define(*[node.new(nid=k) for k in keys])
    model.define(*[root.new(nid=k) for k in rng.sample(keys, 4)])
    return node, root, leaf


@pytest.mark.parametrize("condition", [
    lambda root, n: root(n),
    lambda root, n: not_(root(n)),
    lambda root, n: not_(root(n)) & (n.nid > 2),
], ids=["member", "negated", "inside a conjunction"])
def test_a_subtype_stated_as_a_condition_is_refused_with_the_membership_tests(model, tree, condition):
    node, root, leaf = tree
    n = node.ref()
    with pytest.raises(ValueError, match=REFUSAL):
        model.where(n, condition(root, n)).select(n.nid)
    with pytest.raises(ValueError, match=REFUSAL):
        model.where(n, condition(root, n)).define(leaf(n))
    assert len(model.datalog_rules) == 0


def _duckdb(model, sql):
    return sorted(row[0] for row in model.con.execute(sql).fetchall())


def test_the_membership_tests_it_names_give_duckdbs_rows_in_queries_and_rules(model, tree):
    node, root, leaf = tree
    n, r = node.ref(), root.ref()
    roots = _duckdb(model, "SELECT nid FROM node WHERE nid IN (SELECT nid FROM root)")
    others = _duckdb(model, "SELECT nid FROM node WHERE nid NOT IN (SELECT nid FROM root)")
    assert sorted(model.where(n, vd.exists(r).where(r == n)).select(n.nid).to_df()["nid"]) == roots
    assert sorted(model.where(n, vd.not_exists(r).where(r == n)).select(n.nid).to_df()["nid"]) == others
    model.where(n, vd.not_exists(r).where(r == n)).define(leaf(n))
    assert _duckdb(model, "SELECT nid FROM leaf") == others


def test_an_entity_given_by_its_identity_is_a_condition_on_that_identity(model, tree):
    """`where(Node.new(nid=k))` is no membership stated of an entity: it compares the identity (its own, or the one a
    subtype inherits) with the value given, the comparison that the query's text shows, and answers as DuckDB's SQL
    does."""
    from veldra_duckdb.compiler.ast_serializer_query import serialize_query
    from veldra_duckdb.query import Query

    node, root, _ = tree
    for concept, table in ((node, "node"), (root, "root")):
        name = concept._concept_name
        for k in (1, 5, 12):
            query = Query(model).where(concept.new(nid=k)).select(concept.ref(name).nid)
            assert f"[11,,,[2,%3D%3D,,[1,nid,{name}][5,,{k}]]]" in serialize_query(query)
            assert sorted(query.to_df()["nid"]) == _duckdb(model, f"SELECT nid FROM {table} WHERE nid = {k}")


def test_an_entity_condition_names_every_identity_field_and_nothing_else(model, tree):
    node, _, _ = tree
    node.size = model.Property(f"{node} has {Integer:size}")
    for fields in ({"size": 3}, {"nid": 1, "size": 3}):
        with pytest.raises(ValueError, match=r"names one Node by its identity \(nid\), every field of it and nothing "
                                             r"else"):
            model.where(node.new(**fields)).select(node.ref("Node").nid)
