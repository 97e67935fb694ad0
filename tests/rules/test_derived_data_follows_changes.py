"""After every change (rules added one at a time, base rows inserted, updated and deleted) each rule-derived table holds
what the current rules derive from the current data, checked against fixpoints computed here: membership derived
under negation of a recursive relation, recursion through a subtype, a later rule writing a relation others read,
entities created by rules, and rows a user wrote into a rule-written table."""

import pytest

from rules_support import rows
from veldra_duckdb import JoinTable
from veldra_duckdb.semantic_helpers import not_
from veldra_duckdb.std import aggregates as agg
from veldra_duckdb.types import Integer, String

EDGES = [(1, 2), (2, 3), (3, 4), (4, 5), (6, 7)]
NODES = range(1, 8)


def _closure(edges):
    reach = set(edges)
    while True:
        more = {(a, d) for a, b in reach for c, d in edges if b == c} - reach
        if len(more) == 0:
            return reach
        reach |= more


def _from_one(edges):
    return sorted(t for s, t in _closure(edges) if s == 1)


def _graph(model, bridged, subtypes=()):
    """Nodes 1..7, the edges above in a join table, and the subtypes named (declared before the links)."""
    model.enable_fivm_bridge = bridged
    node = model.Concept("Node", identify_by={"id": Integer})
    kinds = {name: model.Concept(name, extends=[node]) for name in subtypes}
    model.Relationship("{Concept:Node} edge {Concept:Node}", mapped_to=JoinTable("edge", "src", "dst"))
    model.Relationship("{Concept:Node} reaches {Concept:Node}", mapped_to=JoinTable("reach", "src", "dst"))
    model.define(*[node.new(id=k) for k in NODES])
    model.where().define(node.edge(node.lookup(id=[s for s, _ in EDGES]), node.lookup(id=[t for _, t in EDGES])))
    return node, kinds


def _base_rule(model, node):
    a, b = node.ref(), node.ref()
    model.where(a.edge(b)).define(a.reaches(b))


def _step_rule(model, node):
    a, b, c = node.ref(), node.ref(), node.ref()
    model.where(a.reaches(b), b.edge(c)).define(a.reaches(c))


def _ids(model, table):
    return [r[0] for r in rows(model, f"SELECT id FROM {table}")]


def _edges(model):
    return rows(model, "SELECT src, dst FROM edge")


def _unreached_rule(model, node, unreached, form):
    n, root = node.ref(), node.ref()
    if form == "not_":
        model.where(n, root.id == 1, not_(root.reaches(n))).define(unreached(n))
    else:
        model.where(n, agg.not_exists(root).where(root.id == 1, root.reaches(n))).define(unreached(n))


def _unreached(edges):
    reached = set(_from_one(edges))
    return [k for k in NODES if k not in reached]


WRITES = [
    "INSERT INTO edge VALUES (5, 6)",
    "DELETE FROM edge WHERE src = 2",
    "UPDATE edge SET dst = 7 WHERE src = 1",
    "INSERT INTO edge VALUES (7, 1), (1, 3)",
    "DELETE FROM edge WHERE dst = 7",
]


@pytest.mark.parametrize("bridged", [False, True])
@pytest.mark.parametrize("form", ["not_", "not_exists"])
def test_negation_of_a_recursive_relation_reads_it_complete(model, bridged, form):
    node, kinds = _graph(model, bridged, ["Unreached"])
    _base_rule(model, node)
    _step_rule(model, node)
    _unreached_rule(model, node, kinds["Unreached"], form)
    assert _ids(model, "unreached") == _unreached(EDGES)
    for write in WRITES:
        model.con.execute(write)
        assert _ids(model, "unreached") == _unreached(_edges(model)), write


@pytest.mark.parametrize("bridged", [False, True])
def test_rules_added_one_at_a_time_take_back_what_they_no_longer_derive(model, bridged):
    node, kinds = _graph(model, bridged, ["Unreached"])
    _base_rule(model, node)
    _unreached_rule(model, node, kinds["Unreached"], "not_")
    one_step = [k for k in NODES if (1, k) not in EDGES]
    assert _ids(model, "unreached") == one_step
    _step_rule(model, node)
    assert _ids(model, "unreached") == _unreached(EDGES)


@pytest.mark.parametrize("bridged", [False, True])
def test_recursion_through_a_subtype_follows_every_write(model, bridged):
    node, kinds = _graph(model, bridged, ["Reached"])
    reached = kinds["Reached"]
    n = node.ref()
    model.where(n.id == 1).define(reached(n))
    r, m = reached.ref(), node.ref()
    model.where(r.edge(m)).define(reached(m))
    assert _ids(model, "reached") == [1] + _from_one(EDGES)
    for write in WRITES:
        model.con.execute(write)
        assert _ids(model, "reached") == sorted({1, *_from_one(_edges(model))}), write


