"""A define on a query without filters: member values, foreign keys and edges written at once, as the user's facts."""

import pandas as pd
import pytest

from rules_support import rows
from veldra_duckdb import ForeignKey, JoinTable
from veldra_duckdb.types import Integer, String

PEOPLE = "SELECT pid, age FROM person"


@pytest.mark.parametrize("road", ["query", "model"])
@pytest.mark.parametrize(
    ("rule", "write", "table", "with_rule", "without_rule"),
    [
        pytest.param(lambda m, p, c: m.where(p.pid == 1, c.code == "AMS").define(p.visited(p, c)),
                     lambda p, c: p.visited(p.lookup(pid=[1, 2]), c.lookup(code=["AMS", "BER"])),
                     "SELECT * FROM rel_person_visited_city", [(1, "AMS"), (2, "BER")], [(1, "AMS"), (2, "BER")],
                     id="relationship-a-link-the-rule-derives-too"),
        pytest.param(lambda m, p, c: m.where(p.pid == 3, c.code == "AMS").define(p.visited(p, c)),
                     lambda p, c: p.visited(p.lookup(pid=[1, 2]), c.lookup(code=["AMS", "BER"])),
                     "SELECT * FROM rel_person_visited_city", [(1, "AMS"), (2, "BER"), (3, "AMS")],
                     [(1, "AMS"), (2, "BER")], id="relationship"),
        pytest.param(lambda m, p, c: m.where(p.pid == 3).define(p.age(1)),
                     lambda p, c: p.lookup(pid=[1, 2]).age(5), PEOPLE, [(1, 5), (2, 5), (3, 1)],
                     [(1, 5), (2, 5), (3, None)], id="property"),
    ],
)
def test_list_facts_for_a_relation_rules_derive_are_the_users(model, travel, road, rule, write, table, with_rule,
                                                              without_rule):
    person, city = travel
    rule(model, person, city)
    assert len(rows(model, table)) > 0
    define = model.where().define if road == "query" else model.define
    define(write(person, city))
    assert rows(model, table) == with_rule
    model.remove_rule(model.datalog_rules[-1])
    assert rows(model, table) == without_rule


@pytest.mark.parametrize(
    ("consequence", "expected"),
    [
        pytest.param(lambda p: p.lookup(pid=[1, 3]).age(30), [(1, 30), (2, 9), (3, 30)], id="literal-value"),
        pytest.param(lambda p: p.lookup(pid=pd.Series([2, 3])).age(pd.Series([20, 30])),
                     [(1, 9), (2, 20), (3, 30)], id="series-value-pairs-with-the-series-lookup"),
        pytest.param(lambda p: p.lookup(pid=[1, 2, 3]).age(None), [(1, None), (2, None), (3, None)],
                     id="none-clears"),
    ],
)
def test_member_values(model, travel, consequence, expected):
    person, _ = travel
    model.where().define(person.lookup(pid=[1, 2, 3]).age(9))
    model.where().define(consequence(person))
    assert rows(model, PEOPLE) == expected


def test_empty_tuple_target_sets_a_flag_true(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    model.Property("{Concept:Person} has {Primitive:Boolean:vip}")
    model.Relationship("{Concept:Person} is active")
    model.define(person.new(pid=1), person.new(pid=2))
    model.where().define(person.lookup(pid=[2]).vip(()), person.is_active(person.lookup(pid=[1])))
    assert rows(model, "SELECT pid, vip, is_active FROM person") == [(1, None, True), (2, True, False)]


def test_two_field_identity_is_matched_on_both_fields(model):
    emp = model.Concept("Emp", identify_by={"first": String, "last": String})
    model.Property("{Concept:Emp} has {Primitive:Integer:age}")
    model.define(emp.new(first="a", last="b"), emp.new(first="a", last="c"))
    model.where().define(emp.lookup(first=["a"], last=["c"]).age(5))
    assert rows(model, "SELECT first, last, age FROM emp") == [("a", "b", None), ("a", "c", 5)]


def test_foreign_key_member_writes_the_target_key(model, travel):
    person, _ = travel
    company = model.Concept("Company", identify_by={"cid": Integer})
    employer = model.Property("{Concept:Person} has {Concept:Company:employer}", mapped_to=ForeignKey("employer"))
    model.define(company.new(cid=10), company.new(cid=20))
    model.where().define(person.lookup(pid=[1, 3]).employer(company.lookup(cid=20)))
    column = employer.mapped_to.column_name
    assert rows(model, f"SELECT pid, {column} FROM person") == [(1, 20), (2, None), (3, 20)]


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(lambda p, c: p.visited(p.lookup(pid=[1, 2]), c.lookup(code=["AMS", "BER"])),
                     [(1, "AMS"), (2, "BER")], id="paired-series"),
        pytest.param(lambda p, c: p.visited(p.lookup(pid=[1, 2]), c.lookup(code="BER")),
                     [(1, "BER"), (2, "BER")], id="scalar-beside-series"),
    ],
)
def test_relationship_edges(model, travel, call, expected):
    person, city = travel
    model.where().define(call(person, city))
    model.where().define(call(person, city))  # a second time adds nothing
    assert rows(model, "SELECT * FROM rel_person_visited_city") == expected


