"""An UPDATE that changes the key of link rows rules derived: the record of those rows moves with them, so a moved
derived link stays the rules' (removed at the next evaluation, and derived again where the rules derive it), while
a link the user wrote moves as the user's. Random small graphs, random user links and random key changes by every
road of the model's connection (one link, all links of a node, a swap of both ends, several parameter sets at once,
a cursor, `sql(...)`), with views on and off; after every write the table is checked against a closure computed here
from the edges and the user's links alone.
"""

import contextlib
import random

import duckdb
import pytest

from veldra_duckdb import where
from veldra_duckdb.types import Integer

NODES = list(range(6))
LINKS = "SELECT DISTINCT source_id, target_id FROM rel_n_links_n"


def _build(model, bridged, edges):
    model.enable_fivm_bridge = bridged
    n = model.Concept("N", identify_by={"id": Integer})
    e = model.Concept("E", identify_by={"eid": Integer})
    e.s = model.Property(f"{e} from {Integer:s}")
    e.d = model.Property(f"{e} to {Integer:d}")
    n.links = model.Relationship(f"{n} links to {n:nxt}")
    model.define(*[n.new(id=i) for i in NODES])
    model.define(*[e.new(eid=i, s=s, d=d) for i, (s, d) in enumerate(sorted(edges))])
    a, b, c, x = n.ref(), n.ref(), n.ref(), e.ref()
    where(x.s == a.id, x.d == b.id).define(n.links(a, b))
    where(n.links(a, b), n.links(b, c)).define(n.links(a, c))
    return n


def _closure(pairs):
    """Every link of the transitive closure of ``pairs``."""
    closed = set(pairs)
    while True:
        step = {(a, d) for a, b in closed for c, d in closed if b == c} - closed
        if len(step) == 0:
            return closed
        closed |= step


def _links(model):
    return sorted(model.con.execute(LINKS).fetchall())


def _moved(rows, where_row, new_key):
    """The rows of ``rows`` an UPDATE moves (those ``where_row`` selects) with their new keys."""
    return {row: new_key(row) for row in sorted(rows) if where_row(row)}


def _random_update(rng):
    """(statement, parameter sets, which rows it selects, each selected row's new key)."""
    s, t, u = rng.sample(NODES, 3)
    shape = rng.choice(["one", "all_from", "swap", "many"])
    if shape == "one":
        return ("UPDATE rel_n_links_n SET target_id = ? WHERE source_id = ? AND target_id = ?", [[u, s, t]],
                [(lambda row, s=s, t=t: row == (s, t), lambda row, u=u: (row[0], u))])
    if shape == "all_from":
        return ("UPDATE rel_n_links_n SET source_id = ? WHERE source_id = ?", [[u, s]],
                [(lambda row, s=s: row[0] == s, lambda row, u=u: (u, row[1]))])
    if shape == "swap":
        return ("UPDATE rel_n_links_n SET source_id = target_id, target_id = source_id WHERE source_id = ? AND "
                "target_id = ?", [[s, t]], [(lambda row, s=s, t=t: row == (s, t), lambda row: (row[1], row[0]))])
    v = rng.choice([x for x in NODES if x not in (s, t)])
    return ("UPDATE rel_n_links_n SET target_id = ? WHERE source_id = ? AND target_id = ?", [[u, s, t], [t, v, u]],
            [(lambda row, s=s, t=t: row == (s, t), lambda row, u=u: (row[0], u)),
             (lambda row, v=v, u=u: row == (v, u), lambda row, t=t: (row[0], t))])


def _run(model, road, statement, params):
    if road == "executemany":
        model.con.executemany(statement, [params])
    elif road == "cursor":
        model.con.cursor().execute(statement, params)
    elif road == "sql":
        model.con.sql(statement, params=params)
    else:
        model.con.execute(statement, params)


def _collides(held, moves):
    """Whether the rows ``held`` would hold one link twice once ``moves`` ran (the table keys its links)."""
    landed = [new for new in moves.values()] + [row for row in held if row not in moves]
    return len(landed) != len(set(landed))


