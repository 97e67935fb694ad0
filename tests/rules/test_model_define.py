"""Model-level define: which calls write at once, which wait as pending rules, and what settling makes of them."""

import pytest

from rules_support import rows
from veldra_duckdb.model_helpers import RuleBuilder

PEOPLE = "SELECT pid, age FROM person"


@pytest.mark.parametrize(
    ("arguments", "written"),
    [
        pytest.param(lambda p, c, m: (), [(1, None), (2, None), (3, None)], id="no-arguments"),
        pytest.param(lambda p, c, m: (p,), [(1, None), (2, None), (3, None)], id="lone-concept"),
        pytest.param(lambda p, c, m: (m.where(),), [(1, None), (2, None), (3, None)], id="lone-query"),
        pytest.param(lambda p, c, m: (p.new(pid=4, age=40), p.new(pid=5)),
                     [(1, None), (2, None), (3, None), (4, 40), (5, None)], id="literal-entities"),
        pytest.param(lambda p, c, m: (p, m.where(), p.new(pid=6)),
                     [(1, None), (2, None), (3, None), (6, None)], id="concept-query-and-third-argument"),
        pytest.param(lambda p, c, m: (p.ref(), m.where()), [(1, None), (2, None), (3, None)],
                     id="reference-and-query"),
    ],
)
def test_facts_are_written_at_once(model, travel, arguments, written):
    person, city = travel
    model.datalog_dirty = False
    assert model.define(*arguments(person, city, model)) is model
    assert model._pending_rules == []
    assert model.datalog_dirty is True
    assert rows(model, PEOPLE) == written


@pytest.mark.parametrize(
    ("arguments", "after_settle"),
    [
        pytest.param(lambda p, c: (p.lookup(pid=2).age(20),), [(1, None), (2, 20), (3, None)], id="member-call"),
        pytest.param(lambda p, c: (p.new(pid=4, age=1), p.lookup(pid=1).age(10)),
                     [(1, 10), (2, None), (3, None), (4, 1)], id="literal-entity-beside-a-head"),
        pytest.param(lambda p, c: (p.new(pid=9, visited=c.lookup(code="BER")),),
                     [(1, None), (2, None), (3, None), (9, None)], id="entity-with-a-looked-up-value"),
    ],
)
def test_rule_heads_wait_until_the_next_statement(model, travel, arguments, after_settle):
    person, city = travel
    builder = model.define(*arguments(person, city))
    assert isinstance(builder, RuleBuilder) and model._pending_rules == [builder]
    assert rows(model, PEOPLE) == after_settle  # the statement settles the pending rule before it reads
    assert model._pending_rules == []


@pytest.mark.parametrize(
    "link",
    [
        pytest.param(lambda p, c: p.visited(p.lookup(pid=3), c.lookup(code="AMS")), id="relationship-call"),
        pytest.param(lambda p, c: p.new(pid=3, visited=c.lookup(code="AMS")), id="entity-with-looked-up-target"),
    ],
)
def test_links_wait_and_then_land(model, travel, link):
    person, city = travel
    builder = model.define(link(person, city))
    assert model._pending_rules == [builder]
    assert rows(model, "SELECT * FROM rel_person_visited_city") == [(3, "AMS")]


def test_where_without_filters_on_a_pending_rule_writes_at_once(model, travel):
    person, _ = travel
    builder = model.define(person.lookup(pid=[1, 3]).age(5))
    assert builder.where() is model
    assert model._pending_rules == []
    assert rows(model, PEOPLE) == [(1, 5), (2, None), (3, 5)]


def test_where_with_filters_takes_the_rule_off_the_pending_list(model, travel):
    person, _ = travel
    builder = model.define(person.age(5))
    assert builder.where(person.pid > 1) is model
    assert model._pending_rules == [] and len(model.datalog_rules) == 1
    model.flush_and_evaluate()
    assert rows(model, PEOPLE) == [(1, None), (2, 5), (3, 5)]


def test_standing_rule_over_another_concept_creates_its_entities(model, travel):
    person, _ = travel
    senior = model.Concept("Senior")
    model.define(senior.new(id=person.pid))
    model.flush_and_evaluate()
    assert model._pending_rules == [] and len(model.datalog_rules) == 1
    assert rows(model, "SELECT id FROM senior") == [("1",), ("2",), ("3",)]
    model.define(person.new(pid=4))
    model.flush_and_evaluate()
    assert rows(model, "SELECT id FROM senior") == [("1",), ("2",), ("3",), ("4",)]


def test_define_facts_writes_its_facts_as_a_rule(model, travel):
    person, city = travel
    model.define_facts(person.visited(person.lookup(pid=1), city.lookup(code="AMS")))
    assert len(model.datalog_rules) == 1
    model.flush_and_evaluate()
    assert rows(model, "SELECT * FROM rel_person_visited_city") == [(1, "AMS")]


def test_define_facts_without_facts_marks_only_rules_changed(model):
    model._datalog_data_dirty = False
    model.datalog_dirty = False
    assert model.define_facts() is model
    assert model.datalog_dirty is True and model._datalog_data_dirty is False
    assert len(model.datalog_rules) == 0
