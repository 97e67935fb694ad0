"""Computed members: the definition recorded, one UPDATE cut from the value's compiled SQL, failures that leave the
member as it was, and the last value given being what the table and queries hold. The compiler's text is stood in for
in the tests that take the `compiled` fixture; the others, and the query-road tests, read real compiles."""

import pytest

from rules_support import rows
from veldra_duckdb.compiler import main
from veldra_duckdb.types import Integer, String


@pytest.fixture
def body(model):
    person = model.Concept("Person", identify_by={"pid": Integer})
    for reading in ("{Concept:Person} has {Primitive:Float:weight}", "{Concept:Person} has {Primitive:Float:score}"):
        model.Property(reading)
    model.define(person.new(pid=1, weight=80.0), person.new(pid=2, weight=45.0), person.new(pid=3))
    return person


@pytest.fixture
def compiled(monkeypatch):
    """Stand-in compiler: answers every compile with the text in ``compiled.sql`` (or raises ``compiled.error``)."""

    class Compiled:
        sql, error = None, None

    def compile_query(query, for_sql_text=False):
        if Compiled.error is not None:
            raise Compiled.error
        return Compiled.sql

    monkeypatch.setattr(main, "compile_query", compile_query)
    return Compiled


@pytest.mark.parametrize(
    ("sql", "expected"),
    [
        pytest.param('SELECT ("person"."weight" * 2) FROM "person"', [(1, 160.0), (2, 90.0), (3, None)],
                     id="value-over-own-members"),
        pytest.param("SELECT 7.5", [(1, 7.5), (2, 7.5), (3, 7.5)], id="constant-without-where"),
        pytest.param('SELECT ("person"."weight" * 2) AS "val" FROM "person" AS "person"',
                     [(1, 160.0), (2, 90.0), (3, None)], id="named-projection"),
        pytest.param('SELECT 7.5 AS "val"', [(1, 7.5), (2, 7.5), (3, 7.5)], id="named-constant"),
    ],
)
def test_value_is_written_into_every_row(model, body, compiled, sql, expected):
    person = body
    compiled.sql = sql
    value = person.weight * 2 if "weight" in sql else 7.5
    model.define(person.score(value))
    model.flush_and_evaluate()
    assert rows(model, "SELECT pid, score FROM person") == expected
    assert (person.score.prop_obj.definition is not None) == ("weight" in sql)


def test_two_field_identity_joins_on_both_fields(model, compiled):
    emp = model.Concept("Emp", identify_by={"first": String, "last": String})
    model.Property("{Concept:Emp} has {Primitive:Integer:age}")
    model.Property("{Concept:Emp} has {Primitive:Integer:twice}")
    model.define(emp.new(first="a", last="b", age=1), emp.new(first="a", last="c", age=2))
    compiled.sql = 'SELECT ("emp"."age" * 2) FROM "emp"'
    model.define(emp.twice(emp.age * 2))
    model.flush_and_evaluate()
    assert rows(model, "SELECT first, last, twice FROM emp") == [("a", "b", 2), ("a", "c", 4)]


@pytest.mark.parametrize(
    ("sql", "error", "shown"),
    [
        pytest.param(None, RuntimeError("engine said no"), "SQL: (not built)", id="compile-fails"),
        pytest.param('SELECT "person"."nope" FROM "person"', None, 'SQL: UPDATE "person" SET "score" = __rule_src',
                     id="statement-refused"),
    ],
)
def test_failure_is_reported_and_leaves_the_member_as_it_was(model, body, compiled, capsys, sql, error, shown):
    person = body
    earlier = object()
    person.score.prop_obj.definition = earlier
    compiled.sql, compiled.error = sql, error
    builder = model.define(person.score(person.weight * 2))
    with pytest.raises(Exception) as raised:
        model.flush_pending_rules()
    if error is not None:
        assert raised.value is error
    out = capsys.readouterr().out
    assert "\n--- ERROR COMPUTING PROPERTY DEFINITION ---\nProperty: score\n" in out and shown in out
    assert person.score.prop_obj.definition is earlier
    assert model._pending_rules == [builder]
    compiled.sql, compiled.error = 'SELECT ("person"."weight" * 2) FROM "person"', None
    person.score.prop_obj.definition = None
    model.flush_pending_rules()
    assert rows(model, "SELECT pid, score FROM person") == [(1, 160.0), (2, 90.0), (3, None)]