@pytest.mark.parametrize("bridged", [False, True], ids=["views off", "views on"])
@pytest.mark.parametrize("seed", range(8))
def test_moved_derived_links_stay_the_rules_and_moved_user_links_the_users(model, bridged, seed):
    rng = random.Random(seed)
    edges = {tuple(rng.sample(NODES, 2)) for _ in range(4)}
    user = {tuple(rng.sample(NODES, 2)) for _ in range(2)}
    _build(model, bridged, edges)
    model.con.executemany("INSERT INTO rel_n_links_n VALUES (?, ?)", [list(p) for p in sorted(user)])
    assert _links(model) == sorted(user | _closure(edges | user))
    for step in range(8):
        statement, param_sets, selections = _random_update(rng)
        road = rng.choice(["execute", "cursor", "sql", "executemany"])
        stated = [user]  # the user's links after each parameter set that runs; a collision stops the runs
        for where_row, new_key in selections:
            held = stated[-1] | _closure(edges | stated[-1])
            moves = _moved(held, where_row, new_key)
            if _collides(held, moves):
                break
            stated.append((stated[-1] - set(moves)) | {new_key(row) for row in moves if row in stated[-1]})
        collides = len(stated) <= len(selections)
        if road == "executemany":
            with pytest.raises(duckdb.ConstraintException) if collides else contextlib.nullcontext():
                model.con.executemany(statement, param_sets)  # each parameter set runs on what the one before left
        else:
            for at, params in enumerate(param_sets[:len(stated)]):
                with pytest.raises(duckdb.ConstraintException) if at == len(stated) - 1 else contextlib.nullcontext():
                    _run(model, road, statement, params)
                if at < len(stated) - 1:
                    assert _links(model) == sorted(stated[at + 1] | _closure(edges | stated[at + 1]))
        user = stated[-1]
        assert _links(model) == sorted(user | _closure(edges | user)), (step, road, statement, param_sets)


@pytest.mark.parametrize("via", ["execute", "cursor"])
def test_a_moved_derived_link_goes_and_the_rules_derive_it_again(model, via):
    _build(model, False, {(0, 1)})
    connection = model.con if via == "execute" else model.con.cursor()
    connection.execute("UPDATE rel_n_links_n SET target_id = 2 WHERE source_id = 0 AND target_id = 1")
    assert _links(model) == [(0, 1)]
    assert model.con.execute("SELECT * FROM vesk_rule_derived_rel_n_links_n").fetchall() == [(0, 1)]


def test_a_derived_link_moved_onto_a_users_link_leaves_the_users_link(model):
    """In a link table made without a key (by another program) the two rows are one link, the user's."""
    model.con.execute("CREATE TABLE rel_n_links_n (source_id BIGINT, target_id BIGINT)")
    n = _build(model, False, {(0, 1)})
    model.define(n.links(n.lookup(id=0), n.lookup(id=2)))
    model.con.execute("UPDATE rel_n_links_n SET target_id = 2 WHERE source_id = 0 AND target_id = 1")
    assert _links(model) == [(0, 1), (0, 2)]
    model.remove_rule(model.datalog_rules[1])
    model.remove_rule(model.datalog_rules[0])
    assert _links(model) == [(0, 2)]


def test_a_script_moving_derived_links_is_followed_statement_by_statement(model):
    _build(model, False, {(0, 1), (3, 4)})
    model.con.execute("UPDATE rel_n_links_n SET target_id = 2 WHERE source_id = 0 AND target_id = 1; "
                      "UPDATE rel_n_links_n SET source_id = 5 WHERE source_id = 3")
    assert _links(model) == [(0, 1), (3, 4)]
    with pytest.raises(duckdb.Error, match="several statements in one text"):
        model.con.sql("UPDATE rel_n_links_n SET target_id = 2 WHERE source_id = 0; SELECT 1")
    assert _links(model) == [(0, 1), (3, 4)]


def test_a_merge_moving_a_derived_link_is_refused(model):
    _build(model, False, {(0, 1)})
    with pytest.raises(duckdb.Error, match="MERGE may change the key of rows of 'rel_n_links_n'"):
        model.con.execute("MERGE INTO rel_n_links_n AS t USING (SELECT 0 AS s) AS m ON t.source_id = m.s "
                          "WHEN MATCHED THEN UPDATE SET target_id = 3")
    assert _links(model) == [(0, 1)]
