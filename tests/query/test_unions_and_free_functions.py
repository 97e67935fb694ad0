"""Set operations, the free functions and their model inference."""

import threading

import pandas as pd
import pytest

from veldra_duckdb import semantic_helpers as sh
from veldra_duckdb.aggregate_expression import AggregateExpression
from veldra_duckdb.expression import NegatedExpression
from veldra_duckdb.query import _build_union_filter_recombination, get_active_model, set_active_model
from veldra_duckdb.types import Integer
from veldra_duckdb.union_query import UnionColumnReference, UnionQuery


@pytest.fixture
def person(model):
    return model._concepts["Person"].ref()


def test_set_operations_name_their_union_from_the_counter(model, person):
    q1, q2 = model.where(person.age > 1), model.where(person.age < 9)
    model.ref_counter = 2
    made = [sh.union(q1, q2), sh.concat(q1, q2), sh.intersect(q1, q2), sh.except_(q1, q2)]
    assert [u.alias for u in made] == ["union_3", "union all_4", "intersect_5", "except_6"]
    assert [u.set_op for u in made] == ["UNION", "UNION ALL", "INTERSECT", "EXCEPT"]
    nested = sh.union(made[0], q1)
    assert nested.queries[0] is made[0] and nested.model is model


def test_union_column_references_are_structural(model, person):
    union = sh.union(model.where(person.age > 1), model.where(person.age < 9))
    one, again = union[1], union[1]
    assert one is not again and hash(one) == hash(again) and one._dedup_key() == again._dedup_key()
    other = sh.union(*union.queries)
    assert other[1]._dedup_key() != one._dedup_key()
    assert str(union[2]) == f"UnionCol({union.alias}, 2)"
    for args in ((), (union[0],)):
        with pytest.raises(ValueError, match=r"^UnionQuery\.select\(\.\.\.\)"):
            union.select(*args)


def test_expression_members_select_their_primitive_variables(model, person):
    age = Integer.ref()
    union = sh.union((person.age == age) & (age > 3), model.where(person.age > 1))
    wrapped = union.queries[0]
    assert len(wrapped.filters) == 1 and len(wrapped.projections) == 1 and wrapped.projections[0] is age
    assert wrapped.model is model


@pytest.mark.parametrize(
    ("build", "function", "phrase"),
    [
        (lambda p: AggregateExpression("SUM", p.age) - AggregateExpression("SUM", p.age), sh.union, "union"),
        (lambda p: AggregateExpression("SUM", p.age), sh.concat, "union all"),
    ],
)
def test_bare_aggregates_are_refused(model, person, build, function, phrase):
    with pytest.raises(TypeError, match=f"^{phrase}\\(\\.\\.\\.\\) received .* a bare aggregate expression"):
        function(build(person))


def test_bare_member_reference_is_refused(model, person):
    with pytest.raises(TypeError, match=r"^except\(\.\.\.\) received .*a bare property reference like A\.id"):
        sh.except_(person.name)


def test_negations_build_one_node(model, person):
    a, b, c = person.age > 1, person.age < 9, person.name == "x"
    plain, strict = sh.not_(a), sh.not_sql(a)
    assert isinstance(plain, NegatedExpression) and plain.expr is a and plain.strict_sql is False
    assert strict.strict_sql is True
    folded = sh.not_(a, b, c).expr
    assert folded.op == "&" and folded.right is c and folded.left.left is a and folded.left.right is b
    for function, name in ((sh.not_, "not_"), (sh.not_sql, "not_sql")):
        with pytest.raises(ValueError, match=f"^{name} requires at least one expression$"):
            function()


def test_find_primitive_references_once_each_and_not_inside_windows(model, person):
    x, y = Integer.ref(), Integer.ref()
    grouped = AggregateExpression("COUNT", person).where(person.age == x).per(y)
    found = sh.find_primitive_references((x > 1) & (x < 5) & (grouped > 0))
    assert [r.var_name for r in found] == [x.var_name, y.var_name]
    assert sh.find_primitive_references(person.age > 1) == []


def test_inference_prefers_the_argument_model_and_refuses_two(model, person, monkeypatch):
    from veldra_duckdb.model import Model

    monkeypatch.delenv("VESK_DB_PATH", raising=False)
    other = Model(require_extension=False)
    thing = other.Concept("Thing", identify_by={"id": Integer})
    assert get_active_model() is other
    assert sh.where(person.age > 1).model is model
    assert sh.select().model is other
    with pytest.raises(ValueError, match="references concepts from more than one Model"):
        sh.where(person.age == thing.ref().id)
    assert sh.where([person.age > 1]).model is other  # a plain list is not looked into


def test_active_model_is_per_thread(model):
    seen = []

    def other_thread():
        try:
            get_active_model()
        except ValueError as exc:
            seen.append(str(exc))

    thread = threading.Thread(target=other_thread)
    thread.start()
    thread.join()
    assert seen == ["No active Model defined. Initialize a Model first."]
    set_active_model(None)
    with pytest.raises(ValueError, match="No active Model defined"):
        sh.select()
    set_active_model(model)


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        (("only a name",), {}, "^require\\(\\) needs at least one condition$"),
        ((1, "n"), {"name": "m"}, "^require\\(\\) got a name both positionally and as a keyword$"),
        ((), {}, "needs at least one condition"),
    ],
)
def test_free_require_argument_errors(model, args, kwargs, error):
    with pytest.raises(TypeError, match=error):
        sh.require(*args, **kwargs)


