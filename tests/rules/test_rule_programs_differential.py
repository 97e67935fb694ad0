"""Random rule programs over random graphs, under random sequences of writes, rule additions and removals: after every
step each derived table equals a fixpoint computed here and what a fresh model, given the same data and rules,
derives.

A program is drawn from closure, same generation, membership under negation of the closure, recursion through a
subtype, entities created from derived membership, minimum / maximum / sum semirings over weighted links (sums
only over acyclic graphs, where they converge), membership read off a member a solve writes, and members computed
by a define without conditions (from a member writes and solves change, and from a derived member), whose stored
column must hold what queries compute. The writes take every
road by which data reaches a table (see road_writes), failing part-way on some, among writes to tables of the same
name elsewhere and columns added to the links' table; and solves write back into the nodes. Run with the
incremental-view bridge on and off.

Beside them, small random programs of `random_programs` (derived relations and subtypes read by recursive rules,
not-exists tests with their subject in either argument) against that module's own stratified fixpoint, with random
INSERT, DELETE and UPDATE statements between evaluations.
"""

import random
import warnings

import pytest

from road_writes import add_column, add_rows, change_column, remove_rows, write_elsewhere
from rules_support import best_paths, rows
from veldra_duckdb import JoinTable
from veldra_duckdb import sum as vsum
from veldra_duckdb.compiler.datalog_fivm_bridge import registered_rules
from veldra_duckdb.compiler.datalog_semiring import SPANNING
from veldra_duckdb.reasoners.prescriptive import Problem
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.std.math import least
from veldra_duckdb.types import Float, Integer

NODES = list(range(1, 8))
CAP_SEED = 100.0


# -- the program ---------------------------------------------------------------------------------------------------


def _schema(model, bridged, nodes=NODES):
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"nid": Integer})
    kinds = {name: model.Concept(name, extends=[node]) for name in ("Unreached", "Reached", "Boosted")}
    tag = model.Concept("Tag", identify_by={"tid": Integer})
    node.w = model.Property(f"{node} costs {node:dst} {Float:w}", mapped_to=JoinTable("edge", "src", "dst"))
    node.links = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    node.reach = model.Relationship(f"{node} reaches {node:dst}", mapped_to=JoinTable("reach", "src", "dst"))
    node.sg = model.Relationship(f"{node} kin {node:dst}", mapped_to=JoinTable("sg", "src", "dst"))
    for name in ("dist", "cap", "cnt", "boost", "room", "spare", "far"):
        setattr(node, name, model.Property(f"{node} has {Float:{name}}"))
    node.cap.semiring = SPANNING  # a maximum of minimums: declared, as a function call's shape is not inferred
    model.define(*[node.new(nid=k) for k in nodes])
    return node, kinds, tag


def _add_rule(model, schema, name):
    node, kinds, tag = schema
    a, b, c, d = node.ref(), node.ref(), node.ref(), node.ref()
    s = Float.ref("s")
    if name == "reach_base":
        model.where(node.links(a, b)).define(node.reach(a, b))
    elif name == "reach_step":
        model.where(node.reach(a, b), node.links(b, c)).define(node.reach(a, c))
    elif name == "sg_base":
        model.where(node.links(a, b), node.links(a, c)).define(node.sg(b, c))
    elif name == "sg_step":
        model.where(node.links(a, b), node.links(c, d), node.sg(a, c)).define(node.sg(b, d))
    elif name == "unreached":
        model.where(b, a.nid == 1, not_(node.reach(a, b))).define(kinds["Unreached"](b))
    elif name == "reached_seed":
        model.where(a.nid == 1).define(kinds["Reached"](a))
    elif name == "reached_step":
        r = kinds["Reached"].ref()
        model.where(node.links(r, b)).define(kinds["Reached"](b))
    elif name == "tag":
        u = kinds["Unreached"].ref()
        model.where(u).define(tag.new(tid=u.nid))
    elif name == "dist_seed":
        model.where(a.nid == 1).define(a.dist(0.0))
    elif name == "dist_step":
        model.where(node.links(a, b), a.w(b, s)).define(b.dist(agg.min(a.dist + s)))
    elif name == "cap_seed":
        model.where(a.nid == 1).define(a.cap(CAP_SEED))
    elif name == "cap_step":
        model.where(node.links(a, b), a.w(b, s)).define(b.cap(agg.max(least(a.cap, s))))
    elif name == "cnt_seed":
        model.where(a.nid == 1).define(a.cnt(1.0))
    elif name == "cnt_step":
        model.where(node.links(a, b), a.w(b, s)).define(b.cnt(agg.sum(a.cnt * s)))
    elif name == "boosted":
        model.where(a.boost >= BOOSTED).define(kinds["Boosted"](a))
    elif name == "spare":
        model.define(node.spare(node.room - node.boost))
    elif name == "far":
        model.define(node.far(node.dist * 2))
    else:
        raise AssertionError(name)


