"""A cursor's write committed while the model's connection holds a transaction open: rules settled inside that
transaction read from before the write, so once it ends they take it in (networkx's closure as the oracle)."""

import networkx as nx
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.types import Integer


@pytest.mark.parametrize("views", [False, True], ids=["views-off", "views-on"])
@pytest.mark.parametrize("end", ["COMMIT", "ROLLBACK"])
def test_the_closure_takes_in_a_cursors_write_once_the_transaction_ends(model, views, end):
    model.enable_fivm_bridge = views
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:far}", mapped_to=JoinTable("reach", "src", "dst"))
    model.define(*[node.new(nid=k) for k in range(1, 6)])
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    con = model.con
    con.execute("INSERT INTO edge VALUES (1, 2)")
    con.execute("SELECT * FROM reach").fetchall()
    con.execute("BEGIN")
    con.execute("INSERT INTO edge VALUES (2, 3)")
    cursor = con.cursor()
    cursor.execute("INSERT INTO edge VALUES (5, 1)")
    cursor.close()
    con.execute("SELECT * FROM reach").fetchall()
    con.execute(end)
    graph = nx.DiGraph(con.execute("SELECT src, dst FROM edge").fetchall())
    want = sorted((u, v) for u in graph for v in nx.descendants(graph, u))
    assert sorted(con.execute("SELECT src, dst FROM reach").fetchall()) == want
