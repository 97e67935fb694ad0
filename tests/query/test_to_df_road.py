"""The data-frame road of a query over stand-ins for the serializer and the engine (see conftest)."""

import threading

import duckdb
import pandas as pd
import pytest

from veldra_duckdb.parameter import Parameter


def _adults(model):
    person = model._concepts["Person"].ref()
    return model.where(person.age > 30).select(person.name)


def test_repeated_query_is_a_plan_cache_hit_with_no_engine_statement(model, road):
    road.engine_sql = "SELECT name FROM person WHERE age > 30"
    first = _adults(model).to_df()
    compiles = len(road.compiles())
    road.statements.clear()
    second = _adults(model).to_df()  # rebuilt: new alias numbers, same canonical key
    assert first.to_dict("list") == second.to_dict("list") == {"name": ["Ann"]}
    assert compiles == 1
    # The hit runs the statement the engine compiled, itself: no scan that would compile it again.
    assert road.engine_sql in road.statements
    assert not any("vesk_" in s for s in road.statements)


def test_declaration_clears_the_plan_cache(model, road):
    road.engine_sql = "SELECT name FROM person WHERE age > 30"
    _adults(model).to_df()
    model._concepts["Person"].email = model.Property(f"{model._concepts['Person']} has {{String:email}}")
    assert model._schema_dirty
    _adults(model).to_df()
    assert len(road.compiles()) == 2


@pytest.mark.parametrize("run", [lambda query: query.to_df(), lambda query: query.to_sql()], ids=["frame", "text"])
def test_a_resync_elsewhere_makes_both_roads_compile_again(model, road, run):
    from veldra_duckdb.compiler.catalog_sync import invalidate_sync_epoch

    road.engine_sql = "SELECT name FROM person WHERE age > 30"
    run(_adults(model))
    run(_adults(model))
    assert len(road.compiles()) == 1
    invalidate_sync_epoch()  # what a clear of the engine catalog outside this model's resync does
    run(_adults(model))
    assert len(road.compiles()) == 2


@pytest.mark.parametrize(
    ("asserted", "bump"),
    [pytest.param(None, False, id="count-unreadable"), pytest.param(0, True, id="count-moved")],
)
def test_compile_resting_on_an_asserted_key_is_not_cached(model, road, asserted, bump):
    road.engine_sql = "SELECT name FROM person WHERE age > 30"
    road.asserted = asserted
    road.bump_asserted_on_compile = bump
    _adults(model).to_df()
    _adults(model).to_df()
    assert len(road.compiles()) == 2
    assert len(model._plan_cache) == 0


def test_contradiction_flag_is_carried_to_a_rebuilt_query_by_the_cache(model, road):
    road.engine_sql = "SELECT name FROM person WHERE false"
    road.contradiction = True
    first = _adults(model)
    assert first.to_df().empty
    road.contradiction = False
    rebuilt = _adults(model)
    rebuilt.to_df()
    assert first.is_contradiction is True and rebuilt.is_contradiction is True


@pytest.mark.parametrize(
    ("engine_sql", "columns"),
    [
        ("SELECT name, age AS __sort_key_0 FROM person ORDER BY id", ["name"]),
        ("SELECT name, age FROM person ORDER BY id", ["name", "age"]),
    ],
)
def test_internal_columns_are_dropped(model, road, engine_sql, columns):
    road.engine_sql = engine_sql
    assert list(_adults(model).to_df().columns) == columns


def test_query_holding_a_parameter_needs_params(model, road):
    person = model._concepts["Person"].ref()
    query = model.where(person.age > Parameter("min_age")).select(person.name)
    with pytest.raises(ValueError, match=r"Query has parameters, but no 'params' dict was passed to to_df\(\)\."):
        query.to_df()
    assert road.compiles() == []
    road.engine_sql = "SELECT name FROM person WHERE age > $min_age ORDER BY name"
    assert query.to_df({"min_age": 20})["name"].tolist() == ["Ann", "Cy"]


