"""Rows and values rules wrote into a file are taken back by the next process that no longer states those rules.

The first process states a closure (`reach`) and a value rule (`dist`) over links, the second opens the file with
or without them; the file is then read by plain SQL and compared with a fresh evaluation written here.
"""

import duckdb
import pytest

from reliability_helpers import run_child

_DECLARE = """
from veldra_duckdb import Model
from veldra_duckdb.types import Float, Integer

model = Model("graph", db_path=sys.argv[1])
node = model.Concept("Node", identify_by={"id": Integer})
node.link = model.Relationship(f"{node} links to {node:dst}")
node.reach = model.Relationship(f"{node} reaches {node:far}")
node.dist = model.Property(f"{node} has {Float:dist}")
node.deg = model.Property(f"{node} has {Integer:deg}")
a, b, c = node.ref(), node.ref(), node.ref()
"""

_RULES = {
    "reach": "model.where(a.link(b)).define(a.reach(b))\nmodel.where(a.reach(b), b.link(c)).define(a.reach(c))\n",
    "dist": "model.where(a.link(b)).define(a.dist(1.5))\n",
    "deg": "model.where(a.link(b)).define(a.deg(1))\n",
}

_FIRST = _DECLARE + """
model.define(*[node.new(id=i) for i in range(1, 6)])
model.define(node.reach(node.lookup(id=5), node.lookup(id=1)))  # the user's own row, before any rule
""" + _RULES["reach"] + _RULES["dist"] + """
model.define(*[node.link(node.lookup(id=s), node.lookup(id=d)) for s, d in [(1, 2), (2, 3), (3, 4)]])
model.select(node.id).to_df()
"""

# Facts the user states after the rules derived some of them: the user's, whatever the rules do later.
_LATE_FACTS = """
model.define(node.reach(node.lookup(id=1), node.lookup(id=2)), node.reach(node.lookup(id=4), node.lookup(id=2)))
model.define(node.lookup(id=1).dist(1.5), node.lookup(id=5).dist(2.5))
model.con.execute("INSERT INTO rel_node_reach_node VALUES (2, 3)")
model.select(node.id).to_df()
"""
_LATE = {"reach": {(1, 2), (4, 2), (2, 3)}, "dist": {1: 1.5, 5: 2.5}}


def _file(path, sql):
    with duckdb.connect(str(path), read_only=True) as con:
        return sorted(con.execute(sql).fetchall())


def links_from(links):
    return {s for s, _ in links}


def _closure(links, given):
    """reach(a, b) from link(a, b), and reach(a, c) from reach(a, b) and link(b, c); ``given`` rows are facts."""
    reach = set(links) | set(given)
    while True:
        more = {(s, d2) for s, d in reach for s2, d2 in links if d == s2} - reach
        if not more:
            return reach
        reach |= more


@pytest.mark.parametrize("late", [False, True])
@pytest.mark.parametrize("stated, change", [
    ((), "DELETE FROM rel_node_link_node"),
    (("deg",), "DELETE FROM rel_node_link_node"),
    (("deg",), ""),
    (("reach", "dist"), "DELETE FROM rel_node_link_node WHERE source_id = 3"),
    (("reach",), ""),
])
def test_the_next_process_keeps_only_what_its_rules_derive(tmp_path, stated, change, late):
    path = tmp_path / "graph.duckdb"
    first = run_child(_FIRST + (_LATE_FACTS if late else "") + "model.con.close()\n", path)
    assert first.returncode == 0, first.stderr[-3000:]
    second = _DECLARE + "".join(_RULES[name] for name in stated)
    if change:
        second += f"model.con.execute({change!r})\n"
    second += "model.select(node.id).to_df()\nmodel.con.close()\n"
    done = run_child(second, path)
    assert done.returncode == 0, done.stderr[-3000:]

    links = set(_file(path, "SELECT source_id, target_id FROM rel_node_link_node"))
    given = {(5, 1)} | (_LATE["reach"] if late else set())
    derived = _closure(links, given) if "reach" in stated else set()
    assert set(_file(path, "SELECT source_id, target_id FROM rel_node_reach_node")) == derived | given
    values = {s: 1.5 for s in links_from(links)} if "dist" in stated else {}
    values.update(_LATE["dist"] if late else {})
    assert _file(path, "SELECT id, dist FROM node") == sorted((i, values.get(i)) for i in range(1, 6))
