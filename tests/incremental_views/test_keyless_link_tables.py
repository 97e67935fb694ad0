"""A link table another program made without a key, read by rules kept as views: the rules over it are derived by
rule evaluation instead (such a table may hold a link twice, one fact), with one warning saying why and how to get
the view, and the answers are the closure of its distinct links. Once the table has a key the view is kept."""

import warnings

import duckdb
import networkx as nx
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer

LINKS = [(1, 2), (2, 3), (2, 3), (3, 1), (4, 5), (4, 5)]


def _closure(links):
    """Pairs joined by a path of one link or more."""
    graph = nx.DiGraph(list(links))
    on_a_cycle = {(a, a) for a in graph if any(nx.has_path(graph, s, a) for s in graph.successors(a))}
    return {(a, b) for a in graph for b in nx.descendants(graph, a)} | on_a_cycle


def _reach(model, node):
    x, y = node.ref(), node.ref()
    frame = model.where(node.reach(x, y)).select(x.id, y.id).to_df()
    return {(int(a), int(b)) for a, b in frame.itertuples(index=False)}


def test_rules_over_a_keyless_link_table_warn_once_and_answer_from_its_distinct_links():
    raw = duckdb.connect(config={"allow_unsigned_extensions": "true"})
    raw.execute("CREATE TABLE follows (src INTEGER, dst INTEGER)")
    raw.executemany("INSERT INTO follows VALUES (?, ?)", [list(link) for link in LINKS])
    model = Model(connection=raw)
    try:
        model.enable_fivm_bridge = True
        node = model.Concept("Node", identify_by={"id": Integer})
        node.follows = model.Relationship(f"{node} follows {node:dst}", mapped_to=JoinTable("follows", "src", "dst"))
        node.reach = model.Relationship(f"{node} reaches {node:far}")
        model.define(*[node.new(id=k) for k in range(1, 7)])
        a, b, c = node.ref(), node.ref(), node.ref()
        model.where(node.follows(a, b)).define(node.reach(a, b))
        model.where(node.reach(a, b), node.follows(b, c)).define(node.reach(a, c))
        with pytest.warns(RuntimeWarning, match="not kept as an incremental view.*ADD PRIMARY KEY"):
            assert _reach(model, node) == _closure(LINKS)
        links = LINKS + [(5, 6), (5, 6)]
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # told once
            model.con.execute("INSERT INTO follows VALUES (5, 6), (5, 6)")
            assert _reach(model, node) == _closure(links)
            model.con.execute("DELETE FROM follows WHERE src = 2")
            links = [link for link in links if link[0] != 2]
            assert _reach(model, node) == _closure(links)
            assert model.con.execute("SELECT vesk_fivm_views_for_table('follows')").fetchone()[0] == []
        model.con.execute("CREATE TABLE distinct_follows AS SELECT DISTINCT * FROM follows")
        model.con.execute("DELETE FROM follows")
        model.con.execute("ALTER TABLE follows ADD PRIMARY KEY (src, dst)")
        model.con.execute("INSERT INTO follows SELECT * FROM distinct_follows")
        assert _reach(model, node) == _closure(links)
        assert model.con.execute("SELECT vesk_fivm_views_for_table('follows')").fetchone()[0] != []
    finally:
        model.con.close()
