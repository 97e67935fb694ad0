"""Rules whose body reads a variable or a path only inside `not_` (or under `|`): the variable is read inside the
negation, as NOT EXISTS, not bound by the rule's rows; a variable bound outside keeps its binding. Each derived
table is checked against DuckDB's SQL over the same tables, on random graphs under random writes.
"""

import random

import pytest

from rules_support import rows
from veldra_duckdb import JoinTable
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.types import Integer

_BIG = "(SELECT 1 FROM edge e JOIN node b ON b.nid = e.dst WHERE e.src = a.nid AND b.big > 3)"
# (the kind's name, its rule, DuckDB's rows of it)
_RULES = {
    "Isolated": (lambda node, kind, a, b: node.model.where(a, not_(node.links(a, b))).define(kind(a)),
                 "SELECT nid FROM node a WHERE NOT EXISTS (SELECT 1 FROM edge e WHERE e.src = a.nid)"),
    "NoBigLink": (lambda node, kind, a, b: node.model.where(a, not_(node.links(a, b), b.big > 3)).define(kind(a)),
                  f"SELECT nid FROM node a WHERE NOT EXISTS {_BIG}"),
    "NoBigPath": (lambda node, kind, a, b: node.model.where(a, not_(a.links.big > 3)).define(kind(a)),
                  f"SELECT nid FROM node a WHERE NOT EXISTS {_BIG}"),
    "BigOrBigLink": (lambda node, kind, a, b: node.model.where(
                         a, (a.big > 3) | (node.links(a, b) & (b.big > 3))).define(kind(a)),
                     f"SELECT nid FROM node a WHERE a.big > 3 OR EXISTS {_BIG}"),
    "SmallTarget": (lambda node, kind, a, b: node.model.where(node.links(a, b), not_(b.big > 3)).define(kind(a)),
                    "SELECT DISTINCT e.src FROM edge e JOIN node b ON b.nid = e.dst WHERE NOT (b.big > 3)"),
}


def _write(model, rng):
    kind = rng.choice(["link", "unlink", "big"])
    if kind == "link":
        model.con.execute("INSERT OR IGNORE INTO edge VALUES (?, ?)", [rng.randint(1, 8), rng.randint(1, 8)])
    elif kind == "unlink":
        model.con.execute("DELETE FROM edge WHERE src = ?", [rng.randint(1, 8)])
    else:
        model.con.execute("UPDATE node SET big = ? WHERE nid = ?", [rng.choice([None, 1, 5]), rng.randint(1, 8)])


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_rules_read_a_variable_of_their_negation_inside_it(model, seed):
    rng = random.Random(seed)
    node = model.Concept("Node", identify_by={"nid": Integer})
    node.big = model.Property(f"{node} has {Integer:big}")
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    kinds = {name: model.Concept(name, extends=[node]) for name in _RULES}
    model.con.executemany("INSERT INTO node (nid, big) VALUES (?, ?)",
                          [(i, rng.choice([None, 1, 2, 5, 9])) for i in range(1, 9)])
    model.con.executemany("INSERT INTO edge VALUES (?, ?)",
                          sorted({(rng.randint(1, 8), rng.randint(1, 8)) for _ in range(9)}))
    for name, (rule, _sql) in _RULES.items():
        rule(node, kinds[name], node.ref(), node.ref())
    for _ in range(6):
        for name, (_rule, sql) in _RULES.items():
            assert rows(model, f"SELECT nid FROM {name.lower()}") == rows(model, sql), name
        _write(model, rng)
