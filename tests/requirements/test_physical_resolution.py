"""Where a procedure statement writes: the physical record of each member shape, and the consequence it names."""

import pytest

from veldra_duckdb import ForeignKey, JoinTable
from veldra_duckdb.compiler.procedural_dml import extract_consequence, resolve_relation_physical
from veldra_duckdb.types import Float, Integer, String


@pytest.fixture
def graph(model):
    node = model.Concept("Node", identify_by={"id": Integer})
    city = model.Concept("City", identify_by={"code": String})
    members = {
        "flag": model.Relationship(f"{node} is in frontier"),
        "int_flag": model.Relationship(f"{node} has {Integer:rank}"),
        "edge": model.Relationship(f"{node} links to {node:dst}"),
        "mapped_edge": model.Relationship(f"{node} feeds {node:sink}", mapped_to=JoinTable("feeds", "src", "dst")),
        "fk_source": model.Relationship(f"{node} lies in {city}", mapped_to=ForeignKey("city_code")),
        "weighted": model.Relationship(f"{node} costs {node:to} {Float}", mapped_to=JoinTable("cost", "a", "b")),
        "dist": model.Property(f"{node} has {Integer:dist}"),
        "parent": model.Property(f"{node} has parent {node:parent}", mapped_to=ForeignKey("parent_id")),
        "weighted_prop": model.Property(
            f"{node} reaches {node:goal} at {Float:hops}", mapped_to=JoinTable("reach", "s", "t")
        ),
    }
    return node, city, members


@pytest.mark.parametrize(
    ("member", "expected"),
    [
        ("flag", {"kind": "flag_column", "table": "node", "pk_col": "id", "value_col": "is_in_frontier",
                  "is_boolean": True}),
        ("edge", {"kind": "join_table", "table": "rel_node_dst_node", "src_col": "source_id",
                  "tgt_col": "target_id"}),
        ("mapped_edge", {"kind": "join_table", "table": "feeds", "src_col": "src", "tgt_col": "dst"}),
        ("weighted", {"kind": "weighted_join_table", "table": "cost", "src_col": "a", "tgt_col": "b",
                      "value_col": "value"}),
        ("dist", {"kind": "scalar_column", "table": "node", "pk_col": "id", "value_col": "dist"}),
        ("parent", {"kind": "fk_column", "table": "node", "pk_col": "id", "value_col": "parent_id"}),
        ("weighted_prop", {"kind": "weighted_join_table", "table": "reach", "src_col": "s", "tgt_col": "t",
                           "value_col": "hops"}),
    ],
)
def test_members_resolve_to_their_storage(graph, model, member, expected):
    record = resolve_relation_physical(graph[2][member], model)
    assert record == expected
    assert list(record)[0] == "kind"


def test_value_bridge_and_foreign_key_holder(graph, model):
    _, _, members = graph
    bridge = resolve_relation_physical(members["int_flag"], model)
    assert bridge["kind"] == "value_join_table"
    assert model.con.execute(f'SELECT count(*) FROM "{bridge["table"]}"').fetchone() == (0,)
    fk = resolve_relation_physical(members["fk_source"], model)
    # Without fk_on_source the key column lies in the target's table.
    assert (fk["kind"], fk["table"], fk["pk_col"], fk["value_col"]) == ("fk_column", "city", "code", "city_code")


@pytest.mark.parametrize(
    ("declare", "message"),
    [
        (lambda m, n: m.Relationship(f"{n} weighs {n:other} {Float}", mapped_to=ForeignKey("w_fk")),
         "Weighted-binary relationship 'other' must be JoinTable-mapped"),
        (lambda m, n: m.Property(f"{n} joins {n:x} and {n:y}"),
         "Ternary (edge-table) Property"),
    ],
    ids=["weighted-without-join-table", "edge-table-property"],
)
def test_unsupported_storage_is_refused(graph, model, declare, message):
    node = graph[0]
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        resolve_relation_physical(declare(model, node), model)


def test_member_reference_is_not_a_relation(graph, model):
    node = graph[0]
    with pytest.raises(ValueError, match="Unsupported relation type for procedural DML: PropertyReference$"):
        resolve_relation_physical(node.dist, model)


def test_consequences_split_into_relation_source_and_value(graph):
    node, _, members = graph
    n, other = node.ref(), node.ref()
    rel, source, value = extract_consequence(members["flag"](n, True))
    assert (rel is members["flag"], source is n, value) == (True, True, True)
    rel, source, value = extract_consequence(members["weighted"](n, other, 2.5))
    assert rel is members["weighted"] and source is n and value[0] is other and value[1] == 2.5
    rel, source, value = extract_consequence(n.dist(7))
    assert rel is members["dist"] and source is n and value == 7


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda ms, n, o: ms["flag"](n), "Unsupported arity 1 for relationship consequence 'is_in_frontier'"),
        (lambda ms, n, o: ms["edge"](n, o, 3), "Unsupported arity 3 for relationship consequence 'dst'"),
        (lambda ms, n, o: n.dist > 3, "Unsupported consequence type for procedural DML: Expression"),
    ],
    ids=["flag-without-value", "three-args-not-weighted", "comparison"],
)
def test_unsupported_consequences_are_refused(graph, make, message):
    node, _, members = graph
    with pytest.raises(ValueError, match=message):
        extract_consequence(make(members, node.ref(), node.ref()))
