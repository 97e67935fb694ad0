"""Registering requirements: names, what the model records, and what the engine is told."""

import json

import pytest

from veldra_duckdb.model_helpers import RequirementWrapper
from veldra_duckdb.reasoners.prescriptive.prescriptive_dsl import all_different
from veldra_duckdb.std.constraints import unique

VIOLATION_SQL = "SELECT id FROM person WHERE NOT (age >= 0)"


def engine_constraints(model):
    return json.loads(model.con.execute("SELECT vesk_get_constraints()").fetchone()[0])


@pytest.mark.parametrize(
    ("call", "expected_name"),
    [
        pytest.param(lambda m, c: m.require("adults", c, name="ignored"), "adults", id="text-first-is-the-name"),
        pytest.param(lambda m, c: m.require(c, "second"), "second", id="text-second"),
        pytest.param(lambda m, c: m.require(c, "second", name="keyword"), "keyword", id="keyword-wins"),
        pytest.param(lambda m, c: m.require("", c), "", id="empty-text-first-is-a-name"),
        pytest.param(lambda m, c: m.require(c, name=""), "requirement_1: Person.age >= 0",
                     id="empty-keyword-is-automatic"),
        pytest.param(lambda m, c: m.require(c), "requirement_1: Person.age >= 0", id="automatic"),
    ],
)
def test_requirement_names(model, people, compiled, call, expected_name):
    compiled.answer(VIOLATION_SQL)
    condition = people.age >= 0
    wrapper = call(model, condition)
    name = expected_name
    assert isinstance(wrapper, RequirementWrapper) and wrapper.model is model
    assert wrapper.req_tuple[0] == name and wrapper.req_tuple[1] is condition
    assert model.requirements[-1] is wrapper.req_tuple
    assert model.constraints[name] == VIOLATION_SQL
    # The engine refuses an empty name; the model still holds and checks the requirement.
    assert engine_constraints(model).get(name) == (VIOLATION_SQL if name else None)


def test_automatic_numbering_skips_unique_requirements(model, people, compiled):
    compiled.answer(VIOLATION_SQL, VIOLATION_SQL)
    first = model.require(people.age >= 0).req_tuple[0]
    unique_name = unique(people.name)
    second = model.require(people.age >= 0).req_tuple[0]
    assert (first, second) == ("requirement_1: Person.age >= 0", "requirement_2: Person.age >= 0")
    assert unique_name == "unique_1: Person.name"
    assert unique(people.name, people.age) == "unique_2: Person.name, Person.age"


def test_refused_condition_records_nothing_but_uses_a_number(model, people, compiled):
    with pytest.raises(ValueError, match="is a constraint of the prescriptive solver"):
        model.require(all_different(people.age))
    assert model.requirements == [] and dict(model.constraints) == {}
    compiled.answer(VIOLATION_SQL)
    assert model.require(people.age >= 0).req_tuple[0] == "requirement_2: Person.age >= 0"


@pytest.mark.parametrize("call", [lambda m, name: m.require("emails", name), lambda m, name: m.require(name)],
                         ids=["named", "alone"])
def test_the_name_unique_returns_is_refused_as_a_condition(model, people, call):
    """unique(...) already states its requirement; its name given as a condition would break every later check."""
    name = unique(people.name)
    with pytest.raises(TypeError, match=r"^require\(\) was given (the text 'unique_1: Person.name' as its condition|"
                                        r"no condition); .*unique\(\.\.\.\) states its requirement itself"):
        call(model, name)
    assert [entry[0] for entry in model.requirements] == [name] and list(model.constraints) == [name]


def test_a_name_used_twice_keeps_both_checks_and_the_later_sql(model, people, compiled):
    compiled.answer(VIOLATION_SQL, "SELECT id FROM person WHERE age > 200")
    model.require("age", people.age >= 0)
    model.require("age", people.age <= 200)
    assert [name for name, _, _ in model.requirements] == ["age", "age"]
    assert dict(model.constraints) == {"age": "SELECT id FROM person WHERE age > 200"}
    assert engine_constraints(model)["age"] == "SELECT id FROM person WHERE age > 200"


def test_a_refused_engine_registration_is_silent(model, people, compiled, monkeypatch, capsys):
    real_execute = model.con.execute

    def refusing(sql, *args, **kwargs):
        if "vesk_register_constraint" in sql:
            raise RuntimeError("engine unavailable")
        return real_execute(sql, *args, **kwargs)

    monkeypatch.setattr(model.con, "execute", refusing)
    compiled.answer(VIOLATION_SQL)
    wrapper = model.require("adults", people.age >= 0)
    assert wrapper.req_tuple in model.requirements
    assert model.constraints["adults"] == VIOLATION_SQL
    assert capsys.readouterr().err == ""


def test_concept_require_names_the_requirement_after_the_concept(model, people, compiled):
    compiled.answer(VIOLATION_SQL)
    people.require(people.age >= 0)
    assert model.requirements[-1][0] == "Person_requirement"


def test_wrapper_where_narrows_and_registers_again(model, people, compiled):
    compiled.answer("SELECT id FROM person WHERE NOT (age >= 0)")
    wrapper = model.require("non_negative", people.age >= 0)
    violation_query = wrapper.req_tuple[2]
    original = list(violation_query.filters)
    compiled.answer("SELECT id FROM person WHERE id = 1 AND NOT (age >= 0)", "SELECT 2")
    assert wrapper.where(people.id == 1) is wrapper
    wrapper.where(people.name == "Ann")
    assert len(violation_query.filters) == len(original) + 2
    assert len(violation_query._original_filters) == len(original)
    assert all(a is b for a, b in zip(violation_query._original_filters, original))
    assert violation_query._prescriptive_filters == violation_query.filters
    assert model.constraints["non_negative"] == "SELECT 2"
    assert engine_constraints(model)["non_negative"] == "SELECT 2"


def test_query_require_keeps_the_querys_own_filters_before_the_negated_condition(model, people, compiled):
    from veldra_duckdb import where
    from veldra_duckdb.expression_nodes import NegatedExpression

    compiled.answer(VIOLATION_SQL, VIOLATION_SQL)
    adult, named = people.age >= 18, people.name == "Ann"
    query = where(adult, named)
    first, second = query.require(people.age <= 120, people.id > 0)
    for wrapper in (first, second):
        filters = wrapper.req_tuple[2].filters
        assert filters[0] is adult and filters[1] is named
        assert isinstance(filters[2], NegatedExpression) and len(filters) == 3
    assert len(query.filters) == 2 and query.filters[0] is adult and query.filters[1] is named