def test_compiled_text_without_a_select_list_writes_nothing(model, body, compiled):
    person = body
    compiled.sql = "WITH x AS (1) TABLE x"
    model.define(person.score(person.weight * 2))
    assert model.flush_pending_rules("collect")[0].ok is True
    assert rows(model, "SELECT pid, score FROM person") == [(1, None), (2, None), (3, None)]
    assert person.score.prop_obj.definition is not None


def test_value_reading_another_concept_is_refused(model, body, compiled):
    person = body
    team = model.Concept("Team", identify_by={"tid": Integer})
    model.Property("{Concept:Team} has {Primitive:Float:size}")
    compiled.error = AssertionError("must not compile")
    model.define(person.score(team.size))
    with pytest.raises(ValueError) as refused:
        model.flush_pending_rules()
    assert str(refused.value) == (
        "model.define(score(...)) with no .where(...) can't compute a value that references a different concept (e.g. "
        "a cross-concept aggregate(...).per(...) expression) -- this silently leaves the property NULL on this build. "
        "Compute the value separately (e.g. model.select(...).to_df(), or a pandas groupby) and load it back as a plain "
        "property via Concept.lookup(id=...).score(value) instead.")
    assert person.score.prop_obj.definition is None


@pytest.mark.parametrize(
    ("consequences", "scores"),
    [
        pytest.param(lambda p: (p.lookup(pid=1).score(3.0),), [(1, 3.0), (2, None), (3, None)], id="looked-up-entity"),
        pytest.param(lambda p: (p.lookup(pid=2).score(1.0), p.lookup(pid=3).weight(2.0)),
                     [(1, None), (2, 1.0), (3, None)], id="two-consequences"),
    ],
)
def test_not_computed_members_are_written_once_as_facts(model, body, compiled, consequences, scores):
    person = body
    compiled.error = AssertionError("must not compile")
    model.define(*consequences(person))
    model.flush_pending_rules()
    assert person.score.prop_obj.definition is None
    assert rows(model, "SELECT pid, score FROM person") == scores


def test_view_concept_gains_members_loses_its_table_and_is_registered(model, body, compiled):
    person = body
    heavy = model.Concept("Heavy", identify_by={"pid": Integer})
    kilos = model.Property("{Concept:Heavy} has {Primitive:Integer:kilos}")
    compiled.sql = 'SELECT "person"."pid", "person"."weight" AS "kilos" FROM "person" WHERE "person"."weight" > 50'
    query = model.where(person.weight > 50).select(person.pid, person.weight.alias("kilos"), person.weight * 2,
                                                   person.score.alias("points"))
    assert model.define(heavy, query) is model
    assert sorted(heavy.properties) == ["kilos", "pid", "points"]
    assert heavy.properties["kilos"] is kilos  # a member of that name already there stays as it was
    assert model.views["Heavy"] == compiled.sql
    assert model.con.execute("SELECT count(*) FROM duckdb_tables() WHERE table_name = 'heavy'").fetchone() == (0,)


def test_view_whose_query_fails_to_compile_keeps_its_table(model, body, compiled):
    person = body
    heavy = model.Concept("Heavy", identify_by={"pid": Integer})
    compiled.error = ValueError("no SQL")
    with pytest.raises(ValueError, match="no SQL"):
        model.define(heavy, model.where(person.weight > 50).select(person.pid, person.weight.alias("kilos")))
    assert "kilos" in heavy.properties  # declared before the compile, and kept
    assert rows(model, "SELECT column_name FROM duckdb_columns() WHERE table_name = 'heavy'") == [("kilos",), ("pid",)]
    assert "Heavy" not in model.views


def _users_report_table(model):
    model.con.execute("CREATE TABLE report (pid BIGINT, note VARCHAR)")
    model.con.execute("INSERT INTO report VALUES (1, 'mine'), (2, 'also mine')")
    return model.Concept("Report", identify_by={"pid": Integer})