def test_relationship_edge_table_is_made_typed_when_missing(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    team = model.Concept("Team", identify_by={"tid": Integer})
    rel = model.Relationship("{Concept:Person} plays for {Concept:Team}")
    table = rel.mapped_to.table_name
    model.define(person.new(pid=1), team.new(tid=7))
    model.con.execute(f"DROP TABLE {table}")
    model.where().define(person.plays_for(person.lookup(pid=[1]), team.lookup(tid=[7])))
    assert rows(model, f"SELECT * FROM {table}") == [(1, 7)]
    types = model.con.execute(
        "SELECT data_type FROM duckdb_columns() WHERE table_name = ? ORDER BY column_index", [table]).fetchall()
    assert types == [("BIGINT",), ("BIGINT",)]


def test_value_bridge_member_gets_its_values(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    nick = model.Relationship("{Concept:Person} has nickname {Primitive:String:nick}")
    model.define(person.new(pid=1), person.new(pid=2))
    model.where().define(person.lookup(pid=[1, 2]).nick("bo"), person.nick(person.lookup(pid=[2]), "al"))
    table = nick.mapped_to.table_name
    assert rows(model, f"SELECT * FROM {table}") == [(1, "bo"), (2, "al"), (2, "bo")]


def test_ternary_member_writes_three_text_columns(model, travel):
    person, city = travel
    company = model.Concept("Company", identify_by={"cid": Integer})
    model.define(company.new(cid=5))
    rated = model.Property("{Concept:Person} rated {Concept:City} with {Concept:Company:by}",
                           mapped_to=JoinTable("ratings", "p", "c"))
    model.con.execute("DROP TABLE IF EXISTS ratings")
    model.where().define(person.lookup(pid=[1, 2]).by((city.lookup(code=["AMS", "BER"]), company.lookup(cid=[5, 5]))))
    assert rows(model, "SELECT * FROM ratings") == [("1", "AMS", "5"), ("2", "BER", "5")]
    assert rated.name == "by"


def test_one_failing_consequence_leaves_every_table_as_it_was(model, travel):
    person, city = travel
    with pytest.raises(Exception, match="(?i)convert|cast"):
        model.where().define(
            person.visited(person.lookup(pid=[1]), city.lookup(code=["AMS"])),
            person.lookup(pid=[2]).age(5),
            person.lookup(pid=[3]).age("not a number"),
        )
    assert rows(model, PEOPLE) == [(1, None), (2, None), (3, None)]
    assert rows(model, "SELECT * FROM rel_person_visited_city") == []


def test_unrecognised_consequence_is_skipped_with_a_warning(model, travel, capsys):
    person, _ = travel
    model.datalog_dirty = False
    assert model.where().define(person.pid, person.lookup(pid=[1]).age(4)) is model
    assert capsys.readouterr().out.splitlines()[-1] == (
        "WARNING: run_raw_define() got an unrecognized consequence type 'PropertyReference'; skipping it (no "
        "insert/update applied for this consequence).")
    assert rows(model, PEOPLE) == [(1, 4), (2, None), (3, None)]
    assert model.datalog_dirty is True


def test_bridge_end_over_a_hierarchy_stores_the_same_keys_as_loaded_facts(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    animal = model.Concept("Animal")
    dog = model.Concept("Dog", extends=[animal], identify_by={"name": String})
    owns = model.Relationship("{Concept:Person} owns {Concept:Animal}")
    model.define(person.new(pid=1), person.new(pid=2), dog.new(name="rex"), dog.new(name="fido"))
    model.define(person.owns(person.lookup(pid=2), dog.lookup(name="fido")))  # written by the fact loader
    model.where().define(person.owns(person.lookup(pid=[1]), dog.lookup(name=["rex"])))
    assert rows(model, f"SELECT * FROM {owns.mapped_to.table_name}") == [(1, "Dog:rex"), (2, "Dog:fido")]
