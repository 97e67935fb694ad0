"""The pending-rule flush in its three modes, the labels of its results, and rules that fail part-way."""

import warnings
from contextlib import contextmanager

import pytest

from rules_support import rows
from veldra_duckdb.model_helpers import RuleBuilder
from veldra_duckdb.model_requirements import RuleResult

PEOPLE = "SELECT pid, age FROM person"
AGED = "SELECT pid, age FROM person WHERE age IS NOT NULL"


@contextmanager
def _no_new_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        yield


def _queue(model, person, city):
    """Three pending rules A, B, C where B names a city that does not exist."""
    a = model.define(person.lookup(pid=1).age(10))
    b = model.define(person.new(pid=8, visited=city.lookup(code="XXX")))
    c = model.define(person.lookup(pid=2).age(20))
    return a, b, c


def test_raising_mode_stops_at_the_failing_rule_and_puts_it_back_first(model, travel):
    person, city = travel
    a, b, c = _queue(model, person, city)
    late = RuleBuilder(model, (person.lookup(pid=3).age(30),))
    model._pending_rules.remove(late)
    with pytest.raises(ValueError, match="matches no row") as caught:
        model.flush_pending_rules()
    model._pending_rules.insert(0, late)  # queued while the flush ran: it stays behind the put-back rules
    assert model._pending_rules[1:] == [b, c] and model._pending_rules[0] is late
    model._pending_rules.remove(late)
    with pytest.raises(ValueError) as again:
        model.flush_pending_rules()
    assert type(again.value) is type(caught.value)
    assert model._pending_rules == [b, c]
    model.datalog_dirty = False
    # The settle before a statement passes over the held B and writes C.
    with _no_new_warning():
        assert rows(model, AGED) == [(1, 10), (2, 20)]
    assert model._pending_rules == [b] and b.failure is not None


@pytest.mark.parametrize(("mode", "still_pending"), [("collect", ["B"]), ("skip", []), ("anything else", [])])
def test_collecting_modes_report_every_rule(model, travel, mode, still_pending):
    person, city = travel
    a, b, c = _queue(model, person, city)
    results = model.flush_pending_rules(mode)
    assert [(r.rule, r.ok) for r in results] == [(a, True), (b, False), (c, True)]
    assert results[0].error is None and isinstance(results[1].error, ValueError)
    assert [r.description for r in results] == [
        "Person.age", "Person.new(pid=8, visited=City.lookup(code='XXX'))", "Person.age"]
    assert model._pending_rules == [{"B": b}[name] for name in still_pending]
    assert rows(model, "SELECT pid, age FROM person WHERE age IS NOT NULL") == [(1, 10), (2, 20)]


@pytest.mark.parametrize(("mode", "result"), [("raise", None), ("collect", []), ("skip", [])])
def test_nothing_pending(model, mode, result):
    assert model.flush_pending_rules(mode) == result
    del model._pending_rules
    assert model.flush_pending_rules(mode) == result
    assert not hasattr(model, "_pending_rules")


def test_label_of_a_rule_without_consequences_is_its_representation(model):
    builder = RuleBuilder(model, ())
    results = model.flush_pending_rules("collect")
    assert [(r.rule, r.description, r.ok) for r in results] == [(builder, repr(builder), True)]


@pytest.mark.parametrize(
    ("consequences", "survivors"),
    [
        pytest.param(lambda p, c: (p.new(pid=7), p.lookup(pid=7).age("not a number")), [1, 2, 3],
                     id="entity-then-refused-member-value"),
        pytest.param(lambda p, c: (p.lookup(pid=1).age(11), p.lookup(pid=2).age("x")), [1, 2, 3],
                     id="member-value-then-refused-member-value"),
    ],
)
def test_a_failed_rule_leaves_the_tables_as_they_were(model, travel, consequences, survivors):
    person, city = travel
    builder = model.define(*consequences(person, city))
    results = model.flush_pending_rules("collect")
    assert [(r.rule, r.ok) for r in results] == [(builder, False)]
    assert rows(model, PEOPLE) == [(pid, None) for pid in survivors]


def test_settling_before_a_statement_holds_a_failing_rule_with_a_warning_and_runs_the_statement(model, travel,
                                                                                                 capsys):
    person, city = travel
    _, b, c = _queue(model, person, city)
    with pytest.warns(RuntimeWarning, match=r"^model\.define\(Person\.new\(pid=8, visited=City\.lookup\(code='XXX'\)\)"
                                            r"\) could not be written, and nothing of it was stored: .*matches no row"):
        assert model.con.execute("SELECT count(*) FROM person").fetchone() == (3,)
    assert capsys.readouterr() == ("", "")
    assert model._pending_rules == [b]  # C, queued behind it, was written
    with _no_new_warning():
        assert rows(model, AGED) == [(1, 10), (2, 20)]
    with pytest.raises(ValueError, match="matches no row"):
        model.flush_and_evaluate()  # asked for: the held rule is tried again


@pytest.mark.parametrize(
    ("result", "text"),
    [
        (RuleResult("r", "Person.age", True), "RuleResult('Person.age', ok)"),
        (RuleResult("r", "Person.age", False, ValueError("bad rule")), "RuleResult('Person.age', FAILED: ValueError: bad rule)"),
        (RuleResult("r", "x", True, ValueError("kept")), "RuleResult('x', ok)"),
        (RuleResult("r", None, False), "RuleResult(None, FAILED: NoneType: None)"),
        (RuleResult("r", "it's", True), 'RuleResult("it\'s", ok)'),
    ],
)
def test_rule_result_text(result, text):
    assert repr(result) == text


def test_rule_result_has_only_its_four_fields():
    result = RuleResult("r", "d", True)
    with pytest.raises(AttributeError):
        result.extra = 1
