"""`con.begin()`, `con.commit()` and `con.rollback()` mean BEGIN, COMMIT and ROLLBACK: a define held before the
transaction opens is written outside it, one made inside it goes with a rollback, and the rules follow."""

import pandas as pd
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.types import Integer


def _begin(con, road):
    con.begin() if road == "call" else con.execute("BEGIN")


def _end(con, road, how):
    if road == "call":
        getattr(con, how)()
    else:
        con.execute(how.upper())


@pytest.fixture
def nodes(model):
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:far}", mapped_to=JoinTable("reach", "src", "dst"))
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(node.links(a, b)).define(node.reach(a, b))
    model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    model.define(*[node.new(nid=k) for k in range(1, 5)])
    model.con.execute("INSERT INTO edge VALUES (1, 2)")
    model.con.execute("SELECT count(*) FROM reach").fetchall()
    return node


def _define(model, node, form):
    if form == "lookup":
        model.define(node.lookup(nid=2).links(node.lookup(nid=3)))
    else:
        rows = model.data(pd.DataFrame({"s": [2], "d": [3]}))
        model.define(node.links(node.lookup(nid=rows.s), node.lookup(nid=rows.d)))


def _tables(model):
    con = model.con
    return (sorted(con.execute("SELECT src, dst FROM edge").fetchall()),
            sorted(con.execute("SELECT src, dst FROM reach").fetchall()))


WITH_23 = ([(1, 2), (2, 3)], [(1, 2), (1, 3), (2, 3)])
WITHOUT = ([(1, 2)], [(1, 2)])


@pytest.mark.parametrize("form", ["lookup", "frame"])
@pytest.mark.parametrize("begin", ["call", "sql"])
@pytest.mark.parametrize("end", ["call", "sql"])
@pytest.mark.parametrize(("defined", "how", "want"), [
    ("before", "rollback", WITH_23),
    ("before", "commit", WITH_23),
    ("inside", "rollback", WITHOUT),
    ("inside", "commit", WITH_23),
])
def test_a_define_belongs_to_the_side_of_the_transaction_it_was_made_on(model, nodes, form, begin, end, defined,
                                                                         how, want):
    if defined == "before":
        _define(model, nodes, form)
    _begin(model.con, begin)
    if defined == "inside":
        _define(model, nodes, form)
    _end(model.con, end, how)
    assert _tables(model) == want


def test_commit_outside_any_transaction_does_nothing_and_rollback_is_refused(model, nodes):
    model.con.commit()
    with pytest.raises(Exception, match="no transaction is active"):
        model.con.rollback()
    assert _tables(model) == WITHOUT