# Groups of rules in the order they may be added; a program takes some groups, interleaved at random.
GROUPS = [["reach_base", "reach_step", "unreached", "tag"], ["sg_base", "sg_step"], ["reached_seed", "reached_step"],
          ["dist_seed", "dist_step"], ["cap_seed", "cap_step"], ["cnt_seed", "cnt_step"], ["boosted"], ["spare"],
          ["far"]]
COMPUTED = ("spare", "far")  # defines without conditions: no rule of `model.datalog_rules`
BOOSTED = 2.0
BOOST_BOUND = 3.0


# -- the oracle ----------------------------------------------------------------------------------------------------


def _fixpoint(start, grow):
    found = set(start)
    while True:
        more = grow(found) - found
        if len(more) == 0:
            return found
        found |= more


def _path_sums(edges):
    total = {1: 1.0}
    for t in sorted({t for _, t, _ in edges}):  # acyclic with s < t: sources before targets
        incoming = [total[s] * w for s, u, w in edges if u == t and s in total]
        if len(incoming) > 0:
            total[t] = total.get(t, 0.0) + sum(incoming)
    return total


def _expected(rules, weighted, boosts, rooms):
    on = set(rules)
    edges = {(s, t) for s, t, _ in weighted}
    reach = _fixpoint(edges if "reach_base" in on else set(),
                      lambda r: {(a, d) for a, b in r for c, d in edges if b == c} if "reach_step" in on else set())
    kin = _fixpoint({(b, c) for a, b in edges for x, c in edges if a == x} if "sg_base" in on else set(),
                    lambda r: {(b, d) for a, b in edges for c, d in edges if (a, c) in r} if "sg_step" in on else set())
    unreached = [k for k in NODES if (1, k) not in reach] if "unreached" in on else []
    reached = set()
    if "reached_seed" in on:
        reached = _fixpoint({1}, lambda r: {t for s, t in edges if s in r} if "reached_step" in on else set())
    values = {}
    for name, seed, combine, better in (("dist", 0.0, lambda x, w: x + w, lambda x, y: x < y),
                                        ("cap", CAP_SEED, min, lambda x, y: x > y)):
        if f"{name}_seed" in on:
            values[name] = best_paths(weighted if f"{name}_step" in on else [], 1, combine, better, seed)
    if "cnt_seed" in on:
        values["cnt"] = _path_sums(weighted if "cnt_step" in on else [])
    spare = {k: rooms[k] - b for k, b in boosts.items() if b is not None and rooms.get(k) is not None}
    far = {k: 2 * d for k, d in values.get("dist", {}).items()}
    computed = {"spare": spare if "spare" in on else {}, "far": far if "far" in on else {}}
    node_rows = [(k, *(values.get(n, {}).get(k) for n in ("dist", "cap", "cnt")),
                  *(computed[n].get(k) for n in COMPUTED)) for k in NODES]
    boosted = sorted(k for k, b in boosts.items() if b is not None and b >= BOOSTED) if "boosted" in on else []
    return {"reach": sorted(reach), "sg": sorted(kin), "unreached": unreached, "reached": sorted(reached),
            "tag": unreached if "tag" in on else [], "node": node_rows, "boosted": boosted}


def _derived(model):
    model.flush_and_evaluate()  # a refused evaluation raises here instead of leaving the tables as they were
    return {"reach": rows(model, "SELECT src, dst FROM reach"), "sg": rows(model, "SELECT src, dst FROM sg"),
            "unreached": [r[0] for r in rows(model, "SELECT nid FROM unreached")],
            "reached": [r[0] for r in rows(model, "SELECT nid FROM reached")],
            "tag": [r[0] for r in rows(model, "SELECT tid FROM tag")],
            "node": rows(model, "SELECT nid, dist, cap, cnt, spare, far FROM node"),
            "boosted": [r[0] for r in rows(model, "SELECT nid FROM boosted")]}


