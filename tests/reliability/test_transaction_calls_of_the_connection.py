"""`con.begin()`, `con.commit()` and `con.rollback()` mean BEGIN, COMMIT and ROLLBACK: a define held before the
transaction opens is written outside it, one made inside it goes with a rollback, and the rules follow. A define
made inside a transaction a failure aborted is refused there, as DuckDB refuses the caller's own writes, and nothing
of it is written after the transaction ends."""

import warnings

import duckdb
import networkx as nx
import pandas as pd
import pytest

from veldra_duckdb import JoinTable, where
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


# -- defines made inside a transaction that a failure aborted --------------------------------------------------------


def _closure(links):
    """The pairs the reach rules derive from `links`: every path of one link or more, by networkx."""
    graph = nx.DiGraph(links)
    return sorted((s, t) for s in graph for t in nx.descendants(graph, s))


def _abort(con):
    with pytest.raises(duckdb.ConversionException):
        con.execute("SELECT CAST('x' AS INTEGER)")


def _answers(model, node):
    """The links and reached pairs queries answer, and the two tables."""
    a, b = node.ref(), node.ref()
    links = sorted(map(tuple, where(node.links(a, b)).select(a.nid, b.nid).to_df().values.tolist()))
    reach = sorted(map(tuple, where(node.reach(a, b)).select(a.nid, b.nid).to_df().values.tolist()))
    return links, reach, _tables(model)


def _link_from_a_frame(model, node):
    rows = model.data(pd.DataFrame({"s": [2], "d": [3]}))  # the frame is given before the transaction aborts
    return lambda: model.define(node.links(node.lookup(nid=rows.s), node.lookup(nid=rows.d)))


# Each makes what its define reads, and gives back the define.
ABORTED_DEFINES = {
    "a looked-up link": lambda model, node: lambda: model.define(node.lookup(nid=2).links(node.lookup(nid=3))),
    "a link from a frame": _link_from_a_frame,
    "an entity": lambda model, node: lambda: model.define(node.new(nid=9)),
    "a fact": lambda model, node: lambda: model.define_facts(node.links(node.lookup(nid=3), node.lookup(nid=4))),
}


@pytest.mark.parametrize("end", ["ROLLBACK", "COMMIT", "rollback()"])
@pytest.mark.parametrize("write", list(ABORTED_DEFINES))
def test_a_define_inside_an_aborted_transaction_is_refused_and_nothing_of_it_is_written(model, nodes, write, end):
    define = ABORTED_DEFINES[write](model, nodes)
    model.con.execute("BEGIN")
    model.con.execute("INSERT INTO edge VALUES (3, 4)")
    _abort(model.con)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # told by the refusal, not by a warning at the end of the transaction
        with pytest.raises(duckdb.TransactionException, match=r"was not written.*aborted.*Roll it back") as refused:
            define()
        assert "Could not convert string 'x'" in str(refused.value)  # the failure that aborted it
        if end == "rollback()":
            model.con.rollback()
        elif end == "COMMIT":
            with pytest.raises(duckdb.TransactionException, match="COMMIT stored nothing"):
                model.con.execute(end)
        else:
            model.con.execute(end)
        links = [(1, 2)]
        assert _answers(model, nodes) == (links, _closure(links), (links, _closure(links)))
        assert model.flush_pending_rules() is None
    assert _tables(model) == (links, _closure(links))
    assert len(getattr(model, "_pending_rules", [])) == 0


HELD_INSIDE = {
    # (define made inside the transaction, what aborts the transaction after it or None)
    "written, then the transaction aborted": (lambda model, node: _define(model, node, "lookup"), _abort),
    "held for a missing entity": (lambda model, node: model.define(node.lookup(nid=2).links(node.lookup(nid=7))),
                                  None),
    "held for a missing entity, then aborted": (
        lambda model, node: model.define(node.lookup(nid=2).links(node.lookup(nid=7))), _abort),
}


@pytest.mark.parametrize("case", list(HELD_INSIDE))
def test_a_define_made_inside_a_rolled_back_transaction_is_never_written_after_it(model, nodes, case):
    define, abort = HELD_INSIDE[case]
    model.con.execute("BEGIN")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a define held for a missing entity is warned of
        define(model, nodes)
        model.con.execute("SELECT count(*) FROM edge").fetchall()
    if abort is not None:
        _abort(model.con)
    model.con.execute("ROLLBACK")
    model.con.execute("INSERT INTO node (nid) VALUES (7)")  # the entity a held define looked up is there now
    assert model.flush_pending_rules() is None
    links = [(1, 2)]
    assert _answers(model, nodes) == (links, _closure(links), (links, _closure(links)))


def test_a_define_held_inside_a_committed_transaction_is_written_once_its_data_are_there(model, nodes):
    model.con.execute("BEGIN")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.define(nodes.lookup(nid=2).links(nodes.lookup(nid=7)))
        model.con.execute("SELECT count(*) FROM edge").fetchall()
    model.con.execute("COMMIT")
    model.con.execute("INSERT INTO node (nid) VALUES (7)")
    assert model.flush_pending_rules() is None
    links = [(1, 2), (2, 7)]
    assert _answers(model, nodes) == (links, _closure(links), (links, _closure(links)))
