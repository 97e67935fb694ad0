"""Requirements and procedures through the whole query road (serializer, passes, engine compiler) on real data.

These run once the road is built; until then they are skipped.
"""


import pytest

from veldra_duckdb import ForeignKey, JoinTable, not_, union, where
from veldra_duckdb.query import Query
from veldra_duckdb.expression_nodes import Expression
from veldra_duckdb.std.aggregates import count, sum as sum_of
from veldra_duckdb.std.constraints import anyof, exclusive, oneof
from veldra_duckdb.types import Float, Integer, String


@pytest.fixture
def real(monkeypatch):
    """A model on the engine, people with an age, a flag and a name; Bob's age is missing."""
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    model = Model()
    person = model.Concept("Person", identify_by={"id": Integer})
    person.name = model.Property(f"{person} has {String:name}")
    person.age = model.Property(f"{person} has {Integer:age}")
    person.vip = model.Property(f"{person} has {Integer:vip}")
    model.con.execute(
        "INSERT INTO person (id, name, age, vip) VALUES (1, 'Ann', 31, 1), (2, 'Bob', NULL, 0), (3, 'Cy', 25, 0)"
    )
    yield model, person
    model.con.close()


def _query(person):
    return where(person.id > 0).select(person.name)


@pytest.mark.parametrize(
    ("condition", "breaking_update"),
    [
        pytest.param(lambda p: p.name, "UPDATE person SET name = NULL WHERE id = 3", id="bare-member-is-presence"),
        pytest.param(lambda p: p.id < 100, "UPDATE person SET id = 100 WHERE id = 3", id="comparison"),
        pytest.param(lambda p: Expression(p.age > 30, "implies", p.vip == 1),
                     "UPDATE person SET vip = 0 WHERE id = 1", id="implication"),
        pytest.param(lambda p: anyof(p.vip == 1, p.id > 1), "UPDATE person SET vip = 0 WHERE id = 1", id="anyof"),
        pytest.param(lambda p: exclusive(p.vip == 1, p.id == 3),
                     "UPDATE person SET vip = 1 WHERE id = 3", id="exclusive"),
        pytest.param(lambda p: oneof(p.vip == 1, p.id > 1), "UPDATE person SET vip = 1 WHERE id = 2", id="oneof"),
        pytest.param(lambda p: sum_of(p.vip) <= 1, "UPDATE person SET vip = 1 WHERE id = 3", id="aggregate"),
    ],
)
def test_requirement_holds_until_data_break_it(real, condition, breaking_update):
    model, person = real
    wrapper = model.require("rule", condition(person))
    assert len(_query(person).to_df()) == 3
    model.con.execute(breaking_update)
    with pytest.raises(ValueError, match="^Requirement 'rule' violated by "):
        _query(person).to_df()
    assert wrapper.req_tuple[0] == "rule"


@pytest.mark.parametrize(
    ("condition", "violated"),
    [
        pytest.param(lambda p: p.age == 31, True, id="equality-missing-value-violates"),
        pytest.param(lambda p: p.age >= 18, False, id="order-comparison-missing-value-does-not"),
    ],
)
def test_missing_values_against_requirements(real, condition, violated):
    model, person = real
    model.con.execute("UPDATE person SET age = 31 WHERE id = 3")  # only Bob's age is missing
    model.require("age_rule", condition(person))
    if violated:
        with pytest.raises(ValueError, match="^Requirement 'age_rule' violated by "):
            _query(person).to_df()
    else:
        assert len(_query(person).to_df()) == 3


def test_procedure_counter_and_frontier_loop(real):
    model, person = real
    node = model.Concept("Node", identify_by={"id": Integer})
    reached = model.Relationship(f"{node} is reached")
    edge = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3), (4), (5)")
    model.con.execute("UPDATE node SET is_reached = (id = 1)")
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3), (3, 4)")
    with model.procedure(reached) as p:
        rounds = model.Property(f"{Integer:rounds}")
        p.assign(rounds(0))
        n, m = node.ref(), node.ref()
        with p.loop():
            p.with_arity(0).upsert(reached(m, True), edge(n, m), reached(n))
            p.assign(rounds(rounds + 1))
            p.break_if(edge(n, m), reached(n), not_(reached(m)), empty=True)
    assert sorted(model.con.execute("SELECT id FROM node WHERE is_reached").fetchall()) == [(1,), (2,), (3,), (4,)]
    assert model.con.execute("SELECT rounds FROM _procsingleton").fetchall() == [(3,)]