def _same(got, expected):
    assert got.keys() == expected.keys()
    for key in got:
        if key != "node":
            assert got[key] == expected[key], key
            continue
        for left, right in zip(got[key], expected[key], strict=True):
            assert left[0] == right[0]
            assert left[1:] == pytest.approx(right[1:]), ("node", left, right)


# -- the runs ------------------------------------------------------------------------------------------------------


def _random_edge(rng, acyclic):
    s, t = rng.sample(NODES, 2)
    if acyclic and s > t:
        s, t = t, s
    return s, t, round(rng.uniform(0.1, 2.0), 2)


def _random_links(model, rng, acyclic):
    """Five to ten random weighted links, through plain SQL on the model's connection, and the room of each node."""
    for _ in range(rng.randint(5, 10)):
        s, t, w = _random_edge(rng, acyclic)
        if (s, t) not in [(x, y) for x, y in rows(model, "SELECT src, dst FROM edge")]:
            model.con.execute("INSERT INTO edge VALUES (?, ?, ?)", [s, t, w])
    for k in NODES:
        model.con.execute("UPDATE node SET room = ? WHERE nid = ?", [round(rng.uniform(0.5, 4.0), 2), k])


def _write(model, rng, acyclic, path):
    """One random insert, delete or update of the links, through a road picked at random; or writes to tables named
    like the links' in another schema and database, or a column added to the links' table."""
    present = rows(model, "SELECT src, dst FROM edge")
    kinds = ["insert", "insert", "delete", "update", "move", "elsewhere", "widen"]
    kind = rng.choice(kinds) if len(present) > 0 else "insert"
    if kind == "elsewhere":
        write_elsewhere(model, rng, "edge", ["src", "dst", "w"], [_random_edge(rng, acyclic) for _ in range(2)], path)
    elif kind == "widen":
        add_column(model, "edge")
    elif kind == "insert":
        fresh = {}
        for _ in range(rng.randint(1, 2)):
            s, t, w = _random_edge(rng, acyclic)
            if (s, t) not in present:
                fresh[(s, t)] = w
        add_rows(model, rng, "edge", [(s, t, w) for (s, t), w in fresh.items()], path)
    elif kind == "delete":
        remove_rows(model, rng, "edge", ["src", "dst"], [rng.choice(present)], path)
    elif kind == "update":
        s, t = rng.choice(present)
        change_column(model, rng, "edge", ["src", "dst"], "w", [(s, t, round(rng.uniform(0.1, 2.0), 2))])
    else:  # a link moved to another target
        s, t = rng.choice(present)
        moved = [k for k in NODES if k != s and (s, k) not in present and (not acyclic or k > s)]
        if len(moved) > 0:
            change_column(model, rng, "edge", ["src", "dst"], "dst", [(s, t, rng.choice(moved))])


def _solve(model, schema, rng, path):
    """Change some nodes' room (through a random road), then solve every node's boost up to its room, at most
    BOOST_BOUND: the solution is written back into the nodes, which a rule reads."""
    node = schema[0]
    changes = [(k, round(rng.uniform(0.5, 4.0), 2)) for k in rng.sample(NODES, rng.randint(0, 3))]
    change_column(model, rng, "node", ["nid"], "room", changes)
    problem = Problem(model)
    problem.solve_for(node.boost, lower=0, upper=BOOST_BOUND)
    problem.satisfy(node.boost <= node.room)
    problem.maximize(vsum(node.boost))
    problem.solve()
    assert problem.solve_info().termination_status == "OPTIMAL"
    solved = rows(model, "SELECT nid, boost, room FROM node")
    assert [b for _, b, _ in solved] == pytest.approx([min(BOOST_BOUND, room) for _, _, room in solved])


def _boosts(model):
    return dict(rows(model, "SELECT nid, boost FROM node"))


def _rooms(model):
    return dict(rows(model, "SELECT nid, room FROM node"))


def _computed_as_queried(model, schema, rules):
    """The computed members' values as queries give them, in the layout of their stored columns."""
    node = schema[0]
    n = node.ref()
    members = [getattr(n, name) if name in rules else None for name in COMPUTED]
    frame = model.where(n).select(n.nid, *[m for m in members if m is not None]).to_df()
    asked = {row[0]: [None if v != v else v for v in row[1:]] for row in frame.itertuples(index=False)}
    laid_out = []
    for k in sorted(asked):
        values = iter(asked[k])
        laid_out.append((k, *(next(values) if m is not None else None for m in members)))
    return laid_out