def _models_table_with_a_row(model):
    heavy = model.Concept("Heavy", identify_by={"pid": Integer})
    model.define(heavy.new(pid=7))
    return heavy


@pytest.mark.parametrize(("declare", "message"), [
    pytest.param(_users_report_table, r"drop its table 'report', which the model did not create", id="users-table"),
    pytest.param(_models_table_with_a_row, r"drop its table 'heavy', which holds 1 row\(s\)", id="table-with-rows"),
])
def test_a_view_never_drops_a_table_of_rows_or_one_the_model_did_not_create(model, body, compiled, declare,
                                                                            message):
    person = body
    concept = declare(model)
    table = concept.table_name
    before = rows(model, f"SELECT * FROM {table}"), rows(model, f"DESCRIBE {table}")
    compiled.sql = 'SELECT "person"."pid" FROM "person"'
    with pytest.raises(ValueError, match=message):
        model.define(concept, model.where(person.weight > 50).select(person.pid, person.weight.alias("kilos")))
    assert (rows(model, f"SELECT * FROM {table}"), rows(model, f"DESCRIBE {table}")) == before
    assert concept._concept_name not in model.views and "kilos" not in concept.properties


@pytest.mark.parametrize(("second", "expected"), [
    pytest.param(lambda person: 7.5, [(1, 7.5), (2, 7.5), (3, 7.5)], id="a-constant-after-a-formula"),
    pytest.param(lambda person: person.weight + 1, [(1, 11.0), (2, 46.0), (3, None)], id="a-formula-after-a-formula"),
])
def test_the_last_value_given_is_what_the_table_and_queries_hold(model, body, second, expected):
    person = body
    model.define(person.score(person.weight * 2))
    model.define(person.score(second(person)))
    model.con.execute("UPDATE person SET weight = 10 WHERE pid = 1")
    p = person.ref()
    asked = model.where(p).select(p.pid, p.score).to_df()
    assert sorted((k, None if v != v else v) for k, v in asked.itertuples(index=False)) == expected
    assert rows(model, "SELECT pid, score FROM person") == expected


def _conditional_rule(model, person):
    p = person.ref()
    model.where(p.weight > 50).define(p.score(p.weight + 1))


def _fact_rule(model, person):
    model.define_facts(person.lookup(pid=1).score(3.0))


@pytest.mark.parametrize("settled", [False, True], ids=["computed-define-pending", "computed-define-written"])
@pytest.mark.parametrize("rule", [_conditional_rule, _fact_rule], ids=["conditional-rule", "facts-as-rules"])
def test_a_rule_on_a_computed_member_is_refused_when_declared(model, body, rule, settled):
    person = body
    model.define(person.score(person.weight * 2))
    if settled:
        rows(model, "SELECT 1")
    with pytest.raises(ValueError, match=r"gives a value to Person\.score, which model\.define\(Person\.score"):
        rule(model, person)
    assert model.datalog_rules == []
    p = person.ref()
    asked = model.where(p).select(p.pid, p.score).to_df()
    assert sorted((k, None if v != v else v) for k, v in asked.itertuples(index=False)) == [
        (1, 160.0), (2, 90.0), (3, None)]
    assert rows(model, "SELECT pid, score FROM person") == [(1, 160.0), (2, 90.0), (3, None)]


def test_a_computed_define_of_a_member_rules_write_is_refused_and_the_rules_values_stay(model, body):
    person = body
    _conditional_rule(model, person)
    with pytest.warns(RuntimeWarning, match=r"would compute Person\.score for every entity .* a rule already gives"):
        model.define(person.score(person.weight * 2))
        rows(model, "SELECT 1")
    p = person.ref()
    with pytest.raises(Exception, match=r"a rule already gives it values"):
        model.where(p).select(p.pid, p.score).to_df()
    model.flush_pending_rules("skip")
    asked = model.where(p).select(p.pid, p.score).to_df()
    assert sorted((k, None if v != v else v) for k, v in asked.itertuples(index=False)) == [
        (1, 81.0), (2, None), (3, None)]
