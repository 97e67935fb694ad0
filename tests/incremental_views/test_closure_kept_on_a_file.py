"""A reachability rule kept as a view over a database file: its first build, the writes that follow it (plain SQL of
one row and of sets, executemany, the library's defines, links written twice), and after the file is reopened by
another model, rule evaluation first and then the view's first build over a join table that holds pairs written
before the last writes. After each step the relation, and the engine's view, equal the closure networkx computes
from the links on the file."""

import random

import networkx as nx
import pytest

from veldra_duckdb import JoinTable
from veldra_duckdb.model import Model
from veldra_duckdb.types import Integer

from view_support import view_rows

NODES = range(1, 8)  # links may also name 8, which is no node: such a link joins nothing
VIEW = "__fivm__below"


def _closure(links):
    graph = nx.DiGraph()
    graph.add_nodes_from(NODES)
    graph.add_edges_from((s, t) for s, t in links if s in NODES and t in NODES)
    pairs = {(s, t) for s in graph for t in nx.descendants(graph, s)}
    return sorted(pairs | {(s, s) for s in graph if any(nx.has_path(graph, t, s) for t in graph.successors(s))})


def _open(path, fresh):
    model = Model(db_path=str(path))
    model.enable_fivm_bridge = True
    part = model.Concept("Part", identify_by={"pid": Integer})
    part.uses = model.Relationship(f"{part} uses {part:child}", mapped_to=JoinTable("uses", "src", "dst"))
    part.below = model.Relationship(f"{part} has below {part:sub}", mapped_to=JoinTable("below", "s", "t"))
    if fresh:
        model.con.execute("INSERT INTO part SELECT unnest(?)", [list(NODES)])
    return model, part


def _declare_rules(model, part):
    a, b, c = part.ref(), part.ref(), part.ref()
    model.where(part.uses(a, b)).define(part.below(a, b))
    model.where(part.below(a, b), part.uses(b, c)).define(part.below(a, c))


def _links(model):
    return sorted(model.con.execute("SELECT src, dst FROM uses").fetchall())


def _some_links(rng, count):
    return sorted({(rng.randint(1, 8), rng.randint(1, 8)) for _ in range(count)})


def _write(rng, model, part):
    """One random write to the links; the text of what it did."""
    con = model.con
    links = _links(model)
    kind = rng.choice(["insert", "insert set", "delete", "delete set", "executemany", "define", "define set"])
    if len(links) == 0 and kind in ("delete", "delete set", "executemany"):
        kind = "insert set"
    if kind == "insert":
        s, t = rng.randint(1, 8), rng.randint(1, 8)
        con.execute("INSERT OR IGNORE INTO uses VALUES (?, ?)", [s, t])  # a link written twice stays one link
        return f"insert {s}->{t}"
    if kind == "insert set":
        fresh = _some_links(rng, 4)
        con.execute("INSERT OR IGNORE INTO uses VALUES " + ", ".join(f"({s}, {t})" for s, t in fresh))
        return f"insert {fresh}"
    if kind == "delete":
        s, t = rng.choice(links)
        con.execute("DELETE FROM uses WHERE src = ? AND dst = ?", [s, t])
        return f"delete {s}->{t}"
    if kind == "delete set":
        source = rng.choice(links)[0]
        con.execute("DELETE FROM uses WHERE src = ? OR dst = ?", [source, source])
        return f"delete around {source}"
    if kind == "executemany":
        gone = rng.sample(links, min(2, len(links)))
        con.executemany("DELETE FROM uses WHERE src = ? AND dst = ?", [list(pair) for pair in gone])
        return f"executemany delete {gone}"
    between_nodes = [(s, t) for s, t in links if s in NODES and t in NODES]
    pairs = [(s, t) for s, t in _some_links(rng, 1 if kind == "define" else 3) if s in NODES and t in NODES]
    pairs += rng.sample(between_nodes, min(1, len(between_nodes)))  # a link that is there already
    if len(pairs) == 0:
        return "no define"
    model.where().define(part.uses(part.lookup(pid=[s for s, _ in pairs]), part.lookup(pid=[t for _, t in pairs])))
    return f"{kind} {pairs}"


def _check(model, done):
    expected = _closure(_links(model))
    assert sorted(model.con.execute("SELECT s, t FROM below").fetchall()) == expected, done
    if model.enable_fivm_bridge:
        assert VIEW in model._fivm_bridge_registered, done
        assert view_rows(model.con, VIEW) == expected, done


@pytest.mark.parametrize("seed", range(5))
def test_a_closure_kept_on_a_file_follows_writes_and_is_built_again_when_reopened(tmp_path, seed):
    rng = random.Random(seed)
    path = tmp_path / "parts.db"
    model, part = _open(path, fresh=True)
    try:
        first = _some_links(rng, rng.randint(3, 14)) + [(1, 1)]  # a self-loop, and cycles as they come
        model.con.execute("INSERT OR IGNORE INTO uses VALUES " + ", ".join(f"({s}, {t})" for s, t in first))
        _declare_rules(model, part)
        done = ["first build"]
        for _ in range(8):
            _check(model, done)
            done.append(_write(rng, model, part))
        _check(model, done)
    finally:
        model.con.close()
    reopened, part = _open(path, fresh=False)
    try:
        # Rule evaluation writes the pairs first; the view's first build then finds them in its table, some of them
        # out of date after the writes that follow.
        reopened.enable_fivm_bridge = False
        _declare_rules(reopened, part)
        done.append("reopened, views off")
        _check(reopened, done)
        done.append(_write(rng, reopened, part))
        reopened.con.execute("INSERT OR IGNORE INTO uses VALUES (7, 1), (1, 2), (2, 7)")
        _check(reopened, done)
        # Rules settle before each statement: the pairs of 2 are out of date when the views come on.
        reopened.con.execute("DELETE FROM uses WHERE src = 2")
        reopened.enable_fivm_bridge = True
        done.append("views on")
        for _ in range(6):
            _check(reopened, done)
            done.append(_write(rng, reopened, part))
        _check(reopened, done)
    finally:
        reopened.con.close()
