import pandas as pd
import pytest

from veldra_duckdb import model_requirements
from veldra_duckdb.model_helpers import RequirementWrapper, RuleBuilder, has_dataframe_wrapper
from veldra_duckdb.model_requirements import RuleResult
from veldra_duckdb.wrapper import DataFrameWrapper


@pytest.fixture
def evaluations(model, monkeypatch):
    """Stand-in for the engine's rule evaluation: records each run and clears the dirty flag."""
    from veldra_duckdb.compiler import datalog_compiler

    runs = []

    def evaluate(m, query=None):
        runs.append(m)
        m.datalog_dirty = False

    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules", evaluate)
    return runs


def test_deferred_block_settles_once_at_outermost_exit(model, evaluations):
    with model.deferred_evaluation() as entered:
        assert entered is model
        with model.deferred_evaluation():
            model.datalog_dirty = True
            model.con.execute("SELECT 1")
        assert model._deferring_evaluation is True
        model.con.execute("SELECT 1")
        assert evaluations == []
    assert model._deferring_evaluation is False
    assert evaluations == [model]


def test_deferred_block_left_by_error_settles_nothing(model, evaluations):
    with pytest.raises(KeyError):
        with model.deferred_evaluation():
            model.datalog_dirty = True
            raise KeyError("boom")
    assert model._deferring_evaluation is False and evaluations == []
    model.con.execute("SELECT 1")
    assert evaluations == [model]


@pytest.mark.parametrize(("mode", "result"), [("raise", None), ("collect", []), ("skip", [])])
def test_settle_inside_deferred_block_does_nothing(model, mode, result):
    model._pending_rules.append(object())  # would fail if flushed
    model.datalog_dirty = True
    with model.deferred_evaluation():
        assert model.flush_and_evaluate(mode) == result
        model._pending_rules.clear()
        model.datalog_dirty = False


def test_settle_on_clean_or_ruleless_model_returns(model):
    assert model.flush_and_evaluate() is None
    model.con.execute("CREATE TABLE t (x INTEGER)")
    model.con.execute("INSERT INTO t VALUES (1)")
    model.datalog_dirty = True  # a write with no rules to derive from
    assert model.flush_and_evaluate() is None
    assert model.flush_and_evaluate("collect") == []


def test_pending_flush_then_forced_evaluation(bare_model, monkeypatch):
    from veldra_duckdb.compiler import datalog_compiler

    log = []
    bare_model._pending_rules = ["pending"]
    bare_model.datalog_rules = ["rule"]

    def flush(on_error="raise"):
        log.append("flush")
        bare_model._pending_rules = []

    def evaluate(model, query=None):
        log.append("evaluate")
        model.datalog_dirty = False

    bare_model.flush_pending_rules = flush
    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules", evaluate)
    model_requirements.flush_and_evaluate(bare_model)
    assert log == ["flush", "evaluate"]


def test_failed_evaluation_becomes_value_error_with_context(bare_model, monkeypatch):
    from veldra_duckdb.compiler import datalog_compiler

    def evaluate(model, query=None):
        raise RuntimeError("bad rule")

    bare_model.datalog_dirty = True
    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules", evaluate)
    with pytest.raises(ValueError, match="^bad rule$") as err:
        model_requirements.flush_and_evaluate(bare_model)
    assert isinstance(err.value.__context__, RuntimeError)


@pytest.mark.parametrize(
    ("args", "text"),
    [
        (("r", "Person.age", True), "RuleResult('Person.age', ok)"),
        (("r", "Person.age", False, ValueError("bad rule")), "RuleResult('Person.age', FAILED: ValueError: bad rule)"),
        (("r", None, False), "RuleResult(None, FAILED: NoneType: None)"),
        (("r", "it's", True, ValueError("x")), "RuleResult(\"it's\", ok)"),
    ],
)
def test_rule_result_text(args, text):
    assert repr(RuleResult(*args)) == text


def test_rule_result_has_only_its_four_fields():
    result = RuleResult("r", "d", True)
    assert result.error is None
    with pytest.raises(AttributeError):
        result.other = 1