def _fresh_model(new_model, bridged, weighted, rules, nodes=NODES, boosts=None, rooms=None):
    """A new model given the same nodes, links, boosts, rooms and rules."""
    model = new_model()
    schema = _schema(model, bridged, nodes)
    for s, t, w in weighted:
        model.con.execute("INSERT INTO edge VALUES (?, ?, ?)", [s, t, w])
    for k, boost in (boosts or {}).items():
        model.con.execute("UPDATE node SET boost = ? WHERE nid = ?", [boost, k])
    for k, room in (rooms or {}).items():
        model.con.execute("UPDATE node SET room = ? WHERE nid = ?", [room, k])
    for name in rules:
        _add_rule(model, schema, name)
    return model


def _fresh(new_model, bridged, weighted, rules, boosts, rooms):
    model = _fresh_model(new_model, bridged, weighted, rules, boosts=boosts, rooms=rooms)
    got = _derived(model)
    model.con.close()
    return got


def _program(rng, acyclic):
    groups = [g for g in GROUPS if acyclic or g[0] != "cnt_seed"]
    chosen = [list(g) for g in rng.sample(groups, rng.randint(2, 4))]
    order = []
    while any(len(g) > 0 for g in chosen):
        group = rng.choice([g for g in chosen if len(g) > 0])
        order.append(group.pop(0))
    return order