@pytest.mark.parametrize("bridged", [False, True])
def test_a_later_rule_on_a_relation_others_read_reaches_its_readers(model, bridged):
    node, kinds = _graph(model, bridged, ["FromOne"])
    model.Relationship("{Concept:Node} shortcut {Concept:Node}", mapped_to=JoinTable("shortcut", "src", "dst"))
    _base_rule(model, node)
    _step_rule(model, node)
    root, n = node.ref(), node.ref()
    model.where(root.id == 1, root.reaches(n)).define(kinds["FromOne"](n))
    model.where().define(node.shortcut(node.lookup(id=[1]), node.lookup(id=[6])))
    assert _ids(model, "fromone") == _from_one(EDGES)
    a, b = node.ref(), node.ref()
    model.where(a.shortcut(b)).define(a.reaches(b))
    links = EDGES + [(1, 6)]
    assert _ids(model, "fromone") == _from_one(links)
    assert rows(model, "SELECT src, dst FROM reach") == sorted(_closure(links))
    model.con.execute("DELETE FROM shortcut")
    assert _ids(model, "fromone") == _from_one(EDGES)


@pytest.fixture
def members(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:String:name}")
    member = model.Concept("Member", identify_by={"mid": Integer})
    model.Property("{Concept:Member} has {Primitive:String:label}")
    model.define(*[person.new(pid=k, name=n) for k, n in ((1, "Ann"), (2, "Bob"), (3, "Cy"))])
    model.where(person).define(member.new(mid=person.pid, label=person.name))
    return person, member


@pytest.mark.parametrize("write, expected", [
    ("DELETE FROM person WHERE pid = 2", [(1, "Ann"), (3, "Cy")]),
    ("UPDATE person SET name = 'Bea' WHERE pid = 2", [(1, "Ann"), (2, "Bea"), (3, "Cy")]),
    ("INSERT INTO person VALUES (4, 'Di')", [(1, "Ann"), (2, "Bob"), (3, "Cy"), (4, "Di")]),
    ("DELETE FROM person", []),
])
def test_entities_created_by_a_rule_follow_their_source(model, members, write, expected):
    assert rows(model, "SELECT mid, label FROM member") == [(1, "Ann"), (2, "Bob"), (3, "Cy")]
    model.con.execute(write)
    assert rows(model, "SELECT mid, label FROM member") == expected


def test_rows_a_user_wrote_into_rule_written_tables_stay(model, members):
    person, member = members
    model.define(member.new(mid=9, label="own"))
    model.con.execute("INSERT INTO member VALUES (8, 'raw')")
    model.con.execute("DELETE FROM person")
    assert rows(model, "SELECT mid, label FROM member") == [(8, "raw"), (9, "own")]


def test_user_links_in_a_derived_relation_stay_and_take_part(model):
    node, _ = _graph(model, False)
    _base_rule(model, node)
    _step_rule(model, node)
    model.con.execute("INSERT INTO reach VALUES (7, 1)")
    model.con.execute("DELETE FROM edge WHERE src = 6")
    assert rows(model, "SELECT src, dst FROM reach") == sorted(
        _closure(EDGES[:-1]) | {(7, k) for k in [1, *_from_one(EDGES[:-1])]})


@pytest.mark.parametrize("bridged", [False, True])
def test_a_removed_rule_takes_its_rows_and_what_was_built_on_them(model, bridged):
    node, kinds = _graph(model, bridged, ["FromOne"])
    _base_rule(model, node)
    _step_rule(model, node)
    root, n = node.ref(), node.ref()
    model.where(root.id == 1, root.reaches(n)).define(kinds["FromOne"](n))
    assert _ids(model, "fromone") == _from_one(EDGES)
    model.datalog_rules.pop(1)  # the step rule: reaches is the links alone
    model.datalog_dirty = True
    assert rows(model, "SELECT src, dst FROM reach") == sorted(EDGES)
    assert _ids(model, "fromone") == [2]
    model.datalog_rules.pop(0)
    model.datalog_dirty = True
    assert rows(model, "SELECT src, dst FROM reach") == [] and _ids(model, "fromone") == []


def test_a_second_model_on_the_database_leaves_the_first_ones_derived_rows(model):
    from veldra_duckdb.model import Model

    node, _ = _graph(model, False)
    _base_rule(model, node)
    _step_rule(model, node)
    assert rows(model, "SELECT src, dst FROM reach") == sorted(_closure(EDGES))
    other = Model(connection=model.con._con)
    item = other.Concept("Item", identify_by={"iid": Integer})
    other.Relationship("{Concept:Item} feeds {Concept:Item}")
    other.Relationship("{Concept:Item} supplies {Concept:Item}")
    other.define(*[item.new(iid=k) for k in range(1, 4)])
    a, b = item.ref(), item.ref()
    other.where(item.feeds(a, b)).define(item.supplies(a, b))
    other.con.execute("INSERT INTO rel_item_feeds_item VALUES (1, 2)")
    other.flush_and_evaluate()
    assert rows(other, "SELECT * FROM rel_item_supplies_item") == [(1, 2)]
    assert rows(model, "SELECT src, dst FROM reach") == sorted(_closure(EDGES))


def test_the_last_rule_removed_takes_its_rows(model, members):
    model.define(members[1].new(mid=9, label="own"))
    model.datalog_rules.clear()
    model.datalog_dirty = True
    assert rows(model, "SELECT mid, label FROM member") == [(9, "own")]