def test_assign_of_a_key_kept_on_the_targets_table(real):
    model, _ = real
    customer = model.Concept("Customer", identify_by={"cid": String})
    order = model.Concept("Order", identify_by={"oid": Integer})
    customer.places = model.Relationship(f"{customer} places {order:places}", mapped_to=ForeignKey("customer_id"))
    customer.tier = model.Property(f"{customer} has {Integer:tier}")
    order.size = model.Property(f"{order} has {Integer:size}")
    model.define(customer.new(cid="C1", tier=1), customer.new(cid="C2", tier=2),
                 order.new(oid=1, size=1), order.new(oid=2, size=2), order.new(oid=3, size=5))
    c, o = customer.ref(), order.ref()
    with model.procedure(customer.places) as p:
        p.assign(customer.places(c, o), c.tier == o.size)
    assert model.con.execute('SELECT oid, customer_id FROM "order" ORDER BY oid').fetchall() == [
        (1, "C1"), (2, "C2"), (3, None)]
    got = model.where(c.places(o)).select(c.cid, o.oid).to_df()
    assert sorted(got.itertuples(index=False, name=None)) == [("C1", 1), ("C2", 2)]


HOSTILE_TEXT = "O'Brien\"; DROP TABLE person; --"


def test_hostile_values_are_data(real):
    model, person = real
    model.con.execute("UPDATE person SET name = ? WHERE id = 3", [HOSTILE_TEXT])
    model.require("not_obrien", person.name != HOSTILE_TEXT)
    with pytest.raises(ValueError, match="^Requirement 'not_obrien' violated by "):
        _query(person).to_df()
    with model.procedure(person.name) as p:
        p.assign(person.ref().name(HOSTILE_TEXT + "!"))
    names = model.con.execute("SELECT DISTINCT name FROM person").fetchall()
    assert names == [(HOSTILE_TEXT + "!",)]


@pytest.fixture
def ledger(real):
    """Accounts with an amount and a plain owner number (no relationship to people)."""
    model, person = real
    account = model.Concept("Account", identify_by={"id": Integer})
    account.amount = model.Property(f"{account} has {Integer:amount}")
    account.owner = model.Property(f"{account} has {Integer:owner}")
    model.con.execute("INSERT INTO account VALUES (1, 60, 1), (2, 30, 1), (3, 10, 2)")
    return model, person, account


def test_aggregate_requirements_per_group(ledger):
    model, person, account = ledger
    per_owner = model.require("cap", sum_of(account.amount).per(account.owner) <= 100)
    per_person = model.require("cap_joined", sum_of(account.amount).per(person) <= 100)
    with pytest.raises(ValueError, match=r"multiple concepts \((Account, Person|Person, Account)\)"):
        model.check_requirements()
    per_person.where(account.owner == person.id)
    few = model.require("few", Query(model, [person, count(person) > 3]))
    model.check_requirements()
    model.con.execute("UPDATE account SET amount = 80 WHERE id = 1")
    with pytest.raises(ValueError, match="^Requirement 'cap' violated by "):
        model.check_requirements()
    model.con.execute("UPDATE account SET owner = 3 WHERE id = 2")  # owner 1 now holds 80, owner 3 holds 30
    model.check_requirements()
    model.con.execute("INSERT INTO person VALUES (4, 'Di', 50, 0)")
    with pytest.raises(ValueError, match="^Requirement 'few' violated by "):
        model.check_requirements()
    assert few.req_tuple[0] == "few" and per_owner.req_tuple[0] == "cap"


def test_a_per_group_requirement_against_a_member_of_the_group(real):
    model, _ = real
    plant = model.Concept("Plant", identify_by={"pid": String})
    plant.supply = model.Property(f"{plant} has {Float:supply}")
    route = model.Concept("Route", identify_by={"rid": Integer})
    route.cost = model.Property(f"{route} has {Float:cost}")
    route.plant = model.Property(f"{route} serves {plant:plant}")
    model.define(plant.new(pid="P1", supply=10.0), plant.new(pid="P2", supply=3.0))
    model.define(route.new(rid=1, cost=4.0, plant=plant.lookup(pid="P1")),
                 route.new(rid=2, cost=5.0, plant=plant.lookup(pid="P1")),
                 route.new(rid=3, cost=3.0, plant=plant.lookup(pid="P2")))
    model.where(route.plant == plant).require(sum_of(route.cost).per(plant) <= plant.supply, name="supply")
    p = plant.ref()
    assert sorted(model.where(p).select(p.pid).to_df()["pid"]) == ["P1", "P2"]
    model.con.execute("UPDATE route SET cost = 3.5 WHERE rid = 3")
    with pytest.raises(ValueError, match="^Requirement 'supply' violated by "):
        model.where(p).select(p.pid).to_df()