def test_free_require_names_and_models(model, person, monkeypatch):
    calls = []
    monkeypatch.setattr(type(model), "require", lambda self, first, second=None, name=None: calls.append(name) or name)
    assert sh.require(person.age > 1) is None
    assert sh.require(person.age > 1, person.age < 9, "adult") == ["adult_1", "adult_2"]
    assert sh.require(person.age > 1, name="only") == "only"
    assert calls == [None, "adult_1", "adult_2", "only"]


def test_query_require_builds_one_violation_query_per_condition(model, person, monkeypatch):
    registered = []
    monkeypatch.setattr(type(model), "require", lambda self, first, second=None, name=None: registered.append((first, second)) or first)
    condition = person.age > 1
    query = model.where(person.name == "x")
    assert query.require(condition) == "requirement_1: Person.age > 1 where Person.name == 'x'"
    assert query.require(condition, person.age < 9, name="r") == ["r_1", "r_2"]
    assert query.require() == []
    violation = registered[0][1]
    assert len(query.filters) == 1 and len(violation.filters) == 2
    assert isinstance(violation.filters[1], NegatedExpression) and violation.filters[1].expr is condition
    assert violation._original_condition is condition


def test_small_builders(model, person):
    assert sh.alias(person.age, None).alias_name is None
    with pytest.raises(ValueError, match=r"^alias\(expr, 'n'\) received expr=None"):
        sh.alias(None, "n")
    assert sh.distinct().exprs == () and sh.distinct(1, 2).exprs == (1, 2)
    creation = sh.New(model._concepts["Person"], name="Zed")
    assert type(creation).__name__ == "EntityCreation"
    loaded = sh.data([(1, "a")], columns=["n", "s"])
    assert list(loaded.df.columns) == ["n", "s"]


def test_union_filter_recombination_fans_out(model, person):
    f1, f2, a1, b1, b2 = (person.age > n for n in range(5))
    qa, qb = model.where(a1), model.where(b1, b2)
    union = sh.except_(qa, qb)
    outer = model.where(f1, union, f2).select(person.name)
    recombined = _build_union_filter_recombination(outer)
    assert recombined.set_op == "EXCEPT" and len(recombined.queries) == 2
    assert [len(q.filters) for q in recombined.queries] == [3, 4]
    assert recombined.queries[1].filters[-1] is b2 and len(recombined.queries[0].projections) == 1
    assert outer.filters[1] is union and len(outer.filters) == 3
    assert _build_union_filter_recombination(model.where(f1)) is None
    nested = model.where(sh.union(qa, sh.except_(qa, qb)))
    with pytest.raises(NotImplementedError, match="OWN members is itself another set operation"):
        _build_union_filter_recombination(nested)


def test_define_hands_over_to_the_rule_machinery(model, person):
    with pytest.raises(NotImplementedError, match="conditional rule"):
        model.where(person.age > 1).define(person.name)
    assert len(model.datalog_rules) == 0
    assert model.where().define(person.name) is model  # no conditions: written at once; a bare member is skipped


def _stable_alias_by_members(model, union, namespace):
    """Stand-in for the prepasses' structural alias: unions over the same member objects share one alias."""
    registry = model.__dict__.setdefault("_cte_alias_registry", {})
    signature = (namespace, union.set_op, tuple(id(member) for member in union.queries))
    return registry.setdefault(signature, union.alias)


@pytest.fixture
def cte_road(road, monkeypatch):
    import sys

    prepasses = sys.modules["veldra_duckdb.compiler.query_prepasses"]
    monkeypatch.setattr(prepasses, "_stable_cte_alias", _stable_alias_by_members, raising=False)
    return road


def _registrations(road):
    return [s for s in road.statements if "vesk_register" in s or "vesk_mark_concept_synthetic" in s]


@pytest.mark.parametrize("schema_dirty", [False, True])
def test_union_to_concept_registers_once_and_keeps_the_schema_flag(model, person, cte_road, schema_dirty):
    other = model._concepts["Person"].ref()
    first = sh.where(person.age > 30).select(person.name.alias("a"), person.age, person.id.alias("b"))
    second = sh.where(other.age < 30).select(other.name, other.age, other.id)
    combined = sh.union(first, second)
    model._schema_dirty = schema_dirty
    concept = combined.to_concept()
    assert (concept._concept_name, concept.table_name, concept._is_cte_backed) == (combined.alias,) * 2 + (True,)
    assert list(concept.properties) == ["a", "col_1", "b"]
    assert model._schema_dirty is schema_dirty
    assert len(_registrations(cte_road)) == 5
    cte_road.statements.clear()
    assert combined.to_concept() is concept
    rebuilt = sh.union(first, second)
    assert rebuilt.to_concept() is concept and rebuilt.alias == combined.alias
    assert _registrations(cte_road) == []


def test_union_to_concept_never_adopts_a_declared_concept(model, person, cte_road):
    first = sh.where(person.age > 30).select(person.name.alias("a"))
    combined = sh.union(first)
    model._cte_alias_registry = {("to_concept", "UNION", (id(first),)): "Company"}
    concept = combined.to_concept()
    assert concept is not model._concepts["Company"]
    assert combined.alias.startswith("union_") and concept._concept_name == combined.alias