@pytest.mark.parametrize(
    ("aggregate", "hint"), [("count", "count_over"), ("sum", "sum_over"), ("median", None)]
)
def test_group_by_failure_gets_the_window_form_hint(model, road, aggregate, hint):
    from veldra_duckdb.aggregate_expression import AggregateExpression

    person = model._concepts["Person"].ref()
    grouped = AggregateExpression(aggregate.upper(), person).per(person.age)
    query = model.where(person.age > 0).select(person.name, grouped)
    database_error = duckdb.BinderException(
        'Binder Error: column "name" must appear in the GROUP BY clause or must be part of an aggregate function.'
    )
    road.fail_with = database_error
    with pytest.raises(duckdb.BinderException) as raised:
        query.to_df()
    message = str(raised.value)
    # DuckDB's sentence, then the query it happened in, in the user's terms.
    told = (str(database_error) + f"\nThis happened in Person.name, while answering where(Person.age > 0)"
            f".select(Person.name, {aggregate}(Person).per(Person.age)).")
    assert raised.value.__cause__ is None and raised.value.__suppress_context__
    if hint is None:
        assert message.startswith(told + " A value read beside an aggregate grouped by .per(...) must be one of")
        return
    assert message.startswith(told + "\n\nBoth of those suggestions come from SQL")
    assert message.endswith(f"\n    {hint}(...).per(...)   instead of   {aggregate}(...).per(...)\n"
                            "For one row per group instead, select only the .per(...) keys and aggregates.")


def test_other_statement_failures_propagate_unchanged(model, road):
    road.fail_with = duckdb.CatalogException("Table with name nowhere does not exist!")
    with pytest.raises(duckdb.CatalogException, match="nowhere"):
        _adults(model).to_df()


@pytest.mark.parametrize("policy", ["warn", "raise", None])
def test_rule_evaluation_failure_follows_the_model_policy(model, road, monkeypatch, capsys, policy):
    from veldra_duckdb.compiler import datalog_compiler

    def failing(model, query=None):
        raise RuntimeError("rule 7 is broken")

    monkeypatch.setattr(datalog_compiler, "evaluate_datalog_rules", failing)
    model.datalog_dirty = False  # only the query's own evaluation step meets the failing rule
    if policy is not None:
        model.rule_evaluation_on_error = policy
    road.engine_sql = "SELECT name FROM person WHERE age > 30"
    if policy == "warn":
        assert _adults(model).to_df()["name"].tolist() == ["Ann"]
        assert capsys.readouterr().out == "WARNING: datalog rule evaluation failed: rule 7 is broken\n"
        return
    with pytest.raises(RuntimeError, match="^datalog rule evaluation failed: rule 7 is broken\nEvery concept") as raised:
        _adults(model).to_df()
    assert isinstance(raised.value.__cause__, RuntimeError)


def test_compile_road_fetches_records(model, road):
    model.use_cpp_compiler = False
    road.engine_sql = "SELECT name, age FROM person WHERE age IS NOT NULL ORDER BY age"
    frame = _adults(model).to_df()
    assert frame.to_dict("records") == [{"name": "Cy", "age": 25}, {"name": "Ann", "age": 31}]
    assert not any("vesk_query_" in s for s in road.statements)


def test_two_threads_query_one_model(model, road):
    road.engine_sql = "SELECT name FROM person WHERE age > 30"
    results, errors = [], []

    def run():
        try:
            for _ in range(20):
                results.append(_adults(model).to_df()["name"].tolist())
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert results == [["Ann"]] * 40


def test_to_dict_and_inspect(model, road, capsys):
    road.engine_sql = "SELECT name, age FROM person ORDER BY id"
    query = _adults(model)
    records = query.to_dict()
    assert [record["name"] for record in records] == ["Ann", "Bob", "Cy"]
    assert records[0]["age"] == 31 and records[2]["age"] == 25 and pd.isna(records[1]["age"])
    assert query.inspect() is query
    assert "Ann" in capsys.readouterr().out