def test_query_requirement_checks_the_querys_rows_before_every_query(real):
    model, person = real
    where(person.age > 18).require(person.age < 65, name="working")
    assert len(union(_query(person), _query(person)).to_df()) == 3
    for run in (lambda: _query(person).to_df(), lambda: union(_query(person), _query(person)).to_df()):
        model.con.execute("INSERT INTO person VALUES (4, 'Old', 70, 0) ON CONFLICT DO NOTHING")
        model.con.execute("UPDATE person SET age = age + 1 WHERE id = 4")  # a write: the check runs again
        with pytest.raises(ValueError, match="^Requirement 'working' violated by 1 row \\(id: 4\\)"):
            run()
        with pytest.warns(RuntimeWarning, match="^Requirement 'working' violated by 1 row"):
            assert len(run()) == 4  # reported once: the query that lists the offenders runs


@pytest.fixture
def tree(real):
    model, _ = real
    node = model.Concept("Node", identify_by={"id": Integer})
    node.parent = model.Property(f"{node} has parent {node:parent}", mapped_to=ForeignKey("parent_id"))
    node.label = model.Relationship(f"{node} has label {String:label}")
    cost = model.Relationship(f"{node} costs {node:to} {Float}", mapped_to=JoinTable("cost", "a", "b"))
    edge = model.Relationship(f"{node} links to {node:dst}", mapped_to=JoinTable("edge", "src", "dst"))
    model.con.execute("INSERT INTO node (id) VALUES (1), (2), (3)")
    model.con.execute("INSERT INTO edge VALUES (1, 2), (2, 3)")
    return model, node, cost, edge


def test_every_write_kind_through_the_road(tree):
    model, node, cost, edge = tree
    n, o = node.ref(), node.ref()
    label_table = node.label.prop_obj.mapped_to.table_name

    def read(sql):
        return sorted(model.con.execute(sql).fetchall())

    with model.procedure(node.parent, node.label, cost, edge) as p:
        p.assign(o.parent(n), edge(n, o))
        assert read("SELECT id, parent_id FROM node") == [(1, None), (2, 1), (3, 2)]
        p.assign(n.label("L"), n.id > 1)
        assert read(f'SELECT * FROM "{label_table}"') == [(2, "L"), (3, "L")]
        p.with_arity(2).upsert(cost(n, o, 1.5), edge(n, o))
        p.with_arity(2).upsert(cost(n, o, 2.5), edge(n, o), n.id == 1)
        assert read("SELECT * FROM cost") == [(1, 2, 2.5), (2, 3, 1.5)]
        p.assign(edge(o, n), edge(n, o))
        assert read("SELECT * FROM edge") == [(2, 1), (3, 2)]
        p.with_arity(0).upsert(edge(n, o), n.id == 1, o.id == 3)
        assert read("SELECT * FROM edge") == [(1, 3), (2, 1), (3, 2)]
        p.empty(node.label)
        assert read(f'SELECT * FROM "{label_table}"') == []


def _statements_of_one_query(model, person, monkeypatch):
    statements = []
    original = model.con.execute

    def spy(sql, *args, **kwargs):
        statements.append(str(sql))
        return original(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", spy)
    frame = _query(person).to_df()
    monkeypatch.setattr(model.con, "execute", original)
    return len(frame), statements


def test_a_satisfied_requirement_on_unchanged_data_is_not_checked_again(real, monkeypatch):
    model, person = real
    model.require("rule", person.id < 100)
    assert len(_query(person).to_df()) == 3
    rows, statements = _statements_of_one_query(model, person, monkeypatch)
    assert rows == 3
    # Only the query's own scan: no check, no catalog resync.
    assert [s for s in statements if "vesk_" in s or "HAVING" in s] == [s for s in statements if "vesk_query_" in s]
    assert not any("vesk_clear_catalog" in s for s in statements)


@pytest.mark.parametrize(
    "write",
    [
        pytest.param(lambda con: con.execute("UPDATE person SET id = 100 WHERE id = 3"), id="execute"),
        pytest.param(lambda con: con.executemany("UPDATE person SET id = ? WHERE id = ?", [[100, 3]]),
                     id="executemany"),
        pytest.param(lambda con: con.execute("WITH t AS (SELECT 3 AS k) UPDATE person SET id = 100 WHERE id IN "
                                             "(SELECT k FROM t)"), id="with-update"),
    ],
)
def test_a_write_after_a_passed_check_is_checked(real, write):
    model, person = real
    model.require("rule", person.id < 100)
    assert len(_query(person).to_df()) == 3
    write(model.con)
    with pytest.raises(ValueError, match="violat"):
        _query(person).to_df()