@pytest.fixture
def new_model(monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    return Model


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("seed", range(4))
def test_derived_tables_equal_a_fresh_evaluation_after_every_step(model, new_model, tmp_path, bridged, seed):
    rng = random.Random(seed * 7919 + int(bridged))
    acyclic = seed % 2 == 0
    schema = _schema(model, bridged)
    _random_links(model, rng, acyclic)
    pending = _program(rng, acyclic)
    added, records = [], {}
    for step in range(14):
        removable = [name for name in added if name not in COMPUTED]
        if len(pending) > 0 and (rng.random() < 0.4 or step < 2):
            added.append(pending.pop(0))
            _add_rule(model, schema, added[-1])
            if added[-1] not in COMPUTED:
                records[added[-1]] = model.datalog_rules[-1]
        elif len(removable) > 2 and rng.random() < 0.15:  # a rule taken out again, and what was built on it
            name = removable[rng.randrange(len(removable))]
            added.remove(name)
            model.datalog_rules.remove(records.pop(name))
            model.datalog_dirty = True
        elif rng.random() < 0.2:
            _solve(model, schema, rng, tmp_path)
        else:
            _write(model, rng, acyclic, tmp_path)
        got = _derived(model)
        weighted = rows(model, "SELECT src, dst, w FROM edge")
        boosts, rooms = _boosts(model), _rooms(model)
        _same(got, _expected(added, weighted, boosts, rooms))
        _same(got, _fresh(new_model, bridged, weighted, added, boosts, rooms))
        stored = [(row[0], *row[4:]) for row in got["node"]]
        for asked, held in zip(_computed_as_queried(model, schema, added), stored, strict=True):
            assert asked[0] == held[0] and asked[1:] == pytest.approx(held[1:]), (step, asked, held)


# -- the bridge's own views ----------------------------------------------------------------------------------------


def _view_rows(model, view):
    """The rows `view` holds, as the derived table it keeps would hold them: pairs, or (key, value) of a property."""
    held = model.con.execute("SELECT * FROM vesk_fivm_view(?)", [view]).fetchall()
    if view.startswith("__fivm__node__"):
        return sorted((key, value) for key, value in held)
    return sorted((src, dst) for src, dst, _payload in held)


def _table_rows(model, view):
    """What a model without views derives for the relation `view` keeps."""
    if view.startswith("__fivm__node__"):
        column = view.removeprefix("__fivm__node__")
        return rows(model, f"SELECT nid, {column} FROM node WHERE {column} IS NOT NULL")
    return rows(model, "SELECT src, dst FROM " + view.removeprefix("__fivm__"))


def _fresh_views(new_model, views, weighted, rules, nodes):
    model = _fresh_model(new_model, False, weighted, rules, nodes)
    model.flush_and_evaluate()
    held = {view: _table_rows(model, view) for view in views}
    model.con.close()
    return held


def _same_rows(got, expected, where):
    assert [key for key, _ in got] == [key for key, _ in expected], where
    assert [value for _, value in got] == pytest.approx([value for _, value in expected]), where


def _write_nodes(model, rng):
    """One node taken out (its links stay) or put back, through plain SQL on the model's connection."""
    present = [r[0] for r in rows(model, "SELECT nid FROM node")]
    gone = [k for k in NODES if k not in present]
    if len(gone) > 0 and (rng.random() < 0.5 or len(present) <= 3):
        model.con.execute("INSERT INTO node (nid) VALUES (?)", [rng.choice(gone)])
    else:
        model.con.execute("DELETE FROM node WHERE nid = ?", [rng.choice(present)])


# 104: a seed instance deleted leaves its seed in the view; 108: a pass rule evaluation kept (a link to a deleted
# node) followed by a bridged pass that copied only the view's changes
@pytest.mark.parametrize("seed", [0, 1, 2, 3, 104, 108])
def test_bridged_views_stay_in_step_with_entity_creating_programs(model, new_model, tmp_path, seed):
    """Programs that create entities and write values into the node table, next to relations the bridge keeps as
    views over that table: rule evaluation's own writes to the table must reach the views (no view is left out of
    step, nor warned about), and after nodes are taken out and put back every view holds what a fresh evaluation
    without views derives."""
    rng = random.Random(seed * 104729)
    acyclic = seed % 2 == 0
    schema = _schema(model, True)
    _random_links(model, rng, acyclic)
    values = [g for g in GROUPS[3:6] if acyclic or g[0] != "cnt_seed"]
    pending = [*GROUPS[1], *rng.choice(values), *GROUPS[0]]  # views first, then values, then entities
    added, kept = [], set()
    for step in range(16):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if len(pending) > 0 and (rng.random() < 0.5 or step < 3):
                added.append(pending.pop(0))
                _add_rule(model, schema, added[-1])
            elif rng.random() < 0.4:
                _write_nodes(model, rng)
            else:
                _write(model, rng, acyclic, tmp_path)
            model.flush_and_evaluate()
        out_of_step = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
        assert out_of_step == [], (step, added)
        views = sorted(registered_rules(model))
        kept.update(views)
        nodes = [r[0] for r in rows(model, "SELECT nid FROM node")]
        weighted = rows(model, "SELECT src, dst, w FROM edge")
        expected = _fresh_views(new_model, views, weighted, added, nodes)
        loose = any(s not in nodes or t not in nodes for s, t, _ in weighted)
        for view in views:
            _same_rows(_table_rows(model, view), expected[view], (step, view))
            if loose and view.startswith("__fivm__node__"):
                continue  # a value view reads the links alone; with a link to no node, evaluation keeps the values
            _same_rows(_view_rows(model, view), expected[view], (step, view))
    assert len(kept) >= 2, kept  # the pairs and the values were kept as views at some point


# -- random rule programs against a stratified fixpoint --------------------------------------------------------------


def check_random_program(model, seed, bridged, writes=4):
    """Draw program ``seed``, declare it on ``model`` (views on or off) over random links, and compare what every
    derived relation holds with the fixpoint after each of a few random writes; a program with a cycle through a
    negation must be refused, before anything is written. Returns whether the program was stratifiable."""
    import random_programs as rp

    rng = random.Random(seed)
    rules, base = rp.draw_program(rng)
    model.enable_fivm_bridge = bridged
    schema = rp.Schema(model)
    for name in base:
        for s, t in rp.random_links(rng, rng.randint(2, 6)):
            model.con.execute(f"INSERT INTO {name} VALUES (?, ?)", [s, t])
    for rule in rules:
        schema.add(rule)
    where = rp.program_text(rules)
    if not rp.stratifiable(rules):
        for _ in range(2):
            with pytest.raises(ValueError, match=rp.REFUSAL):
                model.flush_and_evaluate()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # reading the tables tries the refused rules again
                assert all(len(held) == 0 for held in schema.derived().values()), where
                rp.random_write(model.con, rng, base)
        return False
    done = []
    for step in range(writes + 1):
        if step > 0:
            done.append(rp.random_write(model.con, rng, base))
        model.flush_and_evaluate()
        expected = rp.fixpoint(rules, schema.stored(base))
        assert schema.derived() == expected, (where, done)
    return True


# 152: a closure over a derived relation kept as a view; 415: a closure over a derived subtype kept as a view
@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("seed", [*range(8), 152, 415])
def test_random_rule_programs_give_the_stratified_fixpoint(new_model, bridged, seed):
    """Seeded random programs: with views on and off, every derived relation holds the fixpoint after every write,
    and every program with a cycle through a negation is refused."""
    model = new_model()
    try:
        check_random_program(model, seed, bridged)
    finally:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # closing settles the rules once more, which a refused program fails
            model.con.close()