def test_rule_builder_waits_on_pending_list(bare_model):
    first = RuleBuilder(bare_model, ("c1",))
    second = RuleBuilder(bare_model, ("c2",))
    assert bare_model._pending_rules == [first, second]


class _StandInQuery:
    """Records what the pending-rule and requirement objects ask of a query."""

    made = []

    def __init__(self, model, filters=None):
        self.model, self.filters, self.defined = model, list(filters or []), []
        _StandInQuery.made.append(self)

    def define(self, *consequences):
        self.defined.append(consequences)
        return self

    def to_sql(self):
        return "SELECT violation WHERE " + " AND ".join(map(str, self.filters))


@pytest.fixture
def stand_in_query(monkeypatch):
    from veldra_duckdb import query

    _StandInQuery.made = []
    monkeypatch.setattr(query, "Query", _StandInQuery, raising=False)
    return _StandInQuery


def test_rule_builder_where_leaves_pending_list_and_defines(model, stand_in_query):
    builder = RuleBuilder(model, ("c1", "c2"))
    assert builder.where("f1", "f2") is model
    assert model._pending_rules == []
    assert builder.where() is model  # no longer pending: defines again, without filters
    assert [(q.model, q.filters, q.defined) for q in stand_in_query.made] == [
        (model, ["f1", "f2"], [("c1", "c2")]),
        (model, [], [("c1", "c2")]),
    ]


def test_requirement_wrapper_where_narrows_stores_and_registers(model, stand_in_query):
    violation = _StandInQuery(model, ["v"])
    registered = []
    if not model.extension_loaded:
        model.con.create_function(
            "vesk_register_constraint", lambda n, q: registered.append((n, q)) or True, ["VARCHAR"] * 2, "BOOLEAN"
        )
    wrapper = RequirementWrapper(model, ("adult", "cond", violation))
    model._schema_dirty = False
    assert wrapper.where("a") is wrapper and wrapper.where("b", "c") is wrapper
    assert violation.filters == ["v", "a", "b", "c"] and violation._prescriptive_filters == ["v", "a", "b", "c"]
    assert violation._prescriptive_filters is not violation.filters
    assert model.constraints["adult"] == "SELECT violation WHERE v AND a AND b AND c"
    assert model._schema_dirty is True
    if registered:
        assert registered == [("adult", "SELECT violation WHERE v AND a"), ("adult", model.constraints["adult"])]


def test_requirement_wrapper_where_survives_failed_registration_and_skips_non_queries(bare_model, stand_in_query):
    from veldra_duckdb.model import _DirtySetDict

    class FailingConnection:
        def execute(self, *args):
            raise RuntimeError("no engine")

    bare_model.con = FailingConnection()
    bare_model.constraints = _DirtySetDict(bare_model)
    violation = _StandInQuery(bare_model, [])
    assert RequirementWrapper(bare_model, ("r", None, violation)).where("x").req_tuple[2] is violation
    assert bare_model.constraints["r"] == "SELECT violation WHERE x"
    untouched = RequirementWrapper(bare_model, ("s", None, "not a query"))
    assert untouched.where("x") is untouched and "s" not in bare_model.constraints


def test_requirement_wrapper_require_forwards_positionally(bare_model):
    calls = []
    bare_model.require = lambda *args: calls.append(args) or "next"
    assert RequirementWrapper(bare_model, ("r", None, None)).require("c2", name="n") == "next"
    assert calls == [("c2", None, "n")]


class ConceptReference:
    def __init__(self, lookup_fields):
        self.lookup_fields = lookup_fields


class Expression:
    def __init__(self, left, right):
        self.left, self.right = left, right


_frame = pd.DataFrame({"a": [1]})
_column = DataFrameWrapper(_frame).a


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (None, False),
        ([], False),
        ([[3, _frame]], True),
        ({"k": _frame["a"]}, True),
        (_column, True),
        (ConceptReference({"id": _frame}), True),
        (ConceptReference({"id": [_frame]}), False),
        (ConceptReference({}), False),
        (Expression(3, _column), True),
        (Expression(3, 4), False),
        (42, False),
    ],
)
def test_has_dataframe_wrapper(value, expected):
    assert has_dataframe_wrapper(value) is expected
